// The SFS volume: mounting, info, write-back through sync and at the end of the
// volume's life, and the inode object's own write-back and accessors.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "support/mem_device.hpp"
#include "support/sfs_fixture.hpp"
#include "support/sfs_peer.hpp"
#include "support/stub_inode.hpp"

namespace {

using namespace tamblet_test;
using namespace ostrel_fs_sfs::structs;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsInfo;
using ostrel_fs_sfs::INodeImpl;
using ostrel_fs_sfs::SfsTestPeer;
using ostrel_fs_sfs::SimpleFileSystem;
namespace util = ostrel_fs::util;

// 40000 blocks: two free-map blocks (2 and 3), root content in block 4, first
// free block 5.
constexpr uint64_t TWO_MAP_BLOCKS = 40000;

class VolumeTest : public FatalFreeTest {};

// What a sync of a TWO_MAP_BLOCKS volume with a changed free map writes first:
// the super block, then both free-map blocks.
const std::vector<DevCall> SUPER_AND_MAP_WRITES = {{DevOp::Write, 0, 48},
                                                   {DevOp::Write, 2 * BLOCK_SIZE, BLOCK_SIZE},
                                                   {DevOp::Write, 3 * BLOCK_SIZE, BLOCK_SIZE}};
// A flush covers no byte range, so it is recorded with offset and length 0. same_call compares
// those two fields for a flush as well, so they have to match.
const DevCall FLUSH{DevOp::Sync, 0, 0};

// SUPER_AND_MAP_WRITES followed by `more`.
std::vector<DevCall> after_super_and_map(std::initializer_list<DevCall> more) {
  // The shared prefix is copied before anything is appended, because the constant is used by other
  // tests.
  std::vector<DevCall> calls = SUPER_AND_MAP_WRITES;
  calls.insert(calls.end(), more);
  return calls;
}

// Compares only the kind, offset and length of a call. The data written is not part of it, so
// tests that care about content read the device bytes separately.
bool same_call(const DevCall& a, const DevCall& b) {
  return a.op == b.op && a.offset == b.offset && a.length == b.length;
}

// Gives one line such as "write(0,48) sync(0,0) ", used only in failure messages.
std::string describe(const std::vector<DevCall>& calls) {
  std::string out;
  for (const auto& c : calls) {
    const char* op = c.op == DevOp::Read ? "read" : c.op == DevOp::Write ? "write" : "sync";
    out += std::string(op) + "(" + std::to_string(c.offset) + "," + std::to_string(c.length) + ") ";
  }
  return out;
}

// Demands the exact sequence: an extra, absent or reordered call fails. The sizes are compared
// first, which keeps the loop from indexing past the end of `want`. The log is not cleared here,
// so a test must call clear_calls() before the step it wants to observe in isolation.
void expect_calls(const MemDevice& device, const std::vector<DevCall>& want) {
  const auto got = device.calls();
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) same = same_call(got[i], want[i]);
  EXPECT_TRUE(same) << "got:  " << describe(got) << "\nwant: " << describe(want);
}

// ------------------------------------------------------------------ open

TEST_F(VolumeTest, WrongMagicGivesWrongFsAfterReadingOnlyTheSuperBlock) {
  // Each value replaces the first four bytes of an otherwise well-formed image, so the magic is
  // the only thing that can make open refuse it.
  const std::vector<std::array<uint8_t, 4>> magics = {
      {0, 0, 0, 0}, {0x2F, 0x8D, 0xBE, 0x2B}, {0x2A, 0xBE, 0x8D, 0x2F}, {0x2B, 0xBE, 0x8D, 0xAF}};
  for (const auto& magic : magics) {
    auto device = std::make_shared<MemDevice>();
    write_formatted_image(*device, TWO_MAP_BLOCKS);
    device->poke(0, magic);
    const auto opened = SimpleFileSystem::open(device);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), FsError::WrongFs);
    expect_calls(*device, {{DevOp::Read, 0, 48}});
    // `opened` is still alive here, so a reference kept inside the error result would be counted
    // as well as one kept by a leaked volume. One is the test's own pointer.
    EXPECT_EQ(device.use_count(), 1) << "the volume kept the device";
  }
}

TEST_F(VolumeTest, ShortDeviceIsAFatalReadErrorNamingTheBlock) {
  struct Case {
    uint64_t device_bytes;  // the image is cut to this length
    std::string message;
  };
  // The lengths sit on the edges of the reads that open makes: nothing at all, one byte less than
  // the 48-byte super block, an image ending just before the first map block, and one ending a
  // byte before the second map block is complete. The message names the block whose read came up
  // short.
  const std::vector<Case> cases = {
      {0, "cannot read block 0 offset 0 from device"},
      {47, "cannot read block 0 offset 0 from device"},
      {2 * BLOCK_SIZE, "cannot read block 2 offset 0 from device"},
      {3 * BLOCK_SIZE + 4095, "cannot read block 3 offset 0 from device"},
  };
  auto full = std::make_shared<MemDevice>();
  write_formatted_image(*full, TWO_MAP_BLOCKS);
  for (const auto& c : cases) {
    auto device = std::make_shared<MemDevice>(full->bytes(0, c.device_bytes));
    // The call does not return normally, so its result is never looked at; ignore_error only
    // satisfies the rule that a result must be used.
    EXPECT_EQ(fatal_message_of([&] {
                SimpleFileSystem::open(device).ignore_error("the call stops with a fatal error");
              }),
              c.message)
        << c.device_bytes << " bytes";
  }
}

TEST_F(VolumeTest, OpenReadsTheSuperBlockAndEachMapBlockInOrderAndNoInode) {
  auto device = std::make_shared<MemDevice>();
  write_formatted_image(*device, TWO_MAP_BLOCKS);
  {
    // The inner scope ends the volume while `device` lives on, so the calls made by the volume's
    // end can be checked after the brace.
    auto fs = SimpleFileSystem::open(device);
    ASSERT_TRUE(fs.has_value());
    expect_calls(*device, {{DevOp::Read, 0, 48},
                           {DevOp::Read, 2 * BLOCK_SIZE, BLOCK_SIZE},
                           {DevOp::Read, 3 * BLOCK_SIZE, BLOCK_SIZE}});
    auto& volume = **fs;
    // The map is sized in whole blocks and so has more bits than the volume has blocks. The bits
    // from 40000 upward must not read as free: the list below has 40000 - 5 = 39995 entries and
    // stops at 39999.
    EXPECT_EQ(SfsTestPeer::free_map(volume).read()->get().size(), 2 * BITS_PER_BLOCK);
    EXPECT_FALSE(SfsTestPeer::free_map(volume).read()->is_dirty());
    EXPECT_FALSE(SfsTestPeer::super_block(volume).read()->is_dirty());
    const auto free = free_blocks(volume);
    ASSERT_EQ(free.size(), TWO_MAP_BLOCKS - 5);
    EXPECT_EQ(free.front(), 5U);
    EXPECT_EQ(free.back(), TWO_MAP_BLOCKS - 1);
    // Opening does not load the root inode; the cache fills only when an inode is asked for.
    EXPECT_TRUE(SfsTestPeer::inodes(volume).read()->empty());
    // Drops the reads made by open, so that what follows the scope is the end of the volume alone.
    device->clear_calls();
  }
  // A volume that changed nothing writes nothing back at its end.
  expect_calls(*device, {FLUSH});
}

TEST_F(VolumeTest, OpenTrustsAnEmptyFreeMap) {
  auto device = std::make_shared<MemDevice>();
  SuperBlock sb;
  sb.magic = SFS_MAGIC;
  sb.blocks = 16;
  // With no map blocks, open reads the super block and nothing else. The map then has zero bits,
  // so allocation finds nothing and reports that by an empty result, although the super block
  // claims 16 blocks.
  sb.freemap_blocks = 0;
  device->poke(0, sb.encode());
  auto fs = SimpleFileSystem::open(device);
  ASSERT_TRUE(fs.has_value());
  expect_calls(*device, {{DevOp::Read, 0, 48}});
  EXPECT_EQ(SfsTestPeer::free_map(*(*fs)).read()->get().size(), 0U);
  EXPECT_FALSE(SfsTestPeer::alloc_block(*(*fs)).has_value());
}

// ------------------------------------------------------------------ info

TEST_F(VolumeTest, InfoOfTheToolsVolume) {
  auto vol = create_volume(TOOL_CAPACITY);
  // Seven of the 131072 blocks are in use: the super block, the root inode, four free-map blocks
  // and the root's content, which leaves 131065. The inode figures equal the block figures, since
  // an inode takes up a block of its own.
  const FsInfo want{.block_size = 4096,
                    .fragment_size = 4096,
                    .total_blocks = 131072,
                    .free_blocks = 131065,
                    .available_blocks = 131065,
                    .total_inodes = 131072,
                    .free_inodes = 131065,
                    .max_name_length = 255};
  EXPECT_EQ(vol.fs->info(), want);
  // One allocated block lowers all three free counts by one and leaves both totals as they were.
  ASSERT_TRUE(SfsTestPeer::alloc_block(*vol.fs).has_value());
  const auto after = vol.fs->info();
  EXPECT_EQ(after.total_blocks, 131072U);
  EXPECT_EQ(after.free_blocks, 131064U);
  EXPECT_EQ(after.available_blocks, 131064U);
  EXPECT_EQ(after.free_inodes, 131064U);
  EXPECT_EQ(after.total_inodes, 131072U);
}

TEST_F(VolumeTest, OpenOfACreatedImageMatchesTheVolumeThatMadeIt) {
  // Besides the tool's size these are a 16-block volume, one byte more than 32768 whole blocks (as
  // many as a single map block describes), and 100 blocks plus one byte. The last two are not
  // multiples of the block size, so the created and the reopened volume must agree on the
  // rounding.
  for (const uint64_t capacity : {TOOL_CAPACITY, uint64_t{16} * BLOCK_SIZE,
                                  (uint64_t{1} << 27) + 1, uint64_t{100} * BLOCK_SIZE + 1}) {
    auto device = std::make_shared<MemDevice>();
    FsInfo made;
    std::vector<uint64_t> made_free;
    SuperBlock made_sb;
    {
      auto fs = SimpleFileSystem::create(device, capacity);
      ASSERT_TRUE(fs.has_value());
      // The state is recorded while the creating volume is alive, because its end is what brings
      // the device up to date for the open that follows.
      made = (*fs)->info();
      made_free = free_blocks(**fs);
      made_sb = SfsTestPeer::super_block(*(*fs)).read()->get();
    }  // the end of the volume writes it back
    auto fs = SimpleFileSystem::open(device);
    ASSERT_TRUE(fs.has_value()) << capacity;
    EXPECT_EQ((*fs)->info(), made) << capacity;
    EXPECT_EQ(free_blocks(**fs), made_free) << capacity;
    EXPECT_EQ(SfsTestPeer::super_block(*(*fs)).read()->get(), made_sb) << capacity;
  }
}

// The records the test fixture writes by hand are the ones `create` writes.
TEST_F(VolumeTest, HandWrittenImageMatchesAFormattedOne) {
  for (const uint64_t blocks : {uint64_t{16}, TWO_MAP_BLOCKS, uint64_t{131072}}) {
    auto made = std::make_shared<MemDevice>();
    // The created volume is a temporary that ends with this statement, so its write-back has
    // reached `made` before the bytes are compared.
    ASSERT_TRUE(SimpleFileSystem::create(made, blocks * BLOCK_SIZE).has_value());
    MemDevice written;
    write_formatted_image(written, blocks);
    // Rounds up to whole map blocks: 16 blocks need 1, 40000 need 2 and 131072 need exactly 4. The
    // root's content follows the map, at block 3, 4 and 6 respectively.
    const uint64_t map_blocks = (blocks + BITS_PER_BLOCK - 1) / BITS_PER_BLOCK;
    const uint64_t root_content = 2 + map_blocks;
    // Only the stored records are compared, not the rest of their blocks; the free map is the
    // exception and is compared in full.
    EXPECT_EQ(made->bytes(0, 48), written.bytes(0, 48)) << blocks;
    EXPECT_EQ(made->bytes(BLOCK_SIZE, 128), written.bytes(BLOCK_SIZE, 128)) << blocks;
    EXPECT_EQ(made->bytes(2 * BLOCK_SIZE, map_blocks * BLOCK_SIZE),
              written.bytes(2 * BLOCK_SIZE, map_blocks * BLOCK_SIZE))
        << blocks;
    EXPECT_EQ(made->bytes(root_content * BLOCK_SIZE, 520),
              written.bytes(root_content * BLOCK_SIZE, 520))
        << blocks;
  }
}

// ------------------------------------------------------------------ sync

TEST_F(VolumeTest, SyncWritesSuperBlockThenWholeFreeMapThenFlushes) {
  auto vol = open_formatted(TWO_MAP_BLOCKS);
  // Allocation takes the lowest free block. It changes the map and the unused count together, so
  // both cells become dirty and the sync has to write both.
  ASSERT_EQ(SfsTestPeer::alloc_block(*vol.fs), 5U);
  ASSERT_TRUE(vol.fs->sync().has_value());
  expect_calls(*vol.device, after_super_and_map({FLUSH}));
  EXPECT_EQ(stored_super_block(*vol.device).unused_blocks, TWO_MAP_BLOCKS - 6);
  // A set bit means a free block. Block 5 is bit 5 of the first map byte, mask 0x20, so it must be
  // zero once the block is taken.
  EXPECT_EQ(vol.device->bytes(2 * BLOCK_SIZE, 1)[0] & 0x20, 0) << "bit 5 still set on the device";
  EXPECT_FALSE(SfsTestPeer::super_block(*vol.fs).read()->is_dirty());
  EXPECT_FALSE(SfsTestPeer::free_map(*vol.fs).read()->is_dirty());

  // With both cells clean, a second sync writes nothing but still flushes the device.
  vol.device->clear_calls();
  ASSERT_TRUE(vol.fs->sync().has_value());
  expect_calls(*vol.device, {FLUSH});
}

TEST_F(VolumeTest, SyncWritesDirtyCachedInodesInAscendingOrderOnce) {
  auto vol = open_formatted(TWO_MAP_BLOCKS);
  // Both inodes stay held for the whole test. Letting one go would write its record at release and
  // remove it from the cache, leaving the sync nothing to order.
  auto first = SfsTestPeer::new_inode_file(*vol.fs);
  auto second = SfsTestPeer::new_inode_symlink(*vol.fs);
  ASSERT_TRUE(first && second);
  ASSERT_EQ((*first)->id, 5U);
  ASSERT_EQ((*second)->id, 6U);
  // The root is cached but unchanged, so no write to block 1 may show up below.
  auto root = SfsTestPeer::get_inode(*vol.fs, ROOT_INODE_ID);
  // The records are changed in the order 6, 5, while the writes are expected as 5, 6: the order
  // follows the inode number and not the time of the change. Going through get_mut is what marks a
  // record dirty.
  SfsTestPeer::disk_inode(*(*second)).write()->get_mut().nlinks = 1;
  SfsTestPeer::disk_inode(*(*first)).write()->get_mut().nlinks = 1;
  vol.device->clear_calls();

  ASSERT_TRUE(vol.fs->sync().has_value());
  expect_calls(*vol.device, after_super_and_map({{DevOp::Write, 5 * BLOCK_SIZE, 128},
                                                    {DevOp::Write, 6 * BLOCK_SIZE, 128},
                                                    FLUSH}));
  EXPECT_EQ(stored_inode(*vol.device, 5), record_of(**first));
  EXPECT_EQ(stored_inode(*vol.device, 6), record_of(**second));
  EXPECT_EQ(stored_inode(*vol.device, 6).file_type, DiskFileType::SymLink);
  EXPECT_FALSE(SfsTestPeer::disk_inode(*(*first)).read()->is_dirty());

  vol.device->clear_calls();
  ASSERT_TRUE(vol.fs->sync().has_value());
  expect_calls(*vol.device, {FLUSH});
}

TEST_F(VolumeTest, FailedSuperBlockWriteLeavesBothCellsDirtyUntilALaterSync) {
  auto vol = open_formatted(TWO_MAP_BLOCKS);
  ASSERT_EQ(SfsTestPeer::alloc_block(*vol.fs), 5U);
  // Only the write at offset 0 fails. The failed call is still logged, and its being the sole
  // entry shows that sync stops there and never gets to the map or the flush.
  vol.device->fail_when([](const DevCall& c) { return c.op == DevOp::Write && c.offset == 0; });
  const auto synced = vol.fs->sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), FsError::DeviceError);
  expect_calls(*vol.device, {{DevOp::Write, 0, 48}});
  // A cell may become clean only after its write succeeded. If the flag were dropped earlier, the
  // later sync would skip the cell and the device would keep the old count of 39995 instead of
  // 39994.
  EXPECT_TRUE(SfsTestPeer::super_block(*vol.fs).read()->is_dirty());
  EXPECT_TRUE(SfsTestPeer::free_map(*vol.fs).read()->is_dirty());
  EXPECT_EQ(stored_super_block(*vol.device).unused_blocks, TWO_MAP_BLOCKS - 5);

  vol.device->clear_faults();
  vol.device->clear_calls();
  ASSERT_TRUE(vol.fs->sync().has_value());
  expect_calls(*vol.device, after_super_and_map({FLUSH}));
  EXPECT_EQ(stored_super_block(*vol.device).unused_blocks, TWO_MAP_BLOCKS - 6);
}

TEST_F(VolumeTest, FailedFreeMapWriteStopsThereAndKeepsOnlyTheMapDirty) {
  auto vol = open_formatted(TWO_MAP_BLOCKS);
  ASSERT_EQ(SfsTestPeer::alloc_block(*vol.fs), 5U);
  SfsTestPeer::free_block(*vol.fs, 5);
  // Take a block described by the second map block too.
  SfsTestPeer::free_map(*vol.fs).write()->get_mut().set(33000, false);
  // The bit was cleared directly, without alloc_block, so the count has to be lowered by hand to
  // keep the super block in step with the map. Block 33000 is bit 232 of the second map block,
  // since the first one covers 0 to 32767.
  SfsTestPeer::super_block(*vol.fs).write()->get_mut().unused_blocks -= 1;
  const auto want_map = SfsTestPeer::free_map(*vol.fs).read()->get().bytes();
  // Holds both map blocks back to back: the first BLOCK_SIZE bytes belong to device block 2, the
  // rest to block 3.
  const std::vector<uint8_t> map_bytes(want_map.begin(), want_map.end());

  vol.device->fail_when(
      [](const DevCall& c) { return c.op == DevOp::Write && c.offset == 3 * BLOCK_SIZE; });
  const auto synced = vol.fs->sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), FsError::DeviceError);
  expect_calls(*vol.device, SUPER_AND_MAP_WRITES);
  // The super block went out before the failure and is clean. The map is one cell with one dirty
  // flag, so it stays dirty as a whole although its first block was stored.
  EXPECT_FALSE(SfsTestPeer::super_block(*vol.fs).read()->is_dirty());
  EXPECT_TRUE(SfsTestPeer::free_map(*vol.fs).read()->is_dirty());
  EXPECT_EQ(vol.device->bytes(2 * BLOCK_SIZE, BLOCK_SIZE),
            std::vector<uint8_t>(map_bytes.begin(), map_bytes.begin() + BLOCK_SIZE));
  // Block 3 on the device still has the old contents, with bit 33000 set.
  EXPECT_NE(vol.device->bytes(3 * BLOCK_SIZE, BLOCK_SIZE),
            std::vector<uint8_t>(map_bytes.begin() + BLOCK_SIZE, map_bytes.end()));

  vol.device->clear_faults();
  vol.device->clear_calls();
  ASSERT_TRUE(vol.fs->sync().has_value());
  // The retry writes both map blocks again, including the one that had already succeeded, but not
  // the super block.
  expect_calls(*vol.device, {{DevOp::Write, 2 * BLOCK_SIZE, BLOCK_SIZE},
                             {DevOp::Write, 3 * BLOCK_SIZE, BLOCK_SIZE},
                             {DevOp::Sync, 0, 0}});
  EXPECT_EQ(vol.device->bytes(2 * BLOCK_SIZE, 2 * BLOCK_SIZE), map_bytes);
}

// A write-back that the device takes only in part is a failure, never a
// success: the super block cut to 16 bytes, or a free-map block cut to 2048.
TEST_F(VolumeTest, ShortWriteBackIsADeviceErrorAndALaterSyncCompletesIt) {
  // `offset` picks the write to cut short and `count` is how many of its bytes the device accepts.
  struct Case {
    uint64_t offset;
    uint64_t count;
  };
  for (const Case c : {Case{0, 16}, Case{2 * BLOCK_SIZE, 2048}, Case{3 * BLOCK_SIZE, 1}}) {
    SCOPED_TRACE(c.offset);
    auto vol = open_formatted(TWO_MAP_BLOCKS);
    ASSERT_EQ(SfsTestPeer::alloc_block(*vol.fs), 5U);
    // The predicate refers to `c`, which outlives `vol` in each round, so the reference stays
    // valid for as long as the device may use it.
    vol.device->shorten_when(
        [&](const DevCall& call) { return call.op == DevOp::Write && call.offset == c.offset; },
        c.count);
    const auto synced = vol.fs->sync();
    ASSERT_FALSE(synced.has_value());
    EXPECT_EQ(synced.error(), FsError::DeviceError);
    EXPECT_EQ(vol.device->count(DevOp::Sync), 0U) << "nothing is flushed as if complete";
    // Holds in all three cases: a cut super block write stops the sync before the map is reached,
    // and a cut map write leaves the map unfinished.
    EXPECT_TRUE(SfsTestPeer::free_map(*vol.fs).read()->is_dirty());

    vol.device->clear_faults();
    ASSERT_TRUE(vol.fs->sync().has_value());
    // The whole record and both map blocks are compared, since the retry must also replace the
    // bytes that the cut write left half done.
    EXPECT_EQ(stored_super_block(*vol.device), SfsTestPeer::super_block(*vol.fs).read()->get());
    const auto map = SfsTestPeer::free_map(*vol.fs).read()->get().bytes();
    EXPECT_EQ(vol.device->bytes(2 * BLOCK_SIZE, 2 * BLOCK_SIZE),
              std::vector<uint8_t>(map.begin(), map.end()));
  }
}

TEST_F(VolumeTest, FailedDeviceSyncIsADeviceErrorAfterTheWrites) {
  auto vol = open_formatted(TWO_MAP_BLOCKS);
  ASSERT_TRUE(SfsTestPeer::alloc_block(*vol.fs).has_value());
  vol.device->fail_when([](const DevCall& c) { return c.op == DevOp::Sync; });
  const auto synced = vol.fs->sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), FsError::DeviceError);
  // The super block and two map blocks were all written, so the cells are already clean when the
  // flush fails. The error comes from the flush alone, and the next sync has only that left to
  // repeat.
  EXPECT_EQ(vol.device->count(DevOp::Write), 3U);
  EXPECT_FALSE(SfsTestPeer::super_block(*vol.fs).read()->is_dirty());
  EXPECT_FALSE(SfsTestPeer::free_map(*vol.fs).read()->is_dirty());
  vol.device->clear_faults();
  EXPECT_TRUE(vol.fs->sync().has_value());
}

// An inode's end drops its own cache entry, so the cache holds only live
// inodes and a sync has nothing to clear.
TEST_F(VolumeTest, ReleasedInodesLeaveNoCacheEntry) {
  auto vol = open_formatted(TWO_MAP_BLOCKS);
  auto root = SfsTestPeer::get_inode(*vol.fs, ROOT_INODE_ID);
  auto file = SfsTestPeer::new_inode_file(*vol.fs);
  ASSERT_TRUE(file.has_value());
  // The two entries are the root and the new file, both held by this test.
  EXPECT_EQ(SfsTestPeer::inodes(*vol.fs).read()->size(), 2U);
  root.reset();
  EXPECT_EQ(SfsTestPeer::inodes(*vol.fs).read()->count(ROOT_INODE_ID), 0U);
  // This empties the inode pointer inside the result and leaves the result itself in place;
  // dropping that last reference ends the inode.
  file->reset();
  EXPECT_TRUE(SfsTestPeer::inodes(*vol.fs).read()->empty());
  ASSERT_TRUE(vol.fs->sync().has_value());
  EXPECT_TRUE(SfsTestPeer::inodes(*vol.fs).read()->empty());
}

// ------------------------------------------------------------------ end of life

TEST_F(VolumeTest, EndOfLifeWritesEverythingBackAndFlushes) {
  auto device = std::make_shared<MemDevice>();
  write_formatted_image(*device, TWO_MAP_BLOCKS);
  {
    auto fs = SimpleFileSystem::open(device);
    ASSERT_TRUE(fs.has_value());
    ASSERT_EQ(SfsTestPeer::alloc_block(*(*fs)), 5U);
    ASSERT_EQ(SfsTestPeer::alloc_block(*(*fs)), 6U);
    // Both allocations are so far only in memory. The calls expected after the scope therefore
    // come from the volume's end, without an explicit sync.
    device->clear_calls();
  }
  expect_calls(*device, after_super_and_map({FLUSH}));
  EXPECT_EQ(device.use_count(), 1);
  // Opening again reads only what was stored: 40000 - 7 = 39993 unused blocks, the first of them
  // block 7, because 5 and 6 were taken.
  auto fs = SimpleFileSystem::open(device);
  ASSERT_TRUE(fs.has_value());
  EXPECT_EQ(unused_blocks(**fs), TWO_MAP_BLOCKS - 7);
  EXPECT_EQ(free_blocks(**fs).front(), 7U);
}

TEST_F(VolumeTest, VolumeOutlivesItsInodes) {
  auto device = std::make_shared<MemDevice>();
  write_formatted_image(*device, TWO_MAP_BLOCKS);
  // Declared outside the scope so that the inode survives `fs`. It holds a shared reference to its
  // volume, which therefore lives on when `fs` goes.
  std::shared_ptr<ostrel_fs::vfs::INode> root;
  {
    auto fs = SimpleFileSystem::open(device);
    ASSERT_TRUE(fs.has_value());
    root = (*fs)->root_inode();
    ASSERT_TRUE(SfsTestPeer::alloc_block(*(*fs)).has_value());
    device->clear_calls();
  }
  EXPECT_EQ(device->count(DevOp::Sync), 0U) << "the volume ended while an inode held it";
  // Dropping the inode also drops the last reference to the volume, and only now does the
  // write-back run. The stored count goes from 39995 to 39994 for the one block allocated.
  root.reset();
  EXPECT_EQ(device->count(DevOp::Sync), 1U);
  EXPECT_EQ(stored_super_block(*device).unused_blocks, TWO_MAP_BLOCKS - 6);
}

TEST_F(VolumeTest, FailedSyncAtTheEndIsReportedAsAFatalError) {
  auto device = std::make_shared<MemDevice>();
  write_formatted_image(*device, TWO_MAP_BLOCKS);
  auto fs = SimpleFileSystem::open(device);
  ASSERT_TRUE(fs.has_value());
  // Nothing has been changed, so both cells are clean and the failing flush is the only problem.
  // That keeps it to a single fatal error, which the process survives.
  device->fail_when([](const DevCall& c) { return c.op == DevOp::Sync; });
  testing::internal::CaptureStderr();
  fs->reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to sync when dropping the SimpleFileSystem: DeviceError"),
            std::string::npos)
      << err;
  EXPECT_TRUE(util::fatal_pending());
  // The pending mark is process-wide and outlasts the volume. Left set, it would turn the next
  // fatal error into a second one, which ends the process.
  util::detail::clear_fatal_pending();
}

// A write that fails at the end leaves the cells dirty; dropping them is a
// second fatal error, which ends the process at once.
TEST_F(VolumeTest, FailedWriteAtTheEndEndsTheProcess) {
  // In this style the child process starts the test program afresh and runs up to the death
  // statement, instead of continuing from a fork of the current state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The allocation makes the super block and map dirty, so the failed write at reset leaves them
  // so. Code 101 has to come from the fatal error; the trailing exit with 0 is reached only if the
  // process survives the reset, and then fails the expectation.
  EXPECT_EXIT(
      {
        auto device = std::make_shared<MemDevice>();
        write_formatted_image(*device, TWO_MAP_BLOCKS);
        auto fs = SimpleFileSystem::open(device);
        (void)SfsTestPeer::alloc_block(*(*fs));
        device->fail_when([](const DevCall& c) { return c.op == DevOp::Write; });
        fs->reset();
        std::exit(0);
      },
      testing::ExitedWithCode(101), "Failed to sync when dropping the SimpleFileSystem: DeviceError");
}

// ------------------------------------------------------------------ inode object

TEST_F(VolumeTest, SyncAllAndSyncDataWriteOnlyADirtyRecord) {
  auto vol = open_formatted(TWO_MAP_BLOCKS);
  auto root = SfsTestPeer::get_inode(*vol.fs, ROOT_INODE_ID);
  vol.device->clear_calls();
  // For a clean record neither call touches the device, not even to flush it, so the log must stay
  // empty.
  ASSERT_TRUE(root->sync_all().has_value());
  ASSERT_TRUE(root->sync_data().has_value());
  EXPECT_TRUE(vol.device->calls().empty()) << describe(vol.device->calls());

  // Takes the sync call as a parameter, so both variants go through the same steps: make the
  // record dirty, clear the log, sync, then expect one 128-byte write at the root's block and no
  // flush.
  auto write_back = [&](auto sync) {
    SfsTestPeer::disk_inode(*root).write()->get_mut().atime_seconds += 1;
    vol.device->clear_calls();
    ASSERT_TRUE(sync().has_value());
    expect_calls(*vol.device, {{DevOp::Write, BLOCK_SIZE, 128}});
    EXPECT_FALSE(SfsTestPeer::disk_inode(*root).read()->is_dirty());
    EXPECT_EQ(stored_inode(*vol.device, ROOT_INODE_ID), record_of(*root));
  };
  write_back([&] { return root->sync_all(); });
  write_back([&] { return root->sync_data(); });
  // One increment per variant, starting from 0 in the formatted image.
  EXPECT_EQ(stored_inode(*vol.device, ROOT_INODE_ID).atime_seconds, 2);
}

TEST_F(VolumeTest, InodeReleaseWritesItsRecordBack) {
  auto vol = open_formatted(TWO_MAP_BLOCKS);
  auto root = SfsTestPeer::get_inode(*vol.fs, ROOT_INODE_ID);
  SfsTestPeer::disk_inode(*root).write()->get_mut().mtime_seconds = 77;
  vol.device->clear_calls();
  // The volume itself stays alive in `vol`, so the one write seen is the inode's own record,
  // without super block, map or flush.
  root.reset();
  expect_calls(*vol.device, {{DevOp::Write, BLOCK_SIZE, 128}});
  EXPECT_EQ(stored_inode(*vol.device, ROOT_INODE_ID).mtime_seconds, 77);
}

// An inode of some other implementation, only to be told apart from SFS ones.
class OtherINode final : public tamblet_test::StubINode {};

TEST_F(VolumeTest, FsAndAsAnyRefExposeTheObjects) {
  auto vol = open_formatted(TWO_MAP_BLOCKS);
  std::shared_ptr<ostrel_fs::vfs::INode> root = vol.fs->root_inode();
  auto file = SfsTestPeer::new_inode_file(*vol.fs);
  ASSERT_TRUE(file.has_value());
  const auto root_fs = root->fs();
  // The cast brings both sides to the same base pointer type, so the comparison is about object
  // identity.
  EXPECT_EQ(root_fs.get(), static_cast<ostrel_fs::vfs::FileSystem*>(vol.fs.get()));
  EXPECT_EQ((*file)->fs().get(), root_fs.get());
  // The four owners are `vol.fs`, `root_fs` and the references held by the root and file inodes.
  // The temporary from the line before has already gone.
  EXPECT_EQ(vol.fs.use_count(), 4) << "fs() hands out a new shared reference";

  // get_inode must return the cached object that `root` already holds, so the addresses are equal
  // and not merely the contents.
  EXPECT_EQ(root->as_any_ref().downcast<INodeImpl>(),
            SfsTestPeer::get_inode(*vol.fs, ROOT_INODE_ID).get());
  EXPECT_TRUE((*file)->as_any_ref().is<INodeImpl>());
  OtherINode other;
  EXPECT_FALSE(other.as_any_ref().is<INodeImpl>());
  EXPECT_EQ(other.as_any_ref().downcast<INodeImpl>(), nullptr);
}

}  // namespace

namespace {

// The violations `check` finds on a copy of `device` as it is now: what a
// crash at this moment would leave.
std::vector<std::string> problems_of_copy(const MemDevice& device) {
  // The check works on a copy, so the device of the mounted volume is left alone and the test can
  // go on using it.
  MemDevice copy(device.bytes());
  std::vector<std::string> messages;
  for (const auto& violation : ostrel_fs_sfs::check::check_volume(copy).violations) {
    messages.push_back(violation.message);
  }
  return messages;
}

class UnlinkedHeldTest : public MountedVolumeTest {};

// An inode unlinked while still held (a file open after its last name went)
// is synced as free: the device holds no block that nothing names, whatever
// the map's shape. In memory its blocks stay in use until it ends; then they
// return, and the device says the same.
TEST_F(UnlinkedHeldTest, SyncShowsItsBlocksFreeUntilItEnds) {
  // The last value is no size but a marker for the directory case. The others are an empty file,
  // one that runs into a second block, and files of 13 and 1040 blocks.
  for (const uint64_t size : {uint64_t{0}, uint64_t{5000}, uint64_t{13 * 4096},
                              uint64_t{1040 * 4096}, uint64_t{~0ull}}) {
    SCOPED_TRACE(size);
    mount_new(64 * MIB);
    // Taken before the create, so it is the level to which everything must return.
    const uint64_t free_before = free_blocks();
    const bool dir = size == ~0ull;
    auto held = root->create("x", dir ? ostrel_fs::vfs::FileType::Dir : ostrel_fs::vfs::FileType::File,
                             0777)
                    .value();
    // Size 0 is left out because size - 1 would wrap around. For the others a single byte at the
    // very end is written, for example at offset 4999 of 5000.
    if (!dir && size != 0) {
      ASSERT_TRUE(held->resize(size));
      ASSERT_TRUE(held->write_at(size - 1, std::vector<uint8_t>{7}));
    }
    ASSERT_TRUE(root->unlink("x"));
    ASSERT_TRUE(volume->sync());
    // The inode is still held here, yet the stored volume must already be consistent without it,
    // as if its blocks had been returned.
    EXPECT_EQ(problems_of_copy(*device), std::vector<std::string>{});
    EXPECT_EQ(stored_super_block(*device).unused_blocks, free_before);
    // Memory and device differ on purpose at this point: the stored count is back at its starting
    // level, while the running volume still counts the blocks as used so that they cannot be
    // handed out again.
    EXPECT_LT(free_blocks(), free_before);
    // Ending the inode returns its blocks in memory. The next sync must then leave the stored
    // count unchanged, with both sides equal to `free_before`.
    held.reset();
    ASSERT_TRUE(volume->sync());
    EXPECT_EQ(free_blocks(), free_before);
    EXPECT_EQ(stored_super_block(*device).unused_blocks, free_before);
    EXPECT_EQ(problems_of_copy(*device), std::vector<std::string>{});
  }
}

}  // namespace
