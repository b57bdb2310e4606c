// The inode block map: lookups through the direct, indirect and
// double-indirect levels, growth and shrink with their exact allocation and
// release order, zeroing of newly exposed bytes, running out of blocks, and
// the fatal stops for a damaged map (errors of one operation where damage is
// reported).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "support/host_files.hpp"
#include "support/mem_device.hpp"
#include "support/sfs_fixture.hpp"
#include "support/sfs_peer.hpp"

namespace {

using namespace tamblet_test;
using namespace ostrel_fs_sfs::structs;
using ostrel_fs::vfs::FsError;
using ostrel_fs_sfs::INodeImpl;
using ostrel_fs_sfs::SfsTestPeer;
using ostrel_fs_sfs::SimpleFileSystem;
namespace util = ostrel_fs::util;

// ------------------------------------------------------------------ models

uint64_t blocks_for(uint64_t len) { return (len + BLOCK_SIZE - 1) / BLOCK_SIZE; }

uint64_t level2_count(uint64_t blocks) {
  return blocks < INDIRECT_END ? 0 : (blocks - INDIRECT_END) / ENTRIES_PER_BLOCK + 1;
}

uint64_t owned_count(uint64_t blocks) {
  return blocks + (blocks >= DIRECT_COUNT) + (blocks >= INDIRECT_END) + level2_count(blocks);
}

// Where an empty inode's structures land when it grows on a volume whose free
// blocks are `next`, `next` + 1, ...: indirect, double-indirect, second-level
// blocks, then the data blocks in content order.
struct Layout {
  uint64_t indirect = 0;
  uint64_t db_indirect = 0;
  std::vector<uint64_t> level2;
  std::vector<uint64_t> data;
};

Layout fresh_layout(uint64_t next, uint64_t blocks) {
  Layout layout;
  if (blocks >= DIRECT_COUNT) layout.indirect = next++;
  if (blocks >= INDIRECT_END) layout.db_indirect = next++;
  for (uint64_t k = 0; k < level2_count(blocks); ++k) layout.level2.push_back(next++);
  for (uint64_t i = 0; i < blocks; ++i) layout.data.push_back(next++);
  return layout;
}

DevCall read_entry(uint64_t block, uint64_t k) {
  return {DevOp::Read, block * BLOCK_SIZE + 4 * k, 4};
}
DevCall write_entry(uint64_t block, uint64_t k) {
  return {DevOp::Write, block * BLOCK_SIZE + 4 * k, 4};
}

// Content blocks looked up at once, and the most a zero write carries.
constexpr uint64_t MAP_WINDOW = 1024;
constexpr uint64_t ZERO_PIECE = 1 << 20;

// The first index past i whose number lives elsewhere in the map.
uint64_t piece_end(uint64_t i) {
  if (i < DIRECT_COUNT) return DIRECT_COUNT;
  if (i < INDIRECT_END) return INDIRECT_END;
  return INDIRECT_END + ((i - INDIRECT_END) / ENTRIES_PER_BLOCK + 1) * ENTRIES_PER_BLOCK;
}

// The calls that reach the map numbers of content blocks [from, to) with
// `op`: per indirect or second-level block, one run of numbers, the latter
// after reading the double-indirect entry that names it.
void add_map_runs(std::vector<DevCall>& calls, const Layout& l, DevOp op, uint64_t from,
                  uint64_t to) {
  for (uint64_t i = std::max(from, DIRECT_COUNT); i < to; i = piece_end(i)) {
    const uint64_t n = std::min(to, piece_end(i)) - i;
    if (i < INDIRECT_END) {
      calls.push_back({op, l.indirect * BLOCK_SIZE + 4 * (i - DIRECT_COUNT), 4 * n});
    } else {
      const uint64_t j = i - INDIRECT_END;
      calls.push_back(read_entry(l.db_indirect, j / ENTRIES_PER_BLOCK));
      calls.push_back({op, l.level2[j / ENTRIES_PER_BLOCK] * BLOCK_SIZE +
                               4 * (j % ENTRIES_PER_BLOCK), 4 * n});
    }
  }
}

// Every device call of an empty inode's growth to `len` on a fresh volume:
// the second-level numbers into the double-indirect block; the data blocks'
// numbers, one write per indirect or second-level block; then the zeroing:
// the map read a window at a time, and the zeros as one run (the data blocks
// are consecutive) in pieces of at most 1 MiB.
std::vector<DevCall> growth_calls(const Layout& l, uint64_t len) {
  std::vector<DevCall> calls;
  for (uint64_t k = 0; k < l.level2.size(); ++k) calls.push_back(write_entry(l.db_indirect, k));
  const uint64_t blocks = blocks_for(len);
  add_map_runs(calls, l, DevOp::Write, 0, blocks);
  for (uint64_t w = 0; w < blocks; w += MAP_WINDOW) {
    add_map_runs(calls, l, DevOp::Read, w, std::min(blocks, w + MAP_WINDOW));
  }
  for (uint64_t done = 0; done < len; done += ZERO_PIECE) {
    calls.push_back({DevOp::Write, l.data[0] * BLOCK_SIZE + done, std::min(ZERO_PIECE, len - done)});
  }
  return calls;
}

std::string describe(const DevCall& c) {
  const char* op = c.op == DevOp::Read ? "read" : c.op == DevOp::Write ? "write" : "sync";
  return std::string(op) + "(block " + std::to_string(c.offset / BLOCK_SIZE) + " +" +
         std::to_string(c.offset % BLOCK_SIZE) + ", " + std::to_string(c.length) + ")";
}

void expect_calls(const std::vector<DevCall>& got, const std::vector<DevCall>& want) {
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    const auto& g = got[i];
    const auto& w = want[i];
    if (g.op != w.op || g.offset != w.offset || g.length != w.length) {
      ADD_FAILURE() << "call " << i << ": got " << describe(g) << ", want " << describe(w);
      return;
    }
  }
}

// The block numbers in "free block 0x.." trace records, in order.
std::vector<uint64_t> freed_blocks(const CapturedLog& log) {
  std::vector<uint64_t> freed;
  for (const auto& m : log.messages("ostrel_fs_sfs")) {
    if (m.rfind("free block 0x", 0) == 0) freed.push_back(std::stoull(m.substr(13), nullptr, 16));
  }
  return freed;
}

// Checks the ownership invariants of `inode` against the volume and returns
// the blocks it owns.
std::set<uint64_t> check_ownership(SimpleFileSystem& fs, const MemDevice& device,
                                   INodeImpl& inode) {
  const DiskInode r = record_of(inode);
  const uint64_t b = r.blocks;
  EXPECT_EQ(b, blocks_for(r.size)) << "size " << r.size;
  std::set<uint64_t> owned;
  auto own = [&](uint64_t block, const std::string& what) {
    EXPECT_NE(block, 0U) << what;
    if (block == 0) return;
    EXPECT_FALSE(is_free(fs, block)) << what << " is block " << block << ", marked free";
    EXPECT_TRUE(owned.insert(block).second) << what << " is block " << block << ", owned twice";
  };
  for (uint64_t i = 0; i < b; ++i) {
    const auto d = SfsTestPeer::get_disk_block_id(inode, i);
    if (!d) {
      ADD_FAILURE() << "content block " << i << " has no block";
      continue;
    }
    own(*d, "content block " + std::to_string(i));
  }
  EXPECT_EQ(r.indirect != 0, b >= DIRECT_COUNT) << "indirect " << r.indirect << ", blocks " << b;
  EXPECT_EQ(r.db_indirect != 0, b >= INDIRECT_END) << "db_indirect " << r.db_indirect;
  if (b >= DIRECT_COUNT) own(r.indirect, "indirect");
  if (b >= INDIRECT_END) {
    own(r.db_indirect, "db_indirect");
    for (uint64_t k = 0; k < level2_count(b); ++k) {
      own(stored_entry(device, r.db_indirect, k), "second-level block " + std::to_string(k));
    }
  }
  EXPECT_EQ(owned.size(), owned_count(b));
  EXPECT_EQ(owned.count(inode.id), 0U);
  return owned;
}

// ------------------------------------------------------------------ fixture

// A fresh 512 MiB volume with one empty file inode (block 7, linked once so
// its end keeps its blocks); its content blocks come from block 8 on.
class BlockMapTest : public FatalFreeTest {
 protected:
  static constexpr uint64_t FIRST_FREE = 8;

  void SetUp() override {
    FatalFreeTest::SetUp();
    vol = create_volume(TOOL_CAPACITY);
    file = new_linked_file(*vol.fs);
    ASSERT_EQ(file->id, 7U);
    base_free = unused_blocks(*vol.fs);
    vol.device->clear_calls();
  }
  void TearDown() override {
    file.reset();
    vol = {};
    FatalFreeTest::TearDown();
  }

  static std::shared_ptr<INodeImpl> new_linked_file(SimpleFileSystem& fs) {
    auto made = SfsTestPeer::new_inode_file(fs);
    if (!made) throw std::runtime_error("no inode");
    SfsTestPeer::disk_inode(*(*made)).write()->get_mut().nlinks = 1;
    return *made;
  }

  void resize_ok(uint64_t len) {
    const auto resized = SfsTestPeer::_resize(*file, len);
    ASSERT_TRUE(resized.has_value()) << "resize to " << len << ": " << resized.error();
  }

  void check_accounting() {
    const auto owned = check_ownership(*vol.fs, *vol.device, *file);
    EXPECT_EQ(unused_blocks(*vol.fs), base_free - owned.size());
    EXPECT_EQ(free_bit_count(*vol.fs), unused_blocks(*vol.fs));
  }

  void fill_block(uint64_t block, uint8_t value) {
    vol.device->poke(block * BLOCK_SIZE, std::vector<uint8_t>(BLOCK_SIZE, value));
  }

  SfsVolume vol;
  std::shared_ptr<INodeImpl> file;
  uint64_t base_free = 0;
};

// ------------------------------------------------------------------ growth

class GrowthTest : public BlockMapTest, public testing::WithParamInterface<uint64_t> {};

TEST_P(GrowthTest, EmptyInodeGrowsWithTheExactBlocksAndDeviceCalls) {
  const uint64_t len = GetParam();
  const uint64_t blocks = blocks_for(len);
  const Layout want = fresh_layout(FIRST_FREE, blocks);
  resize_ok(len);
  expect_calls(vol.device->calls(), growth_calls(want, len));

  const DiskInode r = record_of(*file);
  EXPECT_EQ(r.size, len);
  EXPECT_EQ(r.blocks, blocks);
  EXPECT_EQ(r.indirect, want.indirect);
  EXPECT_EQ(r.db_indirect, want.db_indirect);
  for (uint64_t i = 0; i < std::min(blocks, DIRECT_COUNT); ++i) EXPECT_EQ(r.direct[i], want.data[i]);
  for (uint64_t k = 0; k < want.level2.size(); ++k) {
    EXPECT_EQ(stored_entry(*vol.device, want.db_indirect, k), want.level2[k]) << "entry " << k;
  }
  for (uint64_t i = 0; i < blocks; ++i) {
    ASSERT_EQ(SfsTestPeer::get_disk_block_id(*file, i), want.data[i]) << "content block " << i;
  }
  EXPECT_EQ(unused_blocks(*vol.fs), base_free - owned_count(blocks));
  check_accounting();
  EXPECT_TRUE(SfsTestPeer::disk_inode(*file).read()->is_dirty());
}

// 0, 1 byte, one and two blocks, 11/12/13 blocks, 1035/1036/1037 blocks, and
// 2060/2061 blocks (a second second-level block, the last with no entry in use).
INSTANTIATE_TEST_SUITE_P(Sizes, GrowthTest,
                         testing::Values(0, 1, 4095, 4096, 4097, 11 * 4096, 49151, 49152, 49153,
                                         1035 * 4096, 4243456, 4243457, 2060 * 4096,
                                         2060 * 4096 + 1));

TEST_F(BlockMapTest, TwelveBlocksTakeTheIndirectBlockFirstAndWriteNoEntry) {
  resize_ok(49152);
  const DiskInode r = record_of(*file);
  EXPECT_EQ(r.indirect, 8U);
  for (uint64_t i = 0; i < 12; ++i) EXPECT_EQ(r.direct[i], 9 + i);
  for (const auto& c : vol.device->calls()) {
    EXPECT_NE(c.offset / BLOCK_SIZE, 8U) << "the indirect block was touched: " << describe(c);
  }
  EXPECT_EQ(unused_blocks(*vol.fs), base_free - 13);
}

TEST_F(BlockMapTest, ThirteenBlocksWriteExactlyEntryZero) {
  resize_ok(49153);
  std::vector<DevCall> entry_writes;
  for (const auto& c : vol.device->calls()) {
    if (c.op == DevOp::Write && c.length == 4) entry_writes.push_back(c);
  }
  expect_calls(entry_writes, {write_entry(8, 0)});
  EXPECT_EQ(stored_entry(*vol.device, 8, 0), 21U);
}

TEST_F(BlockMapTest, A1036BlockGrowthLeavesSecondLevelBlockZeroUnused) {
  resize_ok(4243456);
  const DiskInode r = record_of(*file);
  EXPECT_EQ(r.indirect, 8U);
  EXPECT_EQ(r.db_indirect, 9U);
  EXPECT_EQ(stored_entry(*vol.device, 9, 0), 10U);
  const auto calls = vol.device->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(describe(calls.front()), describe(write_entry(9, 0)));
  for (const auto& c : calls) {
    EXPECT_NE(c.offset / BLOCK_SIZE, 10U) << "second-level block 0 was touched: " << describe(c);
  }
  EXPECT_EQ(SfsTestPeer::get_disk_block_id(*file, 1035), 1046U);
  EXPECT_EQ(unused_blocks(*vol.fs), base_free - 1039);
}

TEST_F(BlockMapTest, GrowingInStepsMapsLikeOneGrowth) {
  // Each step crosses one threshold; the blocks come lowest first in the
  // order the steps need them.
  for (const uint64_t len : {1u, 4096u * 11, 4096u * 12, 4096u * 13, 4096u * 1036, 4096u * 1037}) {
    resize_ok(len);
    check_accounting();
  }
  const DiskInode r = record_of(*file);
  EXPECT_EQ(r.direct[0], 8U);
  EXPECT_EQ(r.direct[10], 18U);
  EXPECT_EQ(r.indirect, 19U);
  EXPECT_EQ(r.direct[11], 20U);
  EXPECT_EQ(SfsTestPeer::get_disk_block_id(*file, 12), 21U);
  EXPECT_EQ(r.db_indirect, 22U);
  EXPECT_EQ(stored_entry(*vol.device, 22, 0), 23U);
  EXPECT_EQ(SfsTestPeer::get_disk_block_id(*file, 13), 24U);
  EXPECT_EQ(SfsTestPeer::get_disk_block_id(*file, 1035), 1046U);
  EXPECT_EQ(SfsTestPeer::get_disk_block_id(*file, 1036), 1047U);
  EXPECT_EQ(stored_entry(*vol.device, 23, 0), 1047U);
}

// ------------------------------------------------------------------ shrink

struct ShrinkCase {
  uint64_t from_blocks;
  uint64_t to_blocks;
};

// The blocks a shrink frees, in order: data blocks by content index, the
// indirect block, the second-level blocks no longer needed, the
// double-indirect block.
std::vector<uint64_t> shrink_frees(const Layout& l, uint64_t from, uint64_t to) {
  std::vector<uint64_t> freed(l.data.begin() + static_cast<ptrdiff_t>(to),
                              l.data.begin() + static_cast<ptrdiff_t>(from));
  if (to < DIRECT_COUNT && from >= DIRECT_COUNT) freed.push_back(l.indirect);
  for (uint64_t k = level2_count(to); k < level2_count(from); ++k) freed.push_back(l.level2[k]);
  if (to < INDIRECT_END && from >= INDIRECT_END) freed.push_back(l.db_indirect);
  return freed;
}

class ShrinkTest : public BlockMapTest, public testing::WithParamInterface<ShrinkCase> {};

TEST_P(ShrinkTest, FreesInOrderWritesNothingAndKeepsTheInvariants) {
  const auto [from, to] = GetParam();
  resize_ok(from * BLOCK_SIZE);
  const Layout l = fresh_layout(FIRST_FREE, from);
  vol.device->clear_calls();
  {
    CapturedLog log;
    resize_ok(to * BLOCK_SIZE - (to > 0 ? 100 : 0));
    EXPECT_EQ(freed_blocks(log), shrink_frees(l, from, to));
  }
  EXPECT_EQ(vol.device->count(DevOp::Write), 0U) << "a shrink writes no entry and no byte";
  const DiskInode r = record_of(*file);
  EXPECT_EQ(r.blocks, to);
  EXPECT_EQ(r.size, to * BLOCK_SIZE - (to > 0 ? 100 : 0));
  EXPECT_EQ(r.indirect, to >= DIRECT_COUNT ? l.indirect : 0);
  EXPECT_EQ(r.db_indirect, to >= INDIRECT_END ? l.db_indirect : 0);
  // Slots past the mapped range keep their numbers.
  for (uint64_t i = to; i < std::min(from, DIRECT_COUNT); ++i) EXPECT_EQ(r.direct[i], l.data[i]);
  check_accounting();
}

INSTANTIATE_TEST_SUITE_P(Cases, ShrinkTest,
                         testing::Values(ShrinkCase{1036, 1035}, ShrinkCase{13, 12},
                                         ShrinkCase{12, 11}, ShrinkCase{1, 0}, ShrinkCase{12, 0},
                                         ShrinkCase{1037, 1036}, ShrinkCase{1037, 12},
                                         ShrinkCase{2061, 1037}, ShrinkCase{2061, 2060},
                                         ShrinkCase{2061, 0}));

TEST(BlockMapShrink, FreesTheNamedBlocks) {
  struct Case {
    uint64_t from, to;
    std::vector<uint64_t> freed;
    uint32_t indirect_after;
  };
  // On a fresh volume with the file in block 7: 1036 blocks are indirect 8,
  // db_indirect 9, second-level 10, data 11..1046; 13 blocks are indirect 8,
  // data 9..21.
  const std::vector<Case> cases = {
      {1036, 1035, {1046, 10, 9}, 8}, {13, 12, {21}, 8}, {12, 11, {20, 8}, 0}};
  for (const auto& c : cases) {
    auto vol = create_volume(TOOL_CAPACITY);
    auto made = SfsTestPeer::new_inode_file(*vol.fs);
    ASSERT_TRUE(made.has_value());
    auto& file = **made;
    ASSERT_TRUE(SfsTestPeer::_resize(file, c.from * BLOCK_SIZE).has_value());
    CapturedLog log;
    ASSERT_TRUE(SfsTestPeer::_resize(file, c.to * BLOCK_SIZE).has_value());
    EXPECT_EQ(freed_blocks(log), c.freed) << c.from << " -> " << c.to;
    EXPECT_EQ(record_of(file).indirect, c.indirect_after) << c.from << " -> " << c.to;
    EXPECT_EQ(record_of(file).db_indirect, 0U);
  }
}

TEST_F(BlockMapTest, RegrowthAfterAShrinkTakesTheLowestFreedBlocks) {
  resize_ok(1036 * BLOCK_SIZE);
  resize_ok(1035 * BLOCK_SIZE);
  resize_ok(1036 * BLOCK_SIZE);
  const DiskInode r = record_of(*file);
  EXPECT_EQ(r.indirect, 8U);
  EXPECT_EQ(r.db_indirect, 9U);
  EXPECT_EQ(stored_entry(*vol.device, 9, 0), 10U);
  EXPECT_EQ(SfsTestPeer::get_disk_block_id(*file, 1035), 1046U);
  check_accounting();
  resize_ok(0);
  EXPECT_EQ(unused_blocks(*vol.fs), base_free);
  const auto free = free_blocks(*vol.fs);
  EXPECT_EQ(free.front(), 8U);
}

// ------------------------------------------------------------------ zeroing

TEST_F(BlockMapTest, LengtheningInsideTheLastBlockZeroesOnlyTheNewBytes) {
  resize_ok(10);
  const uint64_t block = record_of(*file).direct[0];
  fill_block(block, 0xAB);
  const uint32_t free_before = unused_blocks(*vol.fs);
  vol.device->clear_calls();

  resize_ok(100);
  expect_calls(vol.device->calls(), {{DevOp::Write, block * BLOCK_SIZE + 10, 90}});
  const auto bytes = vol.device->bytes(block * BLOCK_SIZE, BLOCK_SIZE);
  for (uint64_t i = 0; i < BLOCK_SIZE; ++i) {
    ASSERT_EQ(bytes[i], (i >= 10 && i < 100) ? 0 : 0xAB) << "offset " << i;
  }
  EXPECT_EQ(record_of(*file).size, 100U);
  EXPECT_EQ(record_of(*file).blocks, 1U);
  EXPECT_EQ(unused_blocks(*vol.fs), free_before);

  // Shortening changes only the size; lengthening again clears what lies
  // beyond the old size, whatever it holds by then.
  fill_block(block, 0xCD);
  vol.device->clear_calls();
  resize_ok(10);
  EXPECT_TRUE(vol.device->calls().empty());
  EXPECT_EQ(record_of(*file).size, 10U);
  resize_ok(50);
  expect_calls(vol.device->calls(), {{DevOp::Write, block * BLOCK_SIZE + 10, 40}});
  const auto again = vol.device->bytes(block * BLOCK_SIZE, 60);
  for (uint64_t i = 0; i < 60; ++i) ASSERT_EQ(again[i], (i >= 10 && i < 50) ? 0 : 0xCD) << i;
}

TEST_F(BlockMapTest, GrowthFrom5000To9000ZeroesExactlyTheNewContentBytes) {
  resize_ok(5000);
  const DiskInode r = record_of(*file);
  ASSERT_EQ(r.direct[0], 8U);
  ASSERT_EQ(r.direct[1], 9U);
  // Block 10 is the next free block, so it becomes content block 2.
  for (uint64_t b : {8, 9, 10}) fill_block(b, 0x5A);
  vol.device->clear_calls();

  resize_ok(9000);
  ASSERT_EQ(SfsTestPeer::get_disk_block_id(*file, 2), 10U);
  // Content blocks 1 and 2 lie on consecutive disk blocks: one zero write.
  expect_calls(vol.device->calls(), {{DevOp::Write, 9 * BLOCK_SIZE + 904, 3192 + 808}});
  const auto b0 = vol.device->bytes(8 * BLOCK_SIZE, BLOCK_SIZE);
  const auto b1 = vol.device->bytes(9 * BLOCK_SIZE, BLOCK_SIZE);
  const auto b2 = vol.device->bytes(10 * BLOCK_SIZE, BLOCK_SIZE);
  for (uint64_t i = 0; i < BLOCK_SIZE; ++i) {
    ASSERT_EQ(b0[i], 0x5A) << "block 0 offset " << i;
    ASSERT_EQ(b1[i], i >= 904 ? 0 : 0x5A) << "block 1 offset " << i;
    ASSERT_EQ(b2[i], i < 808 ? 0 : 0x5A) << "block 2 offset " << i;
  }
}

TEST_F(BlockMapTest, ZeroingSplitsWhereTheDiskBlocksAreNotConsecutive) {
  resize_ok(5000);
  // Block 10 goes elsewhere, so content block 2 lands on block 11.
  const auto taken = SfsTestPeer::alloc_block(*vol.fs);
  ASSERT_EQ(taken, 10U);
  for (uint64_t b : {9, 11}) fill_block(b, 0x5A);
  vol.device->clear_calls();

  resize_ok(9000);
  ASSERT_EQ(SfsTestPeer::get_disk_block_id(*file, 2), 11U);
  expect_calls(vol.device->calls(), {{DevOp::Write, 9 * BLOCK_SIZE + 904, 3192},
                                     {DevOp::Write, 11 * BLOCK_SIZE, 808}});
  const auto b2 = vol.device->bytes(11 * BLOCK_SIZE, BLOCK_SIZE);
  for (uint64_t i = 0; i < BLOCK_SIZE; ++i) ASSERT_EQ(b2[i], i < 808 ? 0 : 0x5A) << i;
  SfsTestPeer::free_block(*vol.fs, 10);
}

// ------------------------------------------------------------------ parameters

TEST_F(BlockMapTest, TooLongIsInvalidParamAndChangesNothing) {
  resize_ok(5000);
  ASSERT_TRUE(file->sync_all().has_value());
  const DiskInode before = record_of(*file);
  const auto free_before = free_blocks(*vol.fs);
  vol.device->clear_calls();
  for (const uint64_t len : {uint64_t{4294967296}, uint64_t{4294967296} + 4096, UINT64_MAX,
                             UINT64_MAX - 4094}) {
    const auto resized = SfsTestPeer::_resize(*file, len);
    ASSERT_FALSE(resized.has_value()) << len;
    EXPECT_EQ(resized.error(), FsError::InvalidParam);
  }
  EXPECT_EQ(record_of(*file), before);
  EXPECT_FALSE(SfsTestPeer::disk_inode(*file).read()->is_dirty());
  EXPECT_EQ(free_blocks(*vol.fs), free_before);
  EXPECT_TRUE(vol.device->calls().empty());
}

TEST_F(BlockMapTest, IndicesAtOrPastBlocksAreInvalidParam) {
  uint64_t grown = 0;
  for (const uint64_t blocks : {0u, 1u, 12u, 13u, 1036u, 1037u}) {
    resize_ok(blocks * BLOCK_SIZE);
    grown = blocks;
    for (const uint64_t i : {grown, grown + 1, uint64_t{DB_INDIRECT_END}, UINT64_MAX}) {
      const auto got = SfsTestPeer::get_disk_block_id(*file, i);
      ASSERT_FALSE(got.has_value()) << blocks << " blocks, index " << i;
      EXPECT_EQ(got.error(), FsError::InvalidParam);
      const auto set = SfsTestPeer::set_disk_block_id(*file, i, 5);
      ASSERT_FALSE(set.has_value()) << blocks << " blocks, index " << i;
      EXPECT_EQ(set.error(), FsError::InvalidParam);
    }
    if (blocks > 0) {
      EXPECT_TRUE(SfsTestPeer::get_disk_block_id(*file, blocks - 1).has_value());
    }
  }
  check_accounting();
}

TEST_F(BlockMapTest, SetDiskBlockIdStoresAtEachLevel) {
  resize_ok(1037 * BLOCK_SIZE);
  vol.device->clear_calls();
  ASSERT_TRUE(SfsTestPeer::set_disk_block_id(*file, 3, 50000).has_value());
  EXPECT_TRUE(vol.device->calls().empty()) << "a direct slot lives in the record";
  EXPECT_EQ(record_of(*file).direct[3], 50000U);
  ASSERT_TRUE(SfsTestPeer::set_disk_block_id(*file, 12, 50001).has_value());
  ASSERT_TRUE(SfsTestPeer::set_disk_block_id(*file, 1036, 50002).has_value());
  expect_calls(vol.device->calls(),
               {write_entry(8, 0), read_entry(9, 0), write_entry(10, 0)});
  EXPECT_EQ(SfsTestPeer::get_disk_block_id(*file, 12), 50001U);
  EXPECT_EQ(SfsTestPeer::get_disk_block_id(*file, 1036), 50002U);
}

// ------------------------------------------------------------------ damaged maps

std::string fatal_of(const std::function<void()>& work) { return fatal_message_of(work); }

// What `work` reports as damage when run as a served volume runs it, inside
// a report scope.
std::string damage_of(const std::function<void()>& work) {
  try {
    const util::ReportDamage scope;
    work();
  } catch (const util::DamageError& damage) {
    return damage.what();
  }
  return "(no damage reported)";
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// A map damaged after the growth to `blocks` blocks: the operation that meets
// the damage stops with the fatal error of the check it breaks, and releases
// the inode's lock on the way out. Inside a `util::ReportDamage` scope (how a
// mounted volume is served) the same check throws `util::DamageError` with
// the same message instead, and nothing is left pending.
struct DamagedMapCase {
  const char* name;
  uint64_t blocks;
  std::function<void(SfsVolume&, INodeImpl&)> damage;
  std::function<void(INodeImpl&)> operation;
  const char* message_start;
  // Undoes the damage where the volume's end would trip over it.
  std::function<void(INodeImpl&)> repair = [](INodeImpl&) {};
};

class DamagedMapTest : public BlockMapTest, public testing::WithParamInterface<DamagedMapCase> {};

TEST_P(DamagedMapTest, TheOperationMeetingTheDamageIsFatal) {
  const DamagedMapCase& c = GetParam();
  resize_ok(c.blocks * BLOCK_SIZE);
  c.damage(vol, *file);
  const auto message = fatal_of([&] { c.operation(*file); });
  EXPECT_TRUE(starts_with(message, c.message_start)) << message;
  EXPECT_TRUE(SfsTestPeer::get_disk_block_id(*file, 1035).has_value());
  EXPECT_TRUE(SfsTestPeer::set_disk_block_id(*file, 0, record_of(*file).direct[0]).has_value());
  c.repair(*file);
}

TEST_P(DamagedMapTest, InsideAReportScopeTheDamageFailsOnlyThatOperation) {
  const DamagedMapCase& c = GetParam();
  resize_ok(c.blocks * BLOCK_SIZE);
  c.damage(vol, *file);
  const std::string reported = damage_of([&] { c.operation(*file); });
  EXPECT_TRUE(starts_with(reported, c.message_start)) << reported;
  EXPECT_FALSE(util::fatal_pending());
  EXPECT_TRUE(SfsTestPeer::get_disk_block_id(*file, 1035).has_value());
  EXPECT_TRUE(SfsTestPeer::set_disk_block_id(*file, 0, record_of(*file).direct[0]).has_value());
  c.repair(*file);
}

void zero_double_indirect_entry(SfsVolume& vol, INodeImpl&) {
  vol.device->poke(9 * BLOCK_SIZE, encode_block_id(0));
}
// Every read of block `block` fails, as past the end of a short image file.
std::function<void(SfsVolume&, INodeImpl&)> unreadable(uint64_t block) {
  return [block](SfsVolume& vol, INodeImpl&) {
    vol.device->fail_when([block](const DevCall& call) {
      return call.op == DevOp::Read && call.offset / BLOCK_SIZE == block;
    });
  };
}
void readable_again(INodeImpl& file) {
  // The device of the file's volume is the test's MemDevice.
  static_cast<MemDevice&>(SfsTestPeer::device_ref(*file.volume())).clear_faults();
}
void look_up_1036(INodeImpl& file) {
  SfsTestPeer::get_disk_block_id(file, 1036).ignore_error("the call stops with a fatal error");
}
void shrink_to_1035(INodeImpl& file) {
  SfsTestPeer::_resize(file, 1035 * BLOCK_SIZE).ignore_error("the call stops with a fatal error");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedMapTest,
    testing::Values(
        DamagedMapCase{"ZeroDoubleIndirectEntryInLookup", 1037, zero_double_indirect_entry,
                       look_up_1036, "assertion failed: indirect_block_id > 0"},
        DamagedMapCase{"ZeroDoubleIndirectEntryInStore", 1037, zero_double_indirect_entry,
                       [](INodeImpl& file) {
                         SfsTestPeer::set_disk_block_id(file, 1036, 5)
                             .ignore_error("the call stops with a fatal error");
                       },
                       "assertion failed: indirect_block_id > 0"},
        DamagedMapCase{"ZeroSecondLevelEntryInLookup", 1037,
                       [](SfsVolume& vol, INodeImpl&) {
                         vol.device->poke(10 * BLOCK_SIZE, encode_block_id(0));
                       },
                       look_up_1036, "assertion failed: disk_block_id > 0"},
        DamagedMapCase{"ZeroSecondLevelNumberInShrink", 1036, zero_double_indirect_entry,
                       shrink_to_1035, "assertion failed: indirect > 0"},
        DamagedMapCase{"UnreadableSecondLevelBlockInLookup", 1037, unreadable(10), look_up_1036,
                       "cannot read block 10 offset 0 from device", readable_again},
        DamagedMapCase{"UnreadableDoubleIndirectBlockInShrink", 1036, unreadable(9),
                       shrink_to_1035, "cannot read block 9 offset 0 from device",
                       readable_again},
        // The record loses its double-indirect block. The shrink reads the
        // second-level numbers from block 0 then, so entry 0 there names a
        // block in use (the old second-level block) to reach the check.
        DamagedMapCase{"MissingDoubleIndirectBlockInShrink", 1036,
                       [](SfsVolume& vol, INodeImpl& file) {
                         SfsTestPeer::disk_inode(file).write()->get_mut().db_indirect = 0;
                         vol.device->poke(0, encode_block_id(10));
                       },
                       shrink_to_1035, "assertion failed: disk_inode.db_indirect > 0"},
        DamagedMapCase{"BlockCountBeyondTheDoubleIndirectRange", 1037,
                       [](SfsVolume&, INodeImpl& file) {
                         SfsTestPeer::disk_inode(file).write()->get_mut().blocks =
                             DB_INDIRECT_END + 1;
                       },
                       [](INodeImpl& file) {
                         SfsTestPeer::get_disk_block_id(file, DB_INDIRECT_END)
                             .ignore_error("the call stops with a fatal error");
                       },
                       "not implemented: triple indirect blocks is not supported",
                       [](INodeImpl& file) {
                         SfsTestPeer::disk_inode(file).write()->get_mut().blocks = 1037;
                       }}),
    [](const testing::TestParamInfo<DamagedMapCase>& info) { return info.param.name; });

// A growth that meets a damaged double-indirect block after it has taken its
// data blocks: where damage is reported the volume goes on being used, so the
// growth gives back every block it took and leaves the map as it was.
class DamagedGrowthTest : public BlockMapTest,
                          public testing::WithParamInterface<DamagedMapCase> {};

TEST_P(DamagedGrowthTest, IsUndoneBeforeTheDamageIsReported) {
  const DamagedMapCase& c = GetParam();
  resize_ok(c.blocks * BLOCK_SIZE);
  const uint32_t free_before = unused_blocks(*vol.fs);
  c.damage(vol, *file);
  const std::string reported = damage_of([&] { c.operation(*file); });
  EXPECT_TRUE(starts_with(reported, c.message_start)) << reported;
  EXPECT_EQ(record_of(*file).blocks, c.blocks);
  EXPECT_EQ(unused_blocks(*vol.fs), free_before);
  EXPECT_EQ(free_bit_count(*vol.fs), free_before);
  c.repair(*file);
}

void grow_to_1038(INodeImpl& file) {
  SfsTestPeer::_resize(file, 1038 * BLOCK_SIZE).ignore_error("the growth meets damage");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedGrowthTest,
    testing::Values(DamagedMapCase{"ZeroDoubleIndirectEntry", 1037, zero_double_indirect_entry,
                                   grow_to_1038, "assertion failed: indirect_block_id > 0"},
                    DamagedMapCase{"UnreadableDoubleIndirectBlock", 1037, unreadable(9),
                                   grow_to_1038, "cannot read block 9 offset 0 from device",
                                   readable_again}),
    [](const testing::TestParamInfo<DamagedMapCase>& info) { return info.param.name; });

// ------------------------------------------------------------------ out of blocks

// A small volume with one linked file inode; `keep_free` blocks are left free
// before the growth that is to fail.
struct SmallVolume {
  SfsVolume vol;
  std::shared_ptr<INodeImpl> file;
};

SmallVolume small_volume(uint64_t blocks) {
  SmallVolume small{create_volume(blocks * BLOCK_SIZE), nullptr};
  auto made = SfsTestPeer::new_inode_file(*small.vol.fs);
  if (!made) throw std::runtime_error("no inode");
  SfsTestPeer::disk_inode(*(*made)).write()->get_mut().nlinks = 1;
  small.file = *made;
  return small;
}

struct OutOfSpaceCase {
  const char* name;
  uint64_t volume_blocks;
  uint64_t start_len;  // the inode's content before the failing growth
  uint64_t spare;      // blocks left free before the growth (others taken)
  uint64_t target_len;
};

class OutOfSpaceTest : public FatalFreeTest,
                       public testing::WithParamInterface<OutOfSpaceCase> {};

TEST_P(OutOfSpaceTest, FailedGrowthGivesEverythingBack) {
  const auto& c = GetParam();
  auto small = small_volume(c.volume_blocks);
  auto& fs = *small.vol.fs;
  ASSERT_TRUE(SfsTestPeer::_resize(*small.file, c.start_len).has_value());
  ASSERT_GE(unused_blocks(fs), c.spare);
  std::vector<uint64_t> taken;
  while (unused_blocks(fs) > c.spare) taken.push_back(*SfsTestPeer::alloc_block(fs));
  ASSERT_LT(c.spare, owned_count(blocks_for(c.target_len)) -
                         owned_count(blocks_for(c.start_len)));
  const DiskInode before = record_of(*small.file);
  const auto free_before = free_blocks(fs);

  const auto grown = SfsTestPeer::_resize(*small.file, c.target_len);
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error(), FsError::NoDeviceSpace);
  EXPECT_EQ(record_of(*small.file), before);
  EXPECT_EQ(free_blocks(fs), free_before);
  EXPECT_EQ(unused_blocks(fs), c.spare);
  EXPECT_EQ(free_bit_count(fs), c.spare);

  // The inode still works, and the blocks given back are taken again.
  for (uint64_t i = 0; i < before.blocks; ++i)
    EXPECT_TRUE(SfsTestPeer::get_disk_block_id(*small.file, i));
  for (const auto b : taken) SfsTestPeer::free_block(fs, b);
  ASSERT_TRUE(SfsTestPeer::_resize(*small.file, c.target_len).has_value())
      << "the volume has room now";
  const auto owned = check_ownership(fs, *small.vol.device, *small.file);
  EXPECT_EQ(owned.size(), owned_count(blocks_for(c.target_len)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutOfSpaceTest,
    testing::Values(
        OutOfSpaceCase{"NoBlockAtAll", 64, 0, 0, 1},
        OutOfSpaceCase{"InDirectRange", 64, 3 * 4096, 5, 10 * 4096},
        OutOfSpaceCase{"IndirectBlockItself", 64, 5 * 4096, 0, 13 * 4096},
        OutOfSpaceCase{"AfterTheIndirectBlock", 64, 5 * 4096, 4, 13 * 4096},
        OutOfSpaceCase{"DoubleIndirectBlock", 1200, 0, 1, 1037 * 4096},
        OutOfSpaceCase{"SecondLevelBlock", 1200, 0, 2, 1037 * 4096},
        OutOfSpaceCase{"SecondOfTwoSecondLevelBlocks", 2200, 1036 * 4096, 0, 2060 * 4096},
        OutOfSpaceCase{"DataInIndirectRange", 1200, 0, 500, 1037 * 4096},
        OutOfSpaceCase{"DataInDoubleIndirectRange", 1200, 1000 * 4096, 52, 1100 * 4096},
        OutOfSpaceCase{"DataAcrossTwoSecondLevelBlocks", 2300, 1030 * 4096, 1070,
                       2100 * 4096}),
    [](const testing::TestParamInfo<OutOfSpaceCase>& info) { return info.param.name; });

// ------------------------------------------------------------------ largest content

uint32_t host_entry(ostrel_fs::dev::Device& device, uint64_t block, uint64_t k) {
  std::array<uint8_t, BLOCK_ID_SIZE> bytes{};
  EXPECT_EQ(device.read_at(block * BLOCK_SIZE + 4 * k, bytes), BLOCK_ID_SIZE);
  return decode_block_id(bytes);
}

// The largest content, 4294967295 bytes, on a volume with exactly the room it
// needs: 1048576 data blocks, the indirect and double-indirect blocks and 1023
// second-level blocks. The growth writes 4 GiB of zeros into a sparse host file
// (about 15 s, with or without the sanitizers: the time goes to the host).
TEST(BlockMapLargest, LargestContentTakesEveryBlockAndGivesAllBack) {
  const auto dir = std::filesystem::temp_directory_path();
  struct statvfs st{};
  ASSERT_EQ(::statvfs(dir.c_str(), &st), 0);
  if (uint64_t{st.f_bavail} * st.f_frsize < uint64_t{8} << 30) {
    GTEST_SKIP() << "needs 8 GiB free in " << dir;
  }
  util::detail::clear_fatal_pending();
  // 33 free-map blocks, root content in block 35, the file in block 36, and
  // 1049601 free blocks after it.
  constexpr uint64_t blocks = 1049638;
  constexpr uint64_t most = 1049601;
  const TempDir temp("tamblet-largest");
  const auto path = temp / "largest.img";
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(blocks * BLOCK_SIZE)), 0);
    ::close(fd);
  }
  {
    auto device = ostrel_fs::dev::HostFileDevice::open_existing(path.string());
    ASSERT_TRUE(device.has_value());
    auto created = SimpleFileSystem::create(*device, blocks * BLOCK_SIZE);
    ASSERT_TRUE(created.has_value());
    auto& fs = **created;
    ASSERT_EQ(SfsTestPeer::super_block(fs).read()->get().freemap_blocks, 33U);
    auto made = SfsTestPeer::new_inode_file(fs);
    ASSERT_TRUE(made.has_value());
    auto file = *made;
    ASSERT_EQ(file->id, 36U);
    SfsTestPeer::disk_inode(*file).write()->get_mut().nlinks = 1;
    ASSERT_EQ(unused_blocks(fs), most);
    const auto map_before = free_blocks(fs);

    ASSERT_TRUE(SfsTestPeer::_resize(*file, 4294967295).has_value());
    const DiskInode r = record_of(*file);
    EXPECT_EQ(r.size, 4294967295U);
    EXPECT_EQ(r.blocks, 1048576U);
    EXPECT_EQ(level2_count(r.blocks), 1023U);
    EXPECT_EQ(owned_count(r.blocks), most);
    EXPECT_EQ(unused_blocks(fs), 0U);
    EXPECT_EQ(free_bit_count(fs), 0U);
    EXPECT_FALSE(SfsTestPeer::alloc_block(fs).has_value());

    const Layout l = fresh_layout(37, r.blocks);
    EXPECT_EQ(r.indirect, l.indirect);
    EXPECT_EQ(r.db_indirect, l.db_indirect);
    for (uint64_t k = 0; k < l.level2.size(); ++k) {
      ASSERT_EQ(host_entry(SfsTestPeer::device_ref(fs), l.db_indirect, k), l.level2[k])
          << "entry " << k;
    }
    for (const uint64_t i : {0u, 11u, 12u, 1035u, 1036u, 2059u, 2060u, 524288u, 1048574u,
                             1048575u}) {
      EXPECT_EQ(SfsTestPeer::get_disk_block_id(*file, i), l.data[i]) << "content block " << i;
    }
    EXPECT_EQ(l.data.back(), blocks - 1);
    EXPECT_FALSE(SfsTestPeer::get_disk_block_id(*file, 1048576).has_value());
    EXPECT_EQ(SfsTestPeer::_resize(*file, 4294967296).error(), FsError::InvalidParam);

    ASSERT_TRUE(SfsTestPeer::_resize(*file, 0).has_value());
    EXPECT_EQ(unused_blocks(fs), most);
    EXPECT_EQ(free_blocks(fs), map_before);
    const DiskInode empty = record_of(*file);
    EXPECT_EQ(empty.blocks, 0U);
    EXPECT_EQ(empty.indirect, 0U);
    EXPECT_EQ(empty.db_indirect, 0U);
    // Drop the written content before the volume's final flush; the volume
    // rewrites the records it keeps.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  }
  EXPECT_FALSE(util::fatal_pending());
}

}  // namespace
