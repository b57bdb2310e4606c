#pragma once
// Who owns each block of one image: the system blocks, and for every inode
// the walk reached its own block, its content blocks and its indirect,
// double-indirect and second-level blocks. Kept as runs of consecutive blocks
// (a file's content usually lies in one run), so memory grows with the runs,
// not with the volume. Queried in increasing block order through a cursor.

#include <cstdint>
#include <vector>

#include "src/diff/changes.hpp"
#include "src/diff/image_tree.hpp"

namespace tamblet::diff {

// Blocks first .. first + count - 1, owned by `inode` in `role`. For content
// and directory runs, `index` is the content index of the first block.
struct Claim {
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t inode = 0;
  Role role = Role::Nothing;
  uint64_t index = 0;
};

class BlockOwners {
 public:
  explicit BlockOwners(const ImageTree& tree);

  // The owner of `block`, which must not be below the block of the last call.
  Owner owner(uint64_t block);
  // How many leading bytes of `block` mean something for its owner (the
  // record of an inode, the part of a content block the size covers, a whole
  // block otherwise); `block` as for owner().
  uint64_t meaningful_bytes(uint64_t block);

 private:
  void claim(uint64_t block, uint64_t inode, Role role, uint64_t index = 0);
  void claim_inode(const TreeInode& inode);
  const Claim* at(uint64_t block);

  const ImageTree& tree_;
  std::vector<Claim> claims_;
  size_t cursor_ = 0;
};

}  // namespace tamblet::diff
