#pragma once
// Comparing one inode of image 1 with one of image 2: the fields a user sees
// (type, size, content blocks, link count, symbolic-link target, times) and,
// for two regular files of the same size, the content.

#include <string>
#include <vector>

#include "src/diff/changes.hpp"
#include "src/diff/content_compare.hpp"
#include "src/diff/image_tree.hpp"
#include "src/diff/tree_diff.hpp"

namespace tamblet::diff {

struct Comparison {
  std::vector<FieldChange> fields;
  ContentVerdict content = ContentVerdict::NotCompared;
  std::vector<ByteRange> ranges;

  bool differs() const { return !fields.empty() || content == ContentVerdict::Differs; }
};

// The two inodes side by side, `a` from `one` and `b` from `two`, met at
// `path` (which names them in faults added to `damage`). With `ranges`, the
// byte ranges of two regular files whose content differs are found too.
struct Sides {
  const ImageTree& one;
  const ImageTree& two;
  const ContentComparer& content;
};
Comparison compare_inodes(const Sides& sides, const TreeInode& a, const TreeInode& b, bool ranges,
                          const std::string& path, std::vector<SideDamage>& damage);

}  // namespace tamblet::diff
