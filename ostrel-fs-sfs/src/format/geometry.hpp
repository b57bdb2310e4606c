#pragma once
// Every number the layout derives from another: content blocks for a length,
// free-map blocks for a volume, index blocks for a number of content blocks,
// the smallest volume that holds a payload, where a content block's number is
// stored, and where the data area of a volume lies. Nothing outside the
// format core computes these itself.

#include <cstdint>

#include "ostrel-fs-sfs/src/format/records.hpp"

namespace ostrel_fs_sfs::format {

using structs::BITS_PER_BLOCK;
using structs::BLOCK_SIZE;
using structs::DB_INDIRECT_END;
using structs::DIRECT_COUNT;
using structs::ENTRIES_PER_BLOCK;
using structs::FREE_MAP_START;
using structs::INDIRECT_END;

constexpr uint64_t ceil_div(uint64_t value, uint64_t unit) noexcept {
  return value / unit + (value % unit != 0);
}

// Content blocks that hold `bytes` bytes: ceil(bytes / 4096).
constexpr uint64_t blocks_for_size(uint64_t bytes) noexcept { return ceil_div(bytes, BLOCK_SIZE); }

// Free-map blocks of a volume of `blocks` blocks: one per 32768 blocks.
constexpr uint64_t freemap_blocks_for(uint64_t blocks) noexcept {
  return ceil_div(blocks, BITS_PER_BLOCK);
}

// Super block, root inode and free map of a volume of `blocks` blocks.
constexpr uint64_t system_blocks(uint64_t blocks) noexcept {
  return FREE_MAP_START + freemap_blocks_for(blocks);
}

// Second-level blocks an inode of `data` content blocks owns: one per 1024
// content blocks from 1036 on.
constexpr uint64_t second_level_count(uint64_t data) noexcept {
  return data < INDIRECT_END ? 0 : (data - INDIRECT_END) / ENTRIES_PER_BLOCK + 1;
}

// Index blocks an inode of `data` content blocks owns: the indirect block
// from 12 on, the double-indirect block and its second-level blocks from 1036
// on.
constexpr uint64_t index_blocks(uint64_t data) noexcept {
  return uint64_t{data >= DIRECT_COUNT} + uint64_t{data >= INDIRECT_END} + second_level_count(data);
}

// Blocks an inode owns besides its own block for `bytes` of content.
constexpr uint64_t owned_blocks(uint64_t bytes) noexcept {
  const uint64_t data = blocks_for_size(bytes);
  return data + index_blocks(data);
}

// The smallest block count N (at least MIN_BLOCKS) with
// N >= payload + system_blocks(N). May exceed MAX_BLOCKS; the caller decides.
uint64_t smallest_volume(uint64_t payload) noexcept;

// Where the number of content block i is stored.
struct ContentSlot {
  enum class Place : uint8_t { Direct, Indirect, DoubleIndirect, Beyond };
  Place place = Place::Beyond;
  // The entry of the direct slots, of the indirect block or of the
  // second-level block that holds the number.
  uint64_t entry = 0;
  // For DoubleIndirect: the entry of the double-indirect block that names the
  // second-level block.
  uint64_t level2 = 0;
};

constexpr ContentSlot slot_of(uint64_t i) noexcept {
  using Place = ContentSlot::Place;
  if (i < DIRECT_COUNT) return {Place::Direct, i, 0};
  if (i < INDIRECT_END) return {Place::Indirect, i - DIRECT_COUNT, 0};
  if (i < DB_INDIRECT_END) {
    const uint64_t j = i - INDIRECT_END;
    return {Place::DoubleIndirect, j % ENTRIES_PER_BLOCK, j / ENTRIES_PER_BLOCK};
  }
  return {Place::Beyond, 0, 0};
}

// The first content block index past `i` whose number lives in another
// place: the end of the direct slots, of the single-indirect block, or of
// i's second-level block.
constexpr uint64_t map_piece_end(uint64_t i) noexcept {
  if (i < DIRECT_COUNT) return DIRECT_COUNT;
  if (i < INDIRECT_END) return INDIRECT_END;
  return INDIRECT_END + ((i - INDIRECT_END) / ENTRIES_PER_BLOCK + 1) * ENTRIES_PER_BLOCK;
}

// Where the data area of a volume lies: from its super block, and fixed for
// the volume's life.
struct Geometry {
  uint64_t blocks = 0;
  uint64_t freemap_blocks = 0;

  static Geometry of(const structs::SuperBlock& sb) noexcept {
    return {sb.blocks, sb.freemap_blocks};
  }
  // The first block after the super block, the root inode and the free map.
  uint64_t first_data_block() const noexcept { return FREE_MAP_START + freemap_blocks; }
  // Blocks from here on are beyond the volume or beyond what its free map
  // describes, so they can be told neither used nor free.
  uint64_t end_block() const noexcept {
    const uint64_t described = freemap_blocks * BITS_PER_BLOCK;
    return blocks < described ? blocks : described;
  }
  // Blocks that may hold inodes and content (0 for a volume too small for
  // its own system blocks).
  uint64_t data_capacity() const noexcept {
    return blocks > first_data_block() ? blocks - first_data_block() : 0;
  }
  // Block 0 and the free-map blocks; the root's block 1 is an inode's.
  bool is_system_block(uint64_t block) const noexcept {
    return block == 0 || (block >= FREE_MAP_START && block < first_data_block());
  }
};

}  // namespace ostrel_fs_sfs::format
