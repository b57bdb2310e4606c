// Block allocation through the free map, the inode cache, and new inodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs/src/util/thread.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/log.hpp"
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
namespace log = ostrel_fs::util::log;

// 16 blocks: block 0 super block, 1 root inode, 2 free map, 3 root content,
// blocks 4..15 free.
constexpr uint64_t SMALLEST = 16;

class AllocTest : public FatalFreeTest {};

// The guard from `read()` is a temporary, so it is gone before the function returns. Asking
// through `read()` matters: taking write access would itself set the flag being tested.
bool super_block_dirty(SimpleFileSystem& fs) {
  return SfsTestPeer::super_block(fs).read()->is_dirty();
}
bool free_map_dirty(SimpleFileSystem& fs) { return SfsTestPeer::free_map(fs).read()->is_dirty(); }

// The tool volume has 131072 blocks, and its free map takes four of them. Super block, root inode,
// map and root content use blocks 0 to 6, which leaves 131072 - 7 = 131065 free and makes 7 the
// lowest free block.
TEST_F(AllocTest, FreshToolVolumeHandsOutBlock7ThenAscending) {
  auto vol = create_volume(TOOL_CAPACITY);
  ASSERT_EQ(unused_blocks(*vol.fs), 131065U);
  EXPECT_FALSE(super_block_dirty(*vol.fs));
  EXPECT_EQ(SfsTestPeer::alloc_block(*vol.fs), 7U);
  EXPECT_EQ(unused_blocks(*vol.fs), 131064U);
  EXPECT_FALSE(is_free(*vol.fs, 7));
  EXPECT_TRUE(super_block_dirty(*vol.fs));
  EXPECT_TRUE(free_map_dirty(*vol.fs));
  // Blocks 8 to 39 are 32 more allocations. With block 7 that makes 33, the number subtracted
  // below from both the stored count and the set bits.
  for (uint64_t want = 8; want < 40; ++want) EXPECT_EQ(SfsTestPeer::alloc_block(*vol.fs), want);
  EXPECT_EQ(unused_blocks(*vol.fs), 131065U - 33);
  EXPECT_EQ(free_bit_count(*vol.fs), 131065U - 33);
  EXPECT_TRUE(vol.device->calls().empty()) << "allocation touched the device";
}

TEST_F(AllocTest, AFreedBlockIsTheNextOneTaken) {
  auto vol = create_volume(TOOL_CAPACITY);
  for (uint64_t b = 7; b < 12; ++b) ASSERT_EQ(SfsTestPeer::alloc_block(*vol.fs), b);
  // The sync clears the dirty flags the allocations left, so the flags checked below can only come
  // from `free_block`.
  ASSERT_TRUE(vol.fs->sync().has_value());
  SfsTestPeer::free_block(*vol.fs, 9);
  EXPECT_TRUE(is_free(*vol.fs, 9));
  // Five blocks were taken and one came back, a net loss of four.
  EXPECT_EQ(unused_blocks(*vol.fs), 131065U - 4);
  EXPECT_TRUE(super_block_dirty(*vol.fs));
  EXPECT_TRUE(free_map_dirty(*vol.fs));
  EXPECT_EQ(SfsTestPeer::alloc_block(*vol.fs), 9U);
  // Blocks 10 and 11 are still in use, so after 9 the lowest free block is 12.
  EXPECT_EQ(SfsTestPeer::alloc_block(*vol.fs), 12U);
}

// Against a model: every allocation is the lowest free block, and the free
// count always equals the number of set bits, through full and back.
TEST_F(AllocTest, RandomAllocsAndFreesKeepTheCountAndTheMapInStep) {
  // 300 blocks need a single map block, so as on the smallest volume blocks 0 to 3 are in use and
  // 296 are free.
  constexpr uint64_t blocks = 300;
  auto vol = open_formatted(blocks);
  std::set<uint64_t> model_free;
  for (uint64_t b = 4; b < blocks; ++b) model_free.insert(b);
  std::vector<uint64_t> taken;
  // The fixed seed gives the same sequence on each run, so a step number in a failure message can
  // be reproduced.
  std::mt19937 random(20240611);
  bool was_full = false;
  for (int step = 0; step < 3000; ++step) {
    // With 70% allocations the volume gains about 0.4 blocks a step, some 600 over 1500 steps
    // against 296 free, so it fills up. At 35% it then loses about 0.3 a step and drains again. An
    // empty `taken` forces an allocation, which also keeps the modulo below from dividing by zero.
    const bool alloc = taken.empty() || (random() % 100) < (step < 1500 ? 70U : 35U);
    if (alloc) {
      const auto block = SfsTestPeer::alloc_block(*vol.fs);
      if (model_free.empty()) {
        ASSERT_FALSE(block.has_value()) << "step " << step;
        was_full = true;
      } else {
        // `std::set` is ordered, so `begin()` is the lowest free block of the model.
        ASSERT_EQ(block, *model_free.begin()) << "step " << step;
        model_free.erase(model_free.begin());
        taken.push_back(*block);
      }
    } else {
      const size_t pick = random() % taken.size();
      SfsTestPeer::free_block(*vol.fs, taken[pick]);
      model_free.insert(taken[pick]);
      taken.erase(taken.begin() + static_cast<ptrdiff_t>(pick));
    }
    ASSERT_EQ(unused_blocks(*vol.fs), model_free.size()) << "step " << step;
    ASSERT_EQ(free_bit_count(*vol.fs), model_free.size()) << "step " << step;
  }
  EXPECT_TRUE(was_full) << "the mix never filled the volume";
  // Equal counts could still hide a wrong block, so the end state is compared block by block.
  const auto bits = free_blocks(*vol.fs);
  EXPECT_EQ(std::set<uint64_t>(bits.begin(), bits.end()), model_free);
}

TEST_F(AllocTest, FullVolumeGivesNoBlockAndNoDeviceSpace) {
  auto vol = create_volume(SMALLEST * BLOCK_SIZE);
  ASSERT_EQ(unused_blocks(*vol.fs), 12U);
  for (uint64_t b = 4; b < SMALLEST; ++b) ASSERT_EQ(SfsTestPeer::alloc_block(*vol.fs), b);
  // Flushing first leaves both flags clear, so what is dirty afterwards was caused by the failed
  // allocations alone.
  ASSERT_TRUE(vol.fs->sync().has_value());
  const SuperBlock before = SfsTestPeer::super_block(*vol.fs).read()->get();

  EXPECT_FALSE(SfsTestPeer::alloc_block(*vol.fs).has_value());
  EXPECT_TRUE(free_map_dirty(*vol.fs)) << "write access marks the map dirty even without a change";
  EXPECT_FALSE(super_block_dirty(*vol.fs));
  // The braced list is built before the loop body runs, so the four creations have already failed
  // one after another when the first result is checked.
  for (auto result : {SfsTestPeer::new_inode_file(*vol.fs), SfsTestPeer::new_inode_symlink(*vol.fs),
                      SfsTestPeer::new_inode_chardevice(*vol.fs, 7),
                      SfsTestPeer::new_inode_dir(*vol.fs, ROOT_INODE_ID)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), FsError::NoDeviceSpace);
  }
  EXPECT_EQ(SfsTestPeer::super_block(*vol.fs).read()->get(), before);
  EXPECT_FALSE(super_block_dirty(*vol.fs));
  EXPECT_EQ(free_bit_count(*vol.fs), 0U);
  // A creation that finds no block must not leave even an expired entry in the cache.
  EXPECT_TRUE(SfsTestPeer::inodes(*vol.fs).read()->empty());
}

TEST_F(AllocTest, ZeroFreeCountWithASetBitGivesNoBlockAndKeepsTheBit) {
  auto device = std::make_shared<MemDevice>();
  write_formatted_image(*device, SMALLEST);
  auto sb = stored_super_block(*device);
  // The stored count now says 0 while the map still has 12 set bits for blocks 4 to 15. The image
  // is changed before `open`, so the volume starts out with this contradiction.
  sb.unused_blocks = 0;
  device->poke(0, sb.encode());
  auto fs = SimpleFileSystem::open(device);
  ASSERT_TRUE(fs.has_value());
  auto& volume = **fs;

  EXPECT_FALSE(SfsTestPeer::alloc_block(volume).has_value());
  // Block 4 is the lowest set bit, the one an allocation would clear. It must survive the refusal,
  // or the map would lose a block that nobody owns.
  EXPECT_TRUE(is_free(volume, 4));
  EXPECT_EQ(free_bit_count(volume), 12U);
  EXPECT_EQ(unused_blocks(volume), 0U);
  EXPECT_FALSE(super_block_dirty(volume));
  EXPECT_FALSE(SfsTestPeer::alloc_block(volume).has_value()) << "a second try finds the same state";
  EXPECT_TRUE(is_free(volume, 4));
}

// ------------------------------------------------------------------ damaged maps

TEST_F(AllocTest, FreeingAFreeBlockIsFatalAndChangesNothing) {
  auto vol = create_volume(TOOL_CAPACITY);
  // A set bit means free, so freeing requires the bit to be clear. Block 9 was never allocated
  // here, and its bit is still set.
  const std::string message = fatal_message_of([&] { SfsTestPeer::free_block(*vol.fs, 9); });
  // `rfind` with position 0 can match only at the start of the string, which makes it a prefix
  // test.
  EXPECT_EQ(message.rfind("assertion failed: !free_map[block_id]", 0), 0U) << message;
  EXPECT_EQ(message, "assertion failed: !free_map[block_id] (block 9 is already free)");
  EXPECT_EQ(unused_blocks(*vol.fs), 131065U);
  EXPECT_EQ(free_bit_count(*vol.fs), 131065U);
}

TEST_F(AllocTest, LoadingAnInodeFromAFreeBlockIsFatal) {
  auto vol = create_volume(TOOL_CAPACITY);
  vol.device->clear_calls();
  const std::string message = fatal_message_of([&] { (void)SfsTestPeer::get_inode(*vol.fs, 7); });
  EXPECT_EQ(message.rfind("assertion failed: !self.free_map.read()[id]", 0), 0U) << message;
  // The check on the map comes before the device read and before the cache entry, so a refused
  // load leaves no trace in either.
  EXPECT_TRUE(vol.device->calls().empty());
  EXPECT_TRUE(SfsTestPeer::inodes(*vol.fs).read()->empty());
}

TEST_F(AllocTest, NumbersBeyondTheMapAreFatal) {
  auto vol = create_volume(TOOL_CAPACITY);
  // 4 map blocks describe blocks 0 .. 131071; the next number has no bit.
  for (const uint64_t beyond : {uint64_t{4} * BITS_PER_BLOCK, uint64_t{1} << 40}) {
    const std::string freed = fatal_message_of([&] { SfsTestPeer::free_block(*vol.fs, beyond); });
    EXPECT_NE(freed, "(no fatal error)") << beyond;
    // The stop must come from the range of the map. An assertion message would mean that a bit had
    // been looked up for a number that has none.
    EXPECT_EQ(freed.find("assertion failed"), std::string::npos) << freed;
    const std::string loaded =
        fatal_message_of([&] { (void)SfsTestPeer::get_inode(*vol.fs, beyond); });
    EXPECT_NE(loaded, "(no fatal error)") << beyond;
  }
  EXPECT_EQ(unused_blocks(*vol.fs), 131065U);
  EXPECT_FALSE(super_block_dirty(*vol.fs));
}

// ------------------------------------------------------------------ inode cache

TEST_F(AllocTest, RootInodeIsOneSharedObject) {
  auto vol = create_volume(TOOL_CAPACITY);
  auto first = vol.fs->root_inode();
  auto second = vol.fs->root_inode();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(SfsTestPeer::get_inode(*vol.fs, ROOT_INODE_ID).get(), first.get());
  EXPECT_EQ(first->as_any_ref().downcast<INodeImpl>()->id, ROOT_INODE_ID);
}

TEST_F(AllocTest, GetInodeReadsOnceWhileHeldAndAgainAfterRelease) {
  auto vol = create_volume(TOOL_CAPACITY);
  auto first = SfsTestPeer::get_inode(*vol.fs, 1);
  ASSERT_EQ(vol.device->calls().size(), 1U);
  EXPECT_EQ(vol.device->calls()[0].offset, BLOCK_SIZE);
  // Only the 128-byte record at the start of the block is read, not the whole 4096 bytes.
  EXPECT_EQ(vol.device->calls()[0].length, 128U);
  EXPECT_FALSE(SfsTestPeer::disk_inode(*first).read()->is_dirty());
  EXPECT_EQ(record_of(*first), stored_inode(*vol.device, 1));

  auto second = SfsTestPeer::get_inode(*vol.fs, 1);
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(vol.device->count(DevOp::Read), 1U);

  // A weak pointer watches the object without keeping it alive. It expires only if the cache holds
  // no strong reference either, which is what forces the next `get_inode` back to the device.
  std::weak_ptr<INodeImpl> old = first;
  first.reset();
  second.reset();
  ASSERT_TRUE(old.expired());
  vol.device->clear_calls();
  auto third = SfsTestPeer::get_inode(*vol.fs, 1);
  EXPECT_EQ(vol.device->count(DevOp::Read), 1U);
  EXPECT_EQ(vol.device->calls()[0].offset, BLOCK_SIZE);
  // This guard is held to the end of the test. Locals are destroyed in reverse order, so it is
  // released before `third` and the volume go away.
  const auto cache = SfsTestPeer::inodes(*vol.fs).read();
  ASSERT_EQ(cache->count(1), 1U);
  EXPECT_EQ(cache->at(1).lock(), third) << "the cache refers to the newly built object";
}

TEST_F(AllocTest, ConcurrentLoadsOfOneInodeShareOneObject) {
  auto vol = create_volume(TOOL_CAPACITY);
  constexpr int threads = 8;
  for (int round = 0; round < 20; ++round) {
    // The vector has its full size before the threads start, so each thread writes its own slot
    // without a lock. It is local to the round: its references end there, and the next round races
    // to load the inode anew.
    std::vector<std::shared_ptr<INodeImpl>> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.push_back(ostrel_fs::util::spawn(
          [&, t] { got[t] = SfsTestPeer::get_inode(*vol.fs, ROOT_INODE_ID); }));
    }
    // Joining makes the slots written by the workers visible here, so they can be compared without
    // further synchronization.
    for (auto& w : workers) w.join();
    for (int t = 1; t < threads; ++t) ASSERT_EQ(got[t].get(), got[0].get()) << "round " << round;
  }
}

// ------------------------------------------------------------------ new inodes

TEST_F(AllocTest, NewInodesStartFromTheTemplateOfTheirKind) {
  auto vol = create_volume(TOOL_CAPACITY);
  auto file = SfsTestPeer::new_inode_file(*vol.fs);
  auto link = SfsTestPeer::new_inode_symlink(*vol.fs);
  // This 7 is the device inode id the record must carry. It has nothing to do with block 7, which
  // the file above received.
  auto chardev = SfsTestPeer::new_inode_chardevice(*vol.fs, 7);
  ASSERT_TRUE(file && link && chardev);
  EXPECT_EQ((*file)->id, 7U);
  EXPECT_EQ((*link)->id, 8U);
  EXPECT_EQ((*chardev)->id, 9U);
  EXPECT_EQ(unused_blocks(*vol.fs), 131062U);

  struct Want {
    std::shared_ptr<INodeImpl> inode;
    DiskFileType type;
    uint64_t device_inode_id;
  };
  const std::vector<Want> wants = {{*file, DiskFileType::File, NO_DEVICE},
                                   {*link, DiskFileType::SymLink, NO_DEVICE},
                                   {*chardev, DiskFileType::CharDevice, 7}};
  // The records exist only in memory until this flush, and `stored_inode` below looks at the
  // device.
  ASSERT_TRUE(vol.fs->sync().has_value());
  for (const auto& w : wants) {
    // Only two fields are set, so the comparisons also require every other field to have its
    // default value.
    DiskInode expected;
    expected.file_type = w.type;
    expected.device_inode_id = w.device_inode_id;
    EXPECT_EQ(w.inode->device_inode_id, w.device_inode_id);
    EXPECT_EQ(record_of(*w.inode), expected) << w.inode->id;
    EXPECT_EQ(stored_inode(*vol.device, w.inode->id), expected) << w.inode->id;
    EXPECT_EQ(SfsTestPeer::get_inode(*vol.fs, w.inode->id), w.inode) << "entered in the cache";
  }
}

TEST_F(AllocTest, NewInodeIsWrittenBackEvenIfNothingChangesIt) {
  auto vol = create_volume(TOOL_CAPACITY);
  auto file = SfsTestPeer::new_inode_file(*vol.fs);
  ASSERT_TRUE(file.has_value());
  // A new inode is dirty from the start. Otherwise `sync_all` would skip it and its block would
  // keep whatever it held before.
  EXPECT_TRUE(SfsTestPeer::disk_inode(*(*file)).read()->is_dirty());
  vol.device->clear_calls();
  ASSERT_TRUE((*file)->sync_all().has_value());
  EXPECT_EQ(vol.device->count(DevOp::Write), 1U);
  EXPECT_EQ(stored_inode(*vol.device, 7).file_type, DiskFileType::File);
}

// ------------------------------------------------------------------ trace records

TEST_F(AllocTest, AllocAndFreeEmitTraceRecords) {
  auto vol = create_volume(TOOL_CAPACITY);
  {
    CapturedLog log;
    for (uint64_t b = 7; b <= 26; ++b) ASSERT_EQ(SfsTestPeer::alloc_block(*vol.fs), b);
    SfsTestPeer::free_block(*vol.fs, 9);
    SfsTestPeer::free_block(*vol.fs, 26);
    const auto entries = log.entries();
    // 20 allocations, for blocks 7 to 26, and two frees give 22 records.
    ASSERT_EQ(entries.size(), 22U);
    for (const auto& e : entries) {
      EXPECT_EQ(e.target, "ostrel_fs_sfs");
      // The local `log` does not hide the namespace here, because a name before `::` is looked up
      // only among namespaces and types.
      EXPECT_EQ(e.level, log::Level::Trace);
    }
    EXPECT_EQ(entries[0].message, "alloc block 0x7");
    // Entry i belongs to block 7 + i, so entry 3 is block 10 and entry 19 is block 26, written in
    // hexadecimal without padding.
    EXPECT_EQ(entries[3].message, "alloc block 0xa");
    EXPECT_EQ(entries[19].message, "alloc block 0x1a");
    EXPECT_EQ(entries[20].message, "free block 0x9");
    EXPECT_EQ(entries[21].message, "free block 0x1a");
  }
  // The capture ended with the inner scope, and it must not leave its logger installed for later
  // tests.
  EXPECT_FALSE(log::has_logger());
}

}  // namespace
