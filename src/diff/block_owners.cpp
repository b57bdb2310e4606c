#include "src/diff/block_owners.hpp"

#include <algorithm>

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
  for (const auto& [id, inode] : tree.inodes()) claim_inode(inode);
  std::stable_sort(claims_.begin(), claims_.end(),
                   [](const Claim& a, const Claim& b) { return a.first < b.first; });
}

void BlockOwners::claim(uint64_t block, uint64_t inode, Role role, uint64_t index) {
  if (!claims_.empty()) {
    Claim& last = claims_.back();
    const bool follows = last.first + last.count == block && last.inode == inode &&
                         last.role == role && last.index + last.count == index;
    if (follows && (role == Role::Content || role == Role::Directory)) {
      ++last.count;
      return;
    }
  }
  claims_.push_back({block, 1, inode, role, index});
}

void BlockOwners::claim_inode(const TreeInode& inode) {
  const uint64_t id = inode.record.id;
  claim(id, id, Role::Inode);
  if (!inode.map) return;
  const DiskInode& disk = inode.record.disk;
  const Role content = disk.file_type == DiskFileType::Dir ? Role::Directory : Role::Content;
  const auto& data = inode.map->data_blocks;
  for (uint64_t k = 0; k < data.size(); ++k) claim(data[k], id, content, k);
  if (disk.blocks >= ostrel_fs_sfs::structs::DIRECT_COUNT) claim(disk.indirect, id, Role::Indirect);
  if (disk.blocks >= ostrel_fs_sfs::structs::INDIRECT_END) {
    claim(disk.db_indirect, id, Role::DoubleIndirect);
  }
  for (const uint32_t level2 : inode.map->second_level) claim(level2, id, Role::SecondLevel);
}

const Claim* BlockOwners::at(uint64_t block) {
  while (cursor_ < claims_.size() && claims_[cursor_].first + claims_[cursor_].count <= block) {
    ++cursor_;
  }
  if (cursor_ == claims_.size() || claims_[cursor_].first > block) return nullptr;
  return &claims_[cursor_];
}

Owner BlockOwners::owner(uint64_t block) {
  const Claim* claim = at(block);
  if (!claim) return {};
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
      const uint64_t start = (claim->index + block - claim->first) * BLOCK_SIZE;
      return std::min(BLOCK_SIZE, size - std::min(size, start));
    }
    default: return BLOCK_SIZE;
  }
}

}  // namespace tamblet::diff
