#pragma once
// The names of an image's tree for the page `map` writes: every entry
// reachable from the root, depth first in entry order. A damaged entry is
// left out, and a directory met a second time (a cycle, or a second link to
// a directory) is listed but not entered again, so the walk ends.

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/image_reader.hpp"

namespace tamblet::map {

struct TreeNode {
  // The index of the directory's node holding the entry; -1 for the root.
  int64_t parent = -1;
  uint32_t inode = 0;
  // The entry's name ("/" for the root).
  std::string name;
};

// Node 0 is the root; the walk is the format core's tree walk over the
// reader's entries. Nothing when the root cannot be read or is no directory.
std::vector<TreeNode> walk_tree(const ostrel_fs_sfs::ImageReader& reader);

}  // namespace tamblet::map
