// The inode block map (direct, single- and double-indirect) and resizing.
//
// Content block i is stored in direct[i] below 12, in entry i - 12 of the
// single-indirect block below 1036, and below 1049612 in entry (i - 1036) % 1024
// of the second-level block named by entry (i - 1036) / 1024 of the
// double-indirect block. A growth allocates the indirect block, the
// double-indirect block, the second-level blocks by ascending k, then the data
// blocks by ascending index: the block numbers an image gets follow from this
// order, so it must not change.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "ostrel-fs-sfs/src/lib.hpp"
#include "ostrel-fs/src/util.hpp"
#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs_sfs {

using ostrel_fs::util::fatal;
using structs::DB_INDIRECT_END;
using structs::DIRECT_COUNT;
using structs::ENTRIES_PER_BLOCK;
using structs::INDIRECT_END;

namespace {
// The source of every zero write.
constexpr std::array<uint8_t, structs::BLOCK_SIZE> ZEROS{};

uint32_t read_entry(Device& device, BlockId block, uint64_t k) {
  std::array<uint8_t, structs::BLOCK_ID_SIZE> bytes{};
  ostrel_fs::dev::read_block_bytes(device, block, k * structs::BLOCK_ID_SIZE, bytes);
  return structs::decode_block_id(bytes);
}

void write_entry(Device& device, BlockId block, uint64_t k, uint32_t value) {
  ostrel_fs::dev::write_block_bytes(device, block, k * structs::BLOCK_ID_SIZE,
                                    structs::encode_block_id(value));
}

// Number of second-level blocks an inode of `blocks` content blocks owns.
uint64_t second_level_count(uint64_t blocks) {
  return blocks < INDIRECT_END ? 0 : (blocks - INDIRECT_END) / ENTRIES_PER_BLOCK + 1;
}

// The second-level block for content block i (i >= 1036).
uint32_t second_level_block(Device& device, const DiskInode& record, uint64_t i) {
  const uint32_t block =
      read_entry(device, record.db_indirect, (i - INDIRECT_END) / ENTRIES_PER_BLOCK);
  if (block == 0) fatal("assertion failed: indirect_block_id > 0");
  return block;
}

// Lookup on a record the caller holds locked; i < blocks.
BlockId lookup_locked(Device& device, const DiskInode& record, uint64_t i) {
  if (i < DIRECT_COUNT) return record.direct[i];
  if (i < INDIRECT_END) return read_entry(device, record.indirect, i - DIRECT_COUNT);
  if (i < DB_INDIRECT_END) {
    const uint32_t level2 = second_level_block(device, record, i);
    const uint32_t block = read_entry(device, level2, (i - INDIRECT_END) % ENTRIES_PER_BLOCK);
    if (block == 0) fatal("assertion failed: disk_block_id > 0");
    return block;
  }
  fatal("not implemented: triple indirect blocks is not supported");
}

uint32_t narrow_block_id(BlockId block) {
  if (block > UINT32_MAX) fatal(fmt::format("block number {} does not fit in 32 bits", block));
  return static_cast<uint32_t>(block);
}
}  // namespace

FsResult<BlockId> INodeImpl::get_disk_block_id(uint64_t file_block_id) {
  const auto record = disk_inode.read();
  if (file_block_id >= record->get().blocks) return std::unexpected(FsError::InvalidParam);
  return lookup_locked(fs_->device_ref(), record->get(), file_block_id);
}

FsResult<void> INodeImpl::set_disk_block_id(uint64_t file_block_id, BlockId disk_block_id) {
  const uint32_t value = narrow_block_id(disk_block_id);
  auto record = disk_inode.read();
  const DiskInode& current = record->get();
  if (file_block_id >= current.blocks) return std::unexpected(FsError::InvalidParam);
  if (file_block_id < DIRECT_COUNT) {
    record.unlock();
    disk_inode.write()->get_mut().direct[file_block_id] = value;
  } else if (file_block_id < INDIRECT_END) {
    write_entry(fs_->device_ref(), current.indirect, file_block_id - DIRECT_COUNT, value);
  } else {
    const uint32_t level2 = second_level_block(fs_->device_ref(), current, file_block_id);
    record.unlock();
    write_entry(fs_->device_ref(), level2, (file_block_id - INDIRECT_END) % ENTRIES_PER_BLOCK,
                value);
  }
  return {};
}

FsResult<void> INodeImpl::_resize(uint64_t len) {
  if (len > structs::MAX_FILE_SIZE) return std::unexpected(FsError::InvalidParam);
  const uint64_t new_blocks = (len + structs::BLOCK_SIZE - 1) >> structs::LOG2_BLOCK_SIZE;
  const uint64_t old_blocks = disk_inode.read()->get().blocks;
  if (new_blocks > old_blocks) return grow(old_blocks, new_blocks, len);
  if (new_blocks < old_blocks) return shrink(old_blocks, new_blocks, len);
  return set_size_zeroing_exposed(len);
}

// Gives back every block a failed growth took and puts the block map back as
// it was before the growth: `blocks`, the direct slots, `indirect` and
// `db_indirect`. `size` was not changed yet, and every other field (link
// count, times) keeps what other threads set meanwhile. Called with the
// record locked for writing.
void INodeImpl::undo_growth(DiskInode& record, const Growth& growth) {
  auto& device = fs_->device_ref();
  for (uint64_t i = growth.old_blocks; i < growth.old_blocks + growth.data_mapped; ++i) {
    fs_->free_block(lookup_locked(device, record, i));
  }
  const uint64_t first_level2 = second_level_count(growth.old_blocks);
  for (uint64_t k = first_level2; k < first_level2 + growth.level2_taken; ++k) {
    fs_->free_block(read_entry(device, record.db_indirect, k));
  }
  if (growth.took_db_indirect) fs_->free_block(record.db_indirect);
  if (growth.took_indirect) fs_->free_block(record.indirect);
  record.blocks = growth.old_blocks;
  std::copy(growth.old_direct.begin(), growth.old_direct.end(), record.direct.begin());
  record.indirect = growth.old_indirect;
  record.db_indirect = growth.old_db_indirect;
}

// Allocates the indirect structures of a growth to `new_blocks`, under the
// write lock the caller holds.
bool INodeImpl::grow_structures_locked(DiskInode& record, uint64_t new_blocks, Growth& growth) {
  auto& device = fs_->device_ref();
  const uint64_t old_blocks = growth.old_blocks;
  if (new_blocks >= DIRECT_COUNT && old_blocks < DIRECT_COUNT) {
    const auto block = fs_->alloc_block();
    if (!block) return false;
    record.indirect = narrow_block_id(*block);
    growth.took_indirect = true;
  }
  if (new_blocks >= INDIRECT_END) {
    if (record.db_indirect == 0) {
      const auto block = fs_->alloc_block();
      if (!block) return false;
      record.db_indirect = narrow_block_id(*block);
      growth.took_db_indirect = true;
    }
    for (uint64_t k = second_level_count(old_blocks); k < second_level_count(new_blocks); ++k) {
      const auto block = fs_->alloc_block();
      if (!block) return false;
      write_entry(device, record.db_indirect, k, narrow_block_id(*block));
      growth.level2_taken += 1;
    }
  }
  return true;
}

FsResult<void> INodeImpl::grow(uint64_t old_blocks, uint64_t new_blocks, uint64_t len) {
  Growth growth;
  {
    auto record = disk_inode.write();
    DiskInode& current = record->get_mut();
    growth.old_blocks = static_cast<uint32_t>(old_blocks);
    std::copy(current.direct.begin(), current.direct.end(), growth.old_direct.begin());
    growth.old_indirect = current.indirect;
    growth.old_db_indirect = current.db_indirect;
    current.blocks = static_cast<uint32_t>(new_blocks);
    if (!grow_structures_locked(current, new_blocks, growth)) {
      undo_growth(current, growth);
      return std::unexpected(FsError::NoDeviceSpace);
    }
  }
  for (uint64_t i = old_blocks; i < new_blocks; ++i) {
    const auto block = fs_->alloc_block();
    if (!block) {
      undo_growth(disk_inode.write()->get_mut(), growth);
      return std::unexpected(FsError::NoDeviceSpace);
    }
    if (auto stored = set_disk_block_id(i, *block); !stored) return stored;
    growth.data_mapped += 1;
  }
  return set_size_zeroing_exposed(len);
}

FsResult<void> INodeImpl::shrink(uint64_t old_blocks, uint64_t new_blocks, uint64_t len) {
  for (uint64_t i = new_blocks; i < old_blocks; ++i) {
    const auto block = get_disk_block_id(i);
    if (!block) return std::unexpected(block.error());
    fs_->free_block(*block);
  }
  auto record = disk_inode.write();
  DiskInode& current = record->get_mut();
  const uint64_t cur_blocks = current.blocks;
  if (new_blocks < DIRECT_COUNT && cur_blocks >= DIRECT_COUNT) {
    fs_->free_block(current.indirect);
    current.indirect = 0;
  }
  if (cur_blocks >= INDIRECT_END) {
    for (uint64_t k = second_level_count(new_blocks); k < second_level_count(cur_blocks); ++k) {
      const uint32_t level2 = read_entry(fs_->device_ref(), current.db_indirect, k);
      if (level2 == 0) fatal("assertion failed: indirect > 0");
      fs_->free_block(level2);
    }
    if (new_blocks < INDIRECT_END) {
      if (current.db_indirect == 0) fatal("assertion failed: disk_inode.db_indirect > 0");
      fs_->free_block(current.db_indirect);
      current.db_indirect = 0;
    }
  }
  current.blocks = static_cast<uint32_t>(new_blocks);
  current.size = static_cast<uint32_t>(len);
  return {};
}

// Sets `size` to `len`; bytes a longer length exposes are zeroed first, so a
// concurrent reader never sees what the blocks held before. The blocks that
// cover `len` are mapped already.
FsResult<void> INodeImpl::set_size_zeroing_exposed(uint64_t len) {
  const uint64_t old_size = disk_inode.read()->get().size;
  if (len > old_size) {
    if (auto zeroed = zero_content(old_size, len); !zeroed) return zeroed;
  }
  disk_inode.write()->get_mut().size = static_cast<uint32_t>(len);
  return {};
}

FsResult<void> INodeImpl::_clean_at(uint64_t begin, uint64_t end) {
  const uint64_t size = disk_inode.read()->get().size;
  return zero_content(std::min(begin, size), std::min(end, size));
}

FsResult<void> INodeImpl::zero_content(uint64_t begin, uint64_t end) {
  ostrel_fs::util::BlockIter spans(begin, end, structs::LOG2_BLOCK_SIZE);
  while (const auto span = spans.next()) {
    const auto block = get_disk_block_id(span->block);
    if (!block) return std::unexpected(block.error());
    ostrel_fs::dev::write_block_bytes(fs_->device_ref(), *block, span->start,
                                      std::span(ZEROS).first(span->length()));
  }
  return {};
}

}  // namespace ostrel_fs_sfs
