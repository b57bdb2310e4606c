#pragma once
// The one enumeration of an inode's block map. It visits, in this order, the
// direct content blocks, the indirect block and the content blocks it names,
// the double-indirect block, and each second-level block with the content
// blocks it names; only the slots `blocks` puts in use (at most the
// 1,049,612 a map can address). How a block is judged, claimed or read is the
// visitor's: the walk itself touches no device.

#include <cstdint>
#include <span>

#include "ostrel-fs-sfs/src/format/records.hpp"

namespace ostrel_fs_sfs::format {

enum class MapRole : uint8_t { Content, Indirect, DoubleIndirect, SecondLevel };

// One block the map names.
struct MapBlock {
  MapRole role = MapRole::Content;
  // Content: the content block index; SecondLevel: its entry of the
  // double-indirect block; 0 otherwise.
  uint64_t slot = 0;
  uint32_t block = 0;
  // For an index block: how many of its entries the map uses (read_entries
  // is asked for these); 0 for a content block. An index block the count
  // reaches exactly (12 blocks: the indirect block; 1036: a second-level
  // block) uses none.
  uint64_t entries = 0;
};

// What the walk does next: Go on (into an index block's entries), Skip what
// this block names, or Stop the whole walk.
enum class MapStep : uint8_t { Go, Skip, Stop };

class MapVisitor {
 public:
  // Every block of the map, in walk order. For an index block, Go makes the
  // walk read its entries next.
  virtual MapStep visit(const MapBlock& block) = 0;
  // Fills `out` with the first out.size() entries of index block `of`; Skip
  // when they cannot be read (nothing below it is visited), Stop to end.
  virtual MapStep read_entries(const MapBlock& of, std::span<uint32_t> out) = 0;

 protected:
  ~MapVisitor() = default;
};

// Walks the map of `record`; false when a visitor call stopped it.
bool walk_block_map(const structs::DiskInode& record, MapVisitor& visitor);

}  // namespace ostrel_fs_sfs::format
