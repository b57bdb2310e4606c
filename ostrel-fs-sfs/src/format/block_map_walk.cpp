/*
 * Drives a MapVisitor through the block numbers held by one inode record. An index block goes
 * through walk_index, which visits it and then runs a callback that reads its entries and walks
 * what they name; walk_double nests a second such call for each second-level block. Skip is
 * absorbed at the index block it concerns, while Stop travels up through the levels and comes out
 * as false.
 */
#include "ostrel-fs-sfs/src/format/block_map_walk.hpp"

#include <algorithm>
#include <array>

#include "ostrel-fs-sfs/src/format/geometry.hpp"

namespace ostrel_fs_sfs::format {

namespace {

// Content blocks first, first + 1, ... named by the `count` entries of `of`.
MapStep walk_entries(MapVisitor& visitor, const MapBlock& of, uint64_t first, uint64_t count) {
  std::array<uint32_t, ENTRIES_PER_BLOCK> entries;
  // A count of 0 still asks the visitor, with an empty span.
  const auto listed = std::span(entries).first(count);
  if (const MapStep step = visitor.read_entries(of, listed); step != MapStep::Go) return step;
  for (uint64_t k = 0; k < count; ++k) {
    // Skip counts as Go here, since a content block names nothing below it.
    if (visitor.visit({MapRole::Content, first + k, listed[k]}) == MapStep::Stop) {
      return MapStep::Stop;
    }
  }
  return MapStep::Go;
}

// The index block `of` and what it names: true unless stopped.
template <class Below>
bool walk_index(MapVisitor& visitor, const MapBlock& of, const Below& below) {
  const MapStep step = visitor.visit(of);
  if (step == MapStep::Stop) return false;
  if (step == MapStep::Skip) return true;
  // Skip from unreadable entries counts as done, so the walk goes on with whatever follows this
  // index block.
  return below() != MapStep::Stop;
}

bool walk_double(MapVisitor& visitor, const structs::DiskInode& record, uint64_t mapped) {
  // The cap matters for a full map: 1049612 mapped blocks give a count of 1025, one more than the
  // double-indirect block has entries.
  const uint64_t levels = std::min(ENTRIES_PER_BLOCK, second_level_count(mapped));
  const MapBlock db{MapRole::DoubleIndirect, 0, record.db_indirect, levels};
  return walk_index(visitor, db, [&] {
    std::array<uint32_t, ENTRIES_PER_BLOCK> second;
    const auto listed = std::span(second).first(levels);
    if (const MapStep step = visitor.read_entries(db, listed); step != MapStep::Go) return step;
    for (uint64_t k = 0; k < levels; ++k) {
      const uint64_t first = INDIRECT_END + k * ENTRIES_PER_BLOCK;
      // Cannot underflow, because `levels` keeps `first` at or below `mapped`. With 3000 blocks
      // there are two levels: k = 0 starts at 1036 with 1024 entries, k = 1 at 2060 with 940.
      const MapBlock level2{MapRole::SecondLevel, k, listed[k],
                            std::min(ENTRIES_PER_BLOCK, mapped - first)};
      const bool go_on = walk_index(visitor, level2, [&] {
        return walk_entries(visitor, level2, first, level2.entries);
      });
      if (!go_on) return MapStep::Stop;
    }
    return MapStep::Go;
  });
}

}  // namespace

bool walk_block_map(const structs::DiskInode& record, MapVisitor& visitor) {
  const uint64_t blocks = record.blocks;
  // Capping a damaged count bounds the walk and keeps the entry counts below within one index
  // block.
  const uint64_t mapped = std::min<uint64_t>(blocks, DB_INDIRECT_END);
  for (uint64_t i = 0; i < std::min(mapped, DIRECT_COUNT); ++i) {
    if (visitor.visit({MapRole::Content, i, record.direct[i]}) == MapStep::Stop) return false;
  }
  if (blocks >= DIRECT_COUNT) {
    const MapBlock indirect{MapRole::Indirect, 0, record.indirect,
                            std::min(mapped, INDIRECT_END) - DIRECT_COUNT};
    const bool go_on = walk_index(visitor, indirect, [&] {
      return walk_entries(visitor, indirect, DIRECT_COUNT, indirect.entries);
    });
    if (!go_on) return false;
  }
  if (blocks >= INDIRECT_END) return walk_double(visitor, record, mapped);
  return true;
}

}  // namespace ostrel_fs_sfs::format
