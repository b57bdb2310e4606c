// The block-map walk: which index blocks it visits for a count, how many of
// their entries it says the map uses and asks for, and that Stop and Skip
// end or prune the walk where the visitor says.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/format/block_map_walk.hpp"

namespace {

using ostrel_fs_sfs::format::MapBlock;
using ostrel_fs_sfs::format::MapRole;
using ostrel_fs_sfs::format::MapStep;
using ostrel_fs_sfs::structs::DiskInode;

// Index blocks are numbered 100 + what they are; every entry an index block
// is asked for names a block, so the walk can go everywhere.
class Recorder final : public ostrel_fs_sfs::format::MapVisitor {
 public:
  MapStep visit(const MapBlock& block) override {
    if (block.role == MapRole::Content) {
      ++content;
      return stop_at_content == content ? MapStep::Stop : MapStep::Go;
    }
    index.push_back(fmt::format("{}{}:{}", name(block.role), block.slot, block.entries));
    return skip_index ? MapStep::Skip : MapStep::Go;
  }
  MapStep read_entries(const MapBlock& of, std::span<uint32_t> out) override {
    EXPECT_EQ(out.size(), of.entries) << name(of.role) << of.slot;
    for (uint32_t& entry : out) entry = 7;
    return MapStep::Go;
  }
  static const char* name(MapRole role) {
    switch (role) {
      case MapRole::Indirect: return "i";
      case MapRole::DoubleIndirect: return "d";
      case MapRole::SecondLevel: return "s";
      default: return "c";
    }
  }

  uint64_t content = 0;
  uint64_t stop_at_content = 0;
  bool skip_index = false;
  std::vector<std::string> index;
};

DiskInode record_of(uint32_t blocks) {
  DiskInode record;
  record.blocks = blocks;
  for (auto& block : record.direct) block = 7;
  record.indirect = 8;
  record.db_indirect = 9;
  return record;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

TEST(BlockMapWalk, IndexBlocksAndTheEntriesTheyUse) {
  // An index block the count reaches exactly is visited and uses no entry.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, ""},
      {11, ""},
      {12, "i0:0"},
      {13, "i0:1"},
      {1035, "i0:1023"},
      {1036, "i0:1024 d0:1 s0:0"},
      {1037, "i0:1024 d0:1 s0:1"},
      {2060, "i0:1024 d0:2 s0:1024 s1:0"},
      {2100, "i0:1024 d0:2 s0:1024 s1:40"},
  };
  for (const auto& [blocks, want] : cases) {
    Recorder recorder;
    EXPECT_TRUE(ostrel_fs_sfs::format::walk_block_map(record_of(blocks), recorder));
    EXPECT_EQ(joined(recorder.index), want) << blocks << " blocks";
    EXPECT_EQ(recorder.content, blocks);
  }
}

TEST(BlockMapWalk, StopEndsTheWalkAndSkipPrunesAnIndexBlock) {
  Recorder stopping;
  stopping.stop_at_content = 20;
  EXPECT_FALSE(ostrel_fs_sfs::format::walk_block_map(record_of(2100), stopping));
  EXPECT_EQ(stopping.content, 20u);
  EXPECT_EQ(joined(stopping.index), "i0:1024");

  Recorder skipping;
  skipping.skip_index = true;
  EXPECT_TRUE(ostrel_fs_sfs::format::walk_block_map(record_of(2100), skipping));
  EXPECT_EQ(skipping.content, 12u);
  EXPECT_EQ(joined(skipping.index), "i0:1024 d0:2");
}

}  // namespace
