#pragma once
// The exit statuses of every verb other than `create` and `read` (whose
// statuses are their own: 0, and 101 after a fatal error). Command lines the
// parser rejects keep the parser's own status.

namespace tamblet {

enum ExitStatus : int {
  // Done: what was asked for is so (an image clean, two trees the same).
  EXIT_OK = 0,
  // What was asked for is not so or failed: no such path, damage met on the
  // way, differences, violations, a refused operation.
  EXIT_FAILED = 1,
  // Trouble: the image cannot be used at all (it cannot be opened, is not an
  // SFS image, or is shorter than its super block).
  EXIT_UNUSABLE = 2,
  // repair: damage is left that it could not mend.
  EXIT_DAMAGE_LEFT = 4,
};

}  // namespace tamblet
