// The inode block map (direct, single- and double-indirect) and resizing.
// The map's layout is described at `structs::DiskInode`, the allocation order
// of a growth at `INodeImpl::_resize`.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/format/geometry.hpp"
#include "ostrel-fs-sfs/src/image_checks.hpp"
#include "ostrel-fs/src/util.hpp"
#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs_sfs {

// The layout's constants and arithmetic come from the format core.
using namespace format;
using ostrel_fs::util::damaged;
using ostrel_fs::util::fatal;
using Place = format::ContentSlot::Place;

namespace {
// The source of every zero write: runs of zeros go to the device in pieces of
// this size. Never written, so it stays in zero-filled memory the program
// does not have to touch.
constexpr uint64_t ZERO_RUN_BYTES = uint64_t{1} << 20;
std::array<uint8_t, ZERO_RUN_BYTES> zero_area{};

// Content blocks looked up at once by the run walks: one indirect block's
// worth, 4 MiB of content. The buffers for a window are left uninitialised:
// a small transfer must not pay for clearing them.
constexpr uint64_t MAP_WINDOW = ENTRIES_PER_BLOCK;

uint32_t read_entry(Device& device, BlockId block, uint64_t k) {
  std::array<uint8_t, structs::BLOCK_ID_SIZE> bytes{};
  ostrel_fs::dev::read_block_bytes(device, block, k * structs::BLOCK_ID_SIZE, bytes);
  return structs::decode_block_id(bytes);
}

void write_entry(Device& device, BlockId block, uint64_t k, uint32_t value) {
  ostrel_fs::dev::write_block_bytes(device, block, k * structs::BLOCK_ID_SIZE,
                                    structs::encode_block_id(value));
}

// Entries k, k + 1, ... of indirect-type block `block` into `out`, in one
// device read. Should that read fail or come back short, the entries are read
// one by one, so the fatal stop names the entry a one-by-one read stops at.
void read_entries(Device& device, BlockId block, uint64_t k, std::span<uint32_t> out) {
  std::array<uint8_t, structs::BLOCK_SIZE> bytes;
  const auto raw = std::span(bytes).first(out.size() * structs::BLOCK_ID_SIZE);
  const auto read = device.read_at(block * structs::BLOCK_SIZE + k * structs::BLOCK_ID_SIZE, raw);
  if (!read || *read != raw.size()) {
    for (uint64_t t = 0; t < out.size(); ++t) out[t] = read_entry(device, block, k + t);
    return;
  }
  for (uint64_t t = 0; t < out.size(); ++t) {
    out[t] = structs::decode_block_id(
        std::span(raw).subspan(t * structs::BLOCK_ID_SIZE).first<structs::BLOCK_ID_SIZE>());
  }
}

// Stores `values` as entries k, k + 1, ... of block `block` in one device
// write; on a failed or short write, one entry at a time (same fatal stop as
// one-by-one writes).
void write_entries(Device& device, BlockId block, uint64_t k, std::span<const uint32_t> values) {
  std::array<uint8_t, structs::BLOCK_SIZE> bytes;
  for (uint64_t t = 0; t < values.size(); ++t) {
    const auto encoded = structs::encode_block_id(values[t]);
    std::copy(encoded.begin(), encoded.end(), bytes.begin() + t * structs::BLOCK_ID_SIZE);
  }
  const auto raw = std::span<const uint8_t>(bytes).first(values.size() * structs::BLOCK_ID_SIZE);
  const auto written =
      device.write_at(block * structs::BLOCK_SIZE + k * structs::BLOCK_ID_SIZE, raw);
  if (written && *written == raw.size()) return;
  for (uint64_t t = 0; t < values.size(); ++t) write_entry(device, block, k + t, values[t]);
}

// The second-level block for content block i (i >= 1036).
uint32_t second_level_block(Device& device, const DiskInode& record, uint64_t i) {
  const uint32_t block = read_entry(device, record.db_indirect, format::slot_of(i).level2);
  if (block == 0) damaged("assertion failed: indirect_block_id > 0");
  return block;
}

// Lookup on a record the caller holds locked; i < blocks. A second-level
// block number that is no data block (a damaged double-indirect block) is
// never read through: the lookup gives 0, which no caller takes as a block.
BlockId lookup_locked(Device& device, const image_checks::Geometry& geometry,
                      const DiskInode& record, uint64_t i) {
  const format::ContentSlot slot = format::slot_of(i);
  switch (slot.place) {
    case Place::Direct: return record.direct[slot.entry];
    case Place::Indirect: return read_entry(device, record.indirect, slot.entry);
    case Place::DoubleIndirect: {
      const uint32_t level2 = second_level_block(device, record, i);
      if (!image_checks::is_data_block(geometry, level2)) return 0;
      const uint32_t block = read_entry(device, level2, slot.entry);
      if (block == 0) damaged("assertion failed: disk_block_id > 0");
      return block;
    }
    case Place::Beyond: break;
  }
  damaged("not implemented: triple indirect blocks is not supported");
}

uint32_t narrow_block_id(BlockId block) {
  if (block > UINT32_MAX) fatal(fmt::format("block number {} does not fit in 32 bits", block));
  return static_cast<uint32_t>(block);
}
}  // namespace

FsResult<BlockId> INodeImpl::get_disk_block_id(uint64_t file_block_id) {
  const auto record = disk_inode.read();
  if (file_block_id >= record->get().blocks) return std::unexpected(FsError::InvalidParam);
  const BlockId block =
      lookup_locked(fs_->device_ref(), fs_->geometry, record->get(), file_block_id);
  // A number from an indirect block of a damaged image may name a system
  // block or one beyond the volume: never read or write that as content.
  if (!image_checks::is_data_block(fs_->geometry, block)) {
    return std::unexpected(FsError::DeviceError);
  }
  return block;
}

FsResult<void> INodeImpl::set_disk_block_id(uint64_t file_block_id, BlockId disk_block_id) {
  const uint32_t value = narrow_block_id(disk_block_id);
  forget_last_block();
  auto record = disk_inode.read();
  const DiskInode& current = record->get();
  if (file_block_id >= current.blocks) return std::unexpected(FsError::InvalidParam);
  const format::ContentSlot slot = format::slot_of(file_block_id);
  if (slot.place == Place::Direct) {
    record.unlock();
    disk_inode.write()->get_mut().direct[slot.entry] = value;
  } else if (slot.place == Place::Indirect) {
    if (!image_checks::is_data_block(fs_->geometry, current.indirect)) {
      return std::unexpected(FsError::DeviceError);
    }
    write_entry(fs_->device_ref(), current.indirect, slot.entry, value);
  } else {
    const uint32_t level2 = second_level_block(fs_->device_ref(), current, file_block_id);
    record.unlock();
    if (!image_checks::is_data_block(fs_->geometry, level2)) {
      return std::unexpected(FsError::DeviceError);
    }
    write_entry(fs_->device_ref(), level2, slot.entry, value);
  }
  return {};
}

uint64_t INodeImpl::map_blocks(uint64_t first, std::span<BlockId> out) {
  const auto record = disk_inode.read();
  const DiskInode& r = record->get();
  auto& device = fs_->device_ref();
  const uint64_t end = std::min<uint64_t>(first + out.size(), r.blocks);
  std::array<uint32_t, ENTRIES_PER_BLOCK> entries;
  uint64_t i = first;
  while (i < end) {
    if (i < DIRECT_COUNT) {
      out[i - first] = r.direct[i];
      i += 1;
      continue;
    }
    if (i >= DB_INDIRECT_END) break;
    const uint64_t n = std::min(end, map_piece_end(i)) - i;
    const auto piece = std::span(entries).first(n);
    const format::ContentSlot slot = format::slot_of(i);
    if (slot.place == Place::Indirect) {
      read_entries(device, r.indirect, slot.entry, piece);
    } else {
      const uint32_t level2 = read_entry(device, r.db_indirect, slot.level2);
      if (!image_checks::is_data_block(fs_->geometry, level2)) break;
      read_entries(device, level2, slot.entry, piece);
      const auto hole = std::find(piece.begin(), piece.end(), 0U);
      if (hole != piece.end()) {
        const auto good = static_cast<uint64_t>(hole - piece.begin());
        std::copy_n(piece.begin(), good, out.begin() + (i - first));
        return i + good - first;
      }
    }
    std::copy(piece.begin(), piece.end(), out.begin() + (i - first));
    i += n;
  }
  // A number that is no data block (a damaged image) ends the mapping there;
  // the caller's one-block lookup then reports it.
  const auto bad = std::find_if(out.begin(), out.begin() + static_cast<ptrdiff_t>(i - first),
                                [&](BlockId b) { return !image_checks::is_data_block(fs_->geometry, b); });
  return static_cast<uint64_t>(bad - out.begin());
}

// Blocks are looked up a window at a time; consecutive content blocks on
// consecutive disk blocks join one run, across windows, up to MAX_RUN_BYTES.
FsResult<uint64_t> INodeImpl::walk_runs(uint64_t begin, uint64_t end, const RunVisitor& visit) {
  struct Run {
    BlockId block = 0;
    uint64_t start = 0;
    uint64_t pos = 0;
    uint64_t length = 0;
  } run;
  bool open = false;
  const auto flush = [&] {
    if (open) visit(run.block, run.start, run.pos, run.length);
    open = false;
  };
  std::array<BlockId, MAP_WINDOW> disk;
  uint64_t cursor = begin;
  while (cursor < end) {
    const uint64_t first = cursor >> structs::LOG2_BLOCK_SIZE;
    const uint64_t last = (end - 1) >> structs::LOG2_BLOCK_SIZE;
    uint64_t mapped =
        map_blocks(first, std::span(disk).first(std::min(MAP_WINDOW, last - first + 1)));
    if (mapped == 0) {
      // The map is damaged or shorter than the range here: what came before
      // is transferred, then the one-block lookup gives this block's error
      // (or its fatal stop).
      flush();
      const auto block = get_disk_block_id(first);
      if (!block) return std::unexpected(block.error());
      disk[0] = *block;
      mapped = 1;
    }
    for (uint64_t t = 0; t < mapped; ++t) {
      const uint64_t piece_end = std::min(end, (first + t + 1) << structs::LOG2_BLOCK_SIZE);
      const uint64_t length = piece_end - cursor;
      const bool extends = open &&
                           disk[t] == run.block + (run.start + run.length) / structs::BLOCK_SIZE &&
                           run.length + length <= ostrel_fs::dev::MAX_RUN_BYTES;
      if (!extends) {
        flush();
        run = Run{disk[t], cursor % structs::BLOCK_SIZE, cursor - begin, 0};
        open = true;
      }
      run.length += length;
      cursor = piece_end;
    }
  }
  flush();
  return cursor - begin;
}

FsResult<void> INodeImpl::_resize(uint64_t len) { return resize_to(len, len); }

FsResult<void> INodeImpl::resize_to(uint64_t len, uint64_t zero_end) {
  if (len > structs::MAX_FILE_SIZE) return std::unexpected(FsError::InvalidParam);
  forget_last_block();
  const uint64_t new_blocks = format::blocks_for_size(len);
  const uint64_t old_blocks = disk_inode.read()->get().blocks;
  if (new_blocks > old_blocks) return grow(old_blocks, new_blocks, len, zero_end);
  if (new_blocks < old_blocks) return shrink(old_blocks, new_blocks, len);
  return set_size_zeroing_exposed(len, zero_end);
}

// Gives back every block a failed growth took and puts the block map back as
// it was before the growth: `blocks`, the direct slots, `indirect` and
// `db_indirect`. `size` was not changed yet, and every other field (link
// count, times) keeps what other threads set meanwhile. Called with the
// record locked for writing.
void INodeImpl::undo_growth(DiskInode& record, const Growth& growth) {
  auto& device = fs_->device_ref();
  for (uint64_t i = growth.old_blocks; i < growth.old_blocks + growth.data_mapped; ++i) {
    fs_->free_block(lookup_locked(device, fs_->geometry, record, i));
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
    // Below 1036 blocks an inode owns no double-indirect block, whatever
    // number a damaged record still holds there: growing through that
    // number would write into, and on failure free, blocks of other owners.
    if (old_blocks < INDIRECT_END) {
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

// Stores the disk blocks of content blocks first, first + 1, ..., all in one
// place of the map (see `map_piece_end`): the direct slots, or one device
// write into the indirect or second-level block.
bool INodeImpl::store_mapped(uint64_t first, std::span<const uint32_t> blocks) {
  if (blocks.empty()) return true;
  if (first < DIRECT_COUNT) {
    auto record = disk_inode.write();
    std::copy(blocks.begin(), blocks.end(), record->get_mut().direct.begin() + first);
    return true;
  }
  auto record = disk_inode.read();
  const format::ContentSlot slot = format::slot_of(first);
  if (slot.place == Place::Indirect) {
    write_entries(fs_->device_ref(), record->get().indirect, slot.entry, blocks);
    return true;
  }
  const uint32_t level2 = second_level_block(fs_->device_ref(), record->get(), first);
  record.unlock();
  // A damaged double-indirect block may name a system block or one beyond
  // the volume: never write block numbers there.
  if (!image_checks::is_data_block(fs_->geometry, level2)) return false;
  write_entries(fs_->device_ref(), level2, slot.entry, blocks);
  return true;
}

// The data blocks are allocated one at a time in content order, and their
// numbers are stored a piece of the map at a time (one device write per
// indirect or second-level block). Out of blocks, the numbers taken so far
// are stored first, so the device holds what it would after storing each at
// once, and then everything is given back.
FsResult<void> INodeImpl::grow(uint64_t old_blocks, uint64_t new_blocks, uint64_t len,
                               uint64_t zero_end) {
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
  std::array<uint32_t, ENTRIES_PER_BLOCK> taken;
  for (uint64_t i = old_blocks; i < new_blocks;) {
    const uint64_t piece_end = std::min(new_blocks, map_piece_end(i));
    uint64_t n = 0;
    bool out_of_blocks = false;
    for (; i + n < piece_end; ++n) {
      const auto block = fs_->alloc_block();
      if (!block) {
        out_of_blocks = true;
        break;
      }
      taken[n] = narrow_block_id(*block);
    }
    // The blocks of this piece were never stored when that fails, so the
    // undo cannot find them: they go back here.
    const auto give_back = [&] {
      for (uint64_t k = 0; k < n; ++k) fs_->free_block(taken[k]);
      undo_growth(disk_inode.write()->get_mut(), growth);
    };
    bool stored = false;
    try {
      stored = store_mapped(i, std::span<const uint32_t>(taken).first(n));
    } catch (const ostrel_fs::util::DamageError&) {
      // Damage met where it is reported (see `util::ReportDamage`): the
      // caller goes on using the volume, so the growth is undone first.
      give_back();
      throw;
    }
    if (!stored) {
      give_back();
      return std::unexpected(FsError::DeviceError);
    }
    growth.data_mapped += n;
    i += n;
    if (out_of_blocks) {
      undo_growth(disk_inode.write()->get_mut(), growth);
      return std::unexpected(FsError::NoDeviceSpace);
    }
  }
  return set_size_zeroing_exposed(len, zero_end);
}

// Every block a shrink gives back is collected (data blocks in content order,
// looked up a window at a time) and checked before the first one is freed:
// on a damaged image a block map may name one block twice, a free block or a
// system block, and freeing that would be fatal or hand the block to a new
// owner while this inode still names it. Such a shrink is `DeviceError` and
// changes nothing.
FsResult<void> INodeImpl::shrink(uint64_t old_blocks, uint64_t new_blocks, uint64_t len) {
  std::vector<BlockId> released;
  released.reserve(old_blocks - new_blocks + 2);
  std::array<BlockId, MAP_WINDOW> disk;
  for (uint64_t i = new_blocks; i < old_blocks;) {
    const uint64_t mapped =
        map_blocks(i, std::span(disk).first(std::min(MAP_WINDOW, old_blocks - i)));
    if (mapped == 0) {
      const auto block = get_disk_block_id(i);
      if (!block) return std::unexpected(block.error());
      released.push_back(*block);
      i += 1;
      continue;
    }
    released.insert(released.end(), disk.begin(), disk.begin() + static_cast<ptrdiff_t>(mapped));
    i += mapped;
  }
  auto record = disk_inode.write();
  const DiskInode& stored = record->get();
  const uint64_t cur_blocks = stored.blocks;
  const bool drops_indirect = new_blocks < DIRECT_COUNT && cur_blocks >= DIRECT_COUNT;
  const bool drops_db_indirect = cur_blocks >= INDIRECT_END && new_blocks < INDIRECT_END;
  if (drops_indirect) released.push_back(stored.indirect);
  if (cur_blocks >= INDIRECT_END) {
    for (uint64_t k = second_level_count(new_blocks); k < second_level_count(cur_blocks); ++k) {
      const uint32_t level2 = read_entry(fs_->device_ref(), stored.db_indirect, k);
      if (level2 == 0) damaged("assertion failed: indirect > 0");
      released.push_back(level2);
    }
    if (drops_db_indirect) {
      if (stored.db_indirect == 0) damaged("assertion failed: disk_inode.db_indirect > 0");
      released.push_back(stored.db_indirect);
    }
  }
  if (auto owned = fs_->check_blocks_in_use(released); !owned) return owned;
  for (const BlockId block : released) fs_->free_block(block);
  DiskInode& current = record->get_mut();
  if (drops_indirect) current.indirect = 0;
  if (drops_db_indirect) current.db_indirect = 0;
  current.blocks = static_cast<uint32_t>(new_blocks);
  current.size = static_cast<uint32_t>(len);
  return {};
}

// Sets `size` to `len`. Of the bytes a longer length exposes, those below
// `zero_end` are zeroed first, so a concurrent reader never sees what the
// blocks held before; those from `zero_end` on are left to the caller, who
// writes them next under the content lock. The blocks that cover `len` are
// mapped already.
FsResult<void> INodeImpl::set_size_zeroing_exposed(uint64_t len, uint64_t zero_end) {
  const uint64_t old_size = disk_inode.read()->get().size;
  const uint64_t zero_stop = std::min(len, zero_end);
  if (zero_stop > old_size) {
    if (auto zeroed = zero_content(old_size, zero_stop); !zeroed) return zeroed;
  }
  disk_inode.write()->get_mut().size = static_cast<uint32_t>(len);
  return {};
}

// Growing in place zeroes the new bytes through a walk of the block map and
// then writes them through a second walk; in a sound image both walks find
// the same block, and the bytes end up as `bytes`. The two could differ only
// when the zeros land on a block-map entry the second walk reads (a damaged
// image whose last content block is one of its own map blocks): then the
// growth and the write run as they always did. A failing walk fails before
// anything is written, as the zeroing walk would.
FsResult<bool> INodeImpl::append_in_last_block(std::span<const uint8_t> bytes) {
  uint64_t size = 0;
  uint64_t blocks = 0;
  uint32_t indirect = 0;
  uint32_t db_indirect = 0;
  {
    const auto record = disk_inode.read();
    size = record->get().size;
    blocks = record->get().blocks;
    indirect = record->get().indirect;
    db_indirect = record->get().db_indirect;
  }
  const uint64_t end = size + bytes.size();
  const uint64_t last = size >> structs::LOG2_BLOCK_SIZE;
  if (bytes.empty() || end > structs::MAX_FILE_SIZE || last + 1 != blocks ||
      ((end - 1) >> structs::LOG2_BLOCK_SIZE) != last) {
    return false;
  }
  // The map entries a walk to block `last` reads, as (block, offset) with
  // block 0 standing for a second-level block, whose number is not at hand.
  std::array<std::pair<uint32_t, uint64_t>, 2> read_entries_at{};
  size_t consulted = 0;
  const format::ContentSlot slot = format::slot_of(last);
  if (slot.place == Place::DoubleIndirect) {
    read_entries_at[consulted++] = {db_indirect, slot.level2};
    read_entries_at[consulted++] = {0, slot.entry};
  } else if (slot.place == Place::Indirect) {
    read_entries_at[consulted++] = {indirect, slot.entry};
  }
  BlockId target = 0;
  uint64_t target_start = size % structs::BLOCK_SIZE;
  if (const auto known = known_last_block(last)) {
    target = *known;
  } else {
    const auto walked = walk_runs(size, end, [&](BlockId block, uint64_t, uint64_t, uint64_t) {
      target = block;
    });
    if (!walked) return std::unexpected(walked.error());
    if (target == 0) return false;
    remember_last_block(last, target);
  }
  for (size_t k = 0; k < consulted; ++k) {
    const auto [block, entry] = read_entries_at[k];
    const uint64_t at = entry * structs::BLOCK_ID_SIZE;
    const bool overlaps = at + structs::BLOCK_ID_SIZE > target_start && at < target_start + bytes.size();
    if (overlaps && (block == 0 || block == target)) return false;
  }
  ostrel_fs::dev::write_block_run(fs_->device_ref(), target, target_start, bytes);
  disk_inode.write()->get_mut().size = static_cast<uint32_t>(end);
  return true;
}

std::optional<BlockId> INodeImpl::known_last_block(uint64_t index) {
  std::lock_guard lock(last_block_mutex);
  if (!last_block || last_block->index != index) return std::nullopt;
  return last_block->block;
}

void INodeImpl::remember_last_block(uint64_t index, BlockId block) {
  if (!fs_->formatted_here) return;
  std::lock_guard lock(last_block_mutex);
  last_block = LastBlock{index, block};
}

void INodeImpl::forget_last_block() {
  std::lock_guard lock(last_block_mutex);
  last_block.reset();
}

FsResult<void> INodeImpl::_clean_at(uint64_t begin, uint64_t end) {
  const uint64_t size = disk_inode.read()->get().size;
  return zero_content(std::min(begin, size), std::min(end, size));
}

FsResult<void> INodeImpl::zero_content(uint64_t begin, uint64_t end) {
  const auto walked =
      walk_runs(begin, end, [&](BlockId block, uint64_t start, uint64_t, uint64_t length) {
        for (uint64_t done = 0; done < length;) {
          const uint64_t piece = std::min(ZERO_RUN_BYTES, length - done);
          ostrel_fs::dev::write_block_run(fs_->device_ref(), block, start + done,
                                          std::span<const uint8_t>(zero_area).first(piece));
          done += piece;
        }
      });
  if (!walked) return std::unexpected(walked.error());
  return {};
}

}  // namespace ostrel_fs_sfs
