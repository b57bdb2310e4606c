/*
 * Builds, for one image, a sorted list of which inode or system structure holds which blocks. The
 * constructor claims the system blocks, then the blocks of each inode by replaying the format's
 * block map walk over numbers already read, and sorts the claims by first block. owner() and
 * meaningful_bytes() share one cursor that moves forward through that list, so a sweep over the
 * volume costs a single pass over the claims.
 */
#include "src/diff/block_owners.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <tuple>

#include "ostrel-fs-sfs/src/format/block_map_walk.hpp"

namespace tamblet::diff {

namespace {

using ostrel_fs_sfs::structs::BLOCK_SIZE;
using ostrel_fs_sfs::structs::DiskFileType;
using ostrel_fs_sfs::structs::DiskInode;

}  // namespace

BlockOwners::BlockOwners(const ImageTree& tree) : tree_(tree) {
  const auto& sb = tree.reader().super_block();
  claim(0, 0, Role::SuperBlock);
  for (uint64_t k = 0; k < sb.freemap_blocks; ++k) {
    claim(ostrel_fs_sfs::structs::FREE_MAP_START + k, 0, Role::FreeMap);
  }
  // Claims arrive inode by inode, not in block order, so the sort below must run before the first
  // lookup.
  for (const auto& [id, inode] : tree.inodes()) claim_inode(inode);
  // Ties (a block claimed twice, only in a damaged image) keep a fixed order.
  std::sort(claims_.begin(), claims_.end(), [](const Claim& a, const Claim& b) {
    return std::tie(a.first, a.inode, a.role, a.index) < std::tie(b.first, b.inode, b.role, b.index);
  });
}

void BlockOwners::claim(uint64_t block, uint64_t inode, Role role, uint64_t index) {
  if (!claims_.empty()) {
    Claim& last = claims_.back();
    // A last claim of blocks 100..102 from index 0 takes in block 103 at index 3, but not at index
    // 5, which is a jump in the content.
    const bool follows = last.first + last.count == block && last.inode == inode &&
                         last.role == role && last.index + last.count == index;
    if (follows && (role == Role::Content || role == Role::Directory)) {
      ++last.count;
      return;
    }
  }
  claims_.push_back({block, 1, inode, role, index});
}

namespace {

using ostrel_fs_sfs::format::MapBlock;
using ostrel_fs_sfs::format::MapRole;
using ostrel_fs_sfs::format::MapStep;

// The blocks of one inode's map, in the format's one enumeration. The
// entries of its index blocks are not read again: they are the block numbers
// the reader already found, content blocks in content order and the
// second-level blocks in order.
class MapClaims final : public ostrel_fs_sfs::format::MapVisitor {
 public:
  MapClaims(const TreeInode& inode, std::function<void(const MapBlock&)> claim)
      : map_(*inode.map), claim_(std::move(claim)) {}

  MapStep visit(const MapBlock& block) override {
    claim_(block);
    if (block.role == MapRole::Content) ++content_seen_;
    return MapStep::Go;
  }

  MapStep read_entries(const MapBlock& of, std::span<uint32_t> out) override {
    const auto& from = of.role == MapRole::DoubleIndirect ? map_.second_level : map_.data_blocks;
    // Content entries start where the walk stands: with 12 content blocks visited, an index block
    // with 5 entries gets elements 12 to 16 of `data_blocks`. This needs the walk to visit the
    // content of one index block before it asks for the entries of the next.
    const uint64_t first = of.role == MapRole::DoubleIndirect ? 0 : content_seen_;
    if (first + out.size() > from.size()) return MapStep::Skip;
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
    return MapStep::Go;
  }

 private:
  const ostrel_fs_sfs::BlockMap& map_;
  std::function<void(const MapBlock&)> claim_;
  uint64_t content_seen_ = 0;
};

Role role_of(MapRole role, bool directory) {
  switch (role) {
    case MapRole::Content: return directory ? Role::Directory : Role::Content;
    case MapRole::Indirect: return Role::Indirect;
    case MapRole::DoubleIndirect: return Role::DoubleIndirect;
    case MapRole::SecondLevel: return Role::SecondLevel;
  }
  return Role::Nothing;
}

}  // namespace

void BlockOwners::claim_inode(const TreeInode& inode) {
  const uint64_t id = inode.record.id;
  // An inode's number is also the number of its own block.
  claim(id, id, Role::Inode);
  if (!inode.map) return;
  const bool directory = inode.record.disk.file_type == DiskFileType::Dir;
  MapClaims claims(inode, [&](const MapBlock& block) {
    const Role role = role_of(block.role, directory);
    claim(block.block, id, role, block.role == MapRole::Content ? block.slot : 0);
  });
  ostrel_fs_sfs::format::walk_block_map(inode.record.disk, claims);
}

const Claim* BlockOwners::at(uint64_t block) {
  // Claims that end before `block` are passed for good, so a later call with a lower block could
  // miss its owner.
  while (cursor_ < claims_.size() && claims_[cursor_].first + claims_[cursor_].count <= block) {
    ++cursor_;
  }
  if (cursor_ == claims_.size() || claims_[cursor_].first > block) return nullptr;
  return &claims_[cursor_];
}

Owner BlockOwners::owner(uint64_t block) {
  const Claim* claim = at(block);
  if (!claim) return {};
  // Inode 0 marks the system blocks, which have no path.
  const TreeInode* inode = claim->inode ? tree_.inode(claim->inode) : nullptr;
  return {claim->role, claim->inode, inode ? inode->first_path : std::string()};
}

uint64_t BlockOwners::meaningful_bytes(uint64_t block) {
  const Claim* claim = at(block);
  if (!claim) return BLOCK_SIZE;
  switch (claim->role) {
    case Role::SuperBlock: return ostrel_fs_sfs::structs::SuperBlock::ENCODED_SIZE;
    case Role::Inode: return DiskInode::ENCODED_SIZE;
    case Role::Content:
    case Role::Directory: {
      const uint64_t size = tree_.inode(claim->inode)->record.disk.size;
      // With a claim from block 100 at index 3, block 102 is content block 5 and starts at byte
      // 20480. For a size of 21000, 520 of its bytes count; the inner minimum below gives 0
      // instead of wrapping when the content ends before the block.
      const uint64_t start = (claim->index + block - claim->first) * BLOCK_SIZE;
      return std::min(BLOCK_SIZE, size - std::min(size, start));
    }
    default: return BLOCK_SIZE;
  }
}

}  // namespace tamblet::diff
