#pragma once
// The tree level of `diff`: which paths only one image has, which inodes
// kept their number under a new name, and which paths name inodes whose
// fields or content differ.
//
// Paths are paired in path order. A path of image 1 pairs with the same path
// of image 2, or, below a directory that was moved, with the same name below
// the directory's new path. A path left without a partner pairs with a path
// that only image 2 has and that names the same inode number with the same
// type: a move. Whatever is left is only in one image. Only the top of a
// moved directory is reported as moved; what lies below it is compared under
// its new path.

#include <vector>

#include "src/diff/changes.hpp"
#include "src/diff/content_compare.hpp"
#include "src/diff/image_tree.hpp"

namespace tamblet::diff {

// Damage met while comparing: in image 1 or 2, at a path.
struct SideDamage {
  int image = 0;
  Damage damage;
};

struct TreeDiffOptions {
  // Find the byte ranges where changed files differ.
  bool ranges = false;
};

// Compares the trees of `one` and `two`; the lists come out in path order.
// Faults met while reading targets or content are added to `damage` and leave
// that part uncompared.
TreeChanges diff_trees(const ImageTree& one, const ImageTree& two, const ContentComparer& content,
                       TreeDiffOptions options, std::vector<SideDamage>& damage);

}  // namespace tamblet::diff
