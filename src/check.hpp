#pragma once
// `tamblet check [--json] IMAGE`: a read-only consistency check of the whole
// image (the library's `check_volume`), in the manner of `e2fsck -n`.
//
// The image is opened read-only and never written. Text output: one violation
// per line on standard output, nothing for a clean image. `--json`: one
// document {"ok": bool, "violations": [{"message": ..., "inode": N, "block":
// N}, ...]} on standard output, "inode" and "block" present where the
// violation names one. When the image cannot be used at all (it cannot be
// opened or is neither a regular file nor a block device, it is shorter than
// its super block, or its magic is wrong, so it is not an SFS image and
// nothing else can be checked) the reason is one line "check: ..." on
// standard error and nothing goes to standard output.
//
// Its registration, `add_check_verb`, is declared in src/verbs.hpp.

namespace tamblet {

// Exit statuses of `check`.
inline constexpr int CHECK_CLEAN = 0;
inline constexpr int CHECK_VIOLATIONS = 1;
inline constexpr int CHECK_UNUSABLE = 2;

}  // namespace tamblet
