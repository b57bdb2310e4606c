#pragma once
// The exit statuses of every verb other than `create` and `read` (whose
// statuses are their own: 0, 1 for a command line the parser rejects, and 101
// after a fatal error). The README and the manual page show them as one table.

namespace tamblet {

enum ExitStatus : int {
  // Done: what was asked for is so (an image clean, two trees the same).
  EXIT_OK = 0,
  // What was asked for is not so or failed: no such path, damage met on the
  // way, differences, a refused operation.
  EXIT_FAILED = 1,
  // Trouble: the image cannot be used at all (it cannot be opened, is not an
  // SFS image, or is shorter than its super block), or the command line is
  // wrong (a usage error).
  EXIT_UNUSABLE = 2,
  EXIT_USAGE = 2,
  // `check` and `repair` (as e2fsck does): the image holds damage that was
  // found and left as it is. (`repair` gives EXIT_FAILED when it mended all.)
  EXIT_DAMAGE_LEFT = 4,
};

}  // namespace tamblet
