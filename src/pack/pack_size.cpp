/*
 * Counts a scanned tree's blocks by summing over its entries, with directory lengths worked out
 * from their numbers of children.
 */
#include "src/pack/pack_size.hpp"

#include <vector>

#include "ostrel-fs-sfs/src/format/geometry.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::format::owned_blocks;

uint64_t dir_content_bytes(const TreeEntry& dir) noexcept {
  // The 2 stands for "." and "..", which `children` leaves out: three children make five entries.
  return ostrel_fs_sfs::structs::DIR_ENTRY_SIZE * (2 + dir.children.size());
}

// Every block below `dir`, without a call per level of the tree.
uint64_t subtree_blocks(const TreeEntry& dir) {
  uint64_t blocks = 0;
  std::vector<const TreeEntry*> dirs = {&dir};
  while (!dirs.empty()) {
    const TreeEntry* next = dirs.back();
    dirs.pop_back();
    for (const TreeEntry& entry : next->children) {
      switch (entry.kind) {
        case TreeEntryKind::File:
        case TreeEntryKind::SymLink:
          blocks += 1 + owned_blocks(entry.size);
          break;
        case TreeEntryKind::Dir:
          blocks += 1 + owned_blocks(dir_content_bytes(entry));
          dirs.push_back(&entry);
          break;
        case TreeEntryKind::CharDevice:
          blocks += 1;
          break;
        case TreeEntryKind::HardLink:
          // The inode was counted at its first name; this name costs only its entry in the
          // parent's content.
          break;
      }
    }
  }
  return blocks;
}

}  // namespace

uint64_t tree_blocks(const Tree& tree) {
  // Unlike the directories below it, the root adds no block for its own inode.
  return owned_blocks(dir_content_bytes(tree.root)) + subtree_blocks(tree.root);
}

}  // namespace tamblet
