// Formatting a new volume (`SimpleFileSystem::create`) and making new
// directories (`new_inode_dir`): the exact bytes of a fresh image, the
// geometry for small and boundary capacities, and the layout of a new
// directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "support/host_files.hpp"
#include "support/mem_device.hpp"
#include "support/sfs_peer.hpp"

namespace {

using ostrel_fs::util::FatalError;
using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsInfo;
using ostrel_fs_sfs::INodeImpl;
using ostrel_fs_sfs::SfsTestPeer;
using ostrel_fs_sfs::SimpleFileSystem;
using tamblet_test::DevOp;
using tamblet_test::MemDevice;

// Block size used for all offsets here. One free-map block of this size holds 4096 * 8 = 32768
// bits, one for each block of the volume.
constexpr uint64_t BLOCK = 4096;
// 0x20000000 / 4096 gives 131072 blocks, which fill exactly four free-map blocks.
constexpr uint64_t MIB512 = 0x20000000;

// Stores the low `width` bytes of `value`, lowest byte first: 131072 (0x00020000) with width 4
// becomes 00 00 02 00. Nothing is bounds-checked, so the image must already reach offset + width,
// and width may not exceed 8.
void put_le(std::vector<uint8_t>& image, uint64_t offset, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Inverse of put_le. Each byte is widened to 64 bits before the shift, so that widths above 4 do
// not shift an int out of range.
uint64_t get_le(const std::vector<uint8_t>& image, uint64_t offset, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= uint64_t{image[offset + i]} << (8 * i);
  return value;
}

// Copies the characters alone, with no length or terminator; the zeros after them come from the
// zero-filled image. The image must already be large enough.
void put_text(std::vector<uint8_t>& image, uint64_t offset, const std::string& text) {
  std::copy(text.begin(), text.end(), image.begin() + static_cast<ptrdiff_t>(offset));
}

// The image a 512 MiB format leaves on an empty store, built byte by byte:
// super block, root record, four free-map blocks, the root's two entries.
std::vector<uint8_t> expected_fresh_512mib_image() {
  // The image ends with the root's entries and not at a block boundary: 6 * 4096 + 520 = 25096
  // bytes.
  std::vector<uint8_t> image(6 * BLOCK + 520, 0);
  put_le(image, 0, 0x2F8DBE2B, 4);
  put_le(image, 4, 131072, 4);
  // Seven of the 131072 blocks are taken: super block, root record, four free-map blocks and the
  // root's content.
  put_le(image, 8, 131065, 4);
  put_text(image, 12, "simple file system");
  put_le(image, 44, 4, 4);

  // The root's record is in block 1, which is why its inode id is 1 in the entries below.
  const uint64_t root = BLOCK;
  put_le(image, root + 0, 520, 4);  // size
  put_le(image, root + 4, 2, 2);    // Dir
  put_le(image, root + 6, 2, 2);    // nlinks
  put_le(image, root + 8, 1, 4);    // blocks
  // The root's content follows the free map: blocks 2 to 5 hold the map, so the content is block
  // 6.
  put_le(image, root + 12, 6, 4);   // direct[0]
  put_le(image, root + 72, 100, 8);  // device_inode_id

  // Bits 7 .. 131071 set: the whole of blocks 2..5 but the low 7 bits.
  for (uint64_t byte = 2 * BLOCK; byte < 6 * BLOCK; ++byte) image[byte] = 0xFF;
  // A set bit means a free block. Blocks 0 to 6 are in use, so of the first byte only bit 7 stays
  // set.
  image[2 * BLOCK] = 0x80;

  // Each entry takes 260 bytes, a 4-byte inode id and then the name, so two entries make the size
  // of 520. Both ids are 1 because the root is its own parent.
  const uint64_t content = 6 * BLOCK;
  put_le(image, content, 1, 4);
  put_text(image, content + 4, ".");
  put_le(image, content + 260, 1, 4);
  put_text(image, content + 264, "..");
  return image;
}

// Returns null after recording a failure, since gtest's ASSERT macros cannot be used in a function
// that returns a value. Callers assert the pointer before using it.
std::shared_ptr<SimpleFileSystem> format(const std::shared_ptr<ostrel_fs::dev::Device>& device,
                                         uint64_t capacity) {
  auto volume = SimpleFileSystem::create(device, capacity);
  EXPECT_TRUE(volume.has_value());
  return volume ? *volume : nullptr;
}

// If listing fails, the empty vector returned also makes the caller's comparison fail, so the test
// goes on without reading a missing value.
std::vector<std::string> root_names(SimpleFileSystem& volume) {
  auto names = volume.root_inode()->list();
  EXPECT_TRUE(names.has_value());
  return names ? *names : std::vector<std::string>{};
}

TEST(FormatTest, FreshImageOnAnEmptyHostFileHasExactlyTheFormattedBytes) {
  const tamblet_test::TempDir dir("tamblet_format");
  const std::string image_path = dir / "sfs.img";
  tamblet_test::write_host_text(image_path, "");
  FsInfo made_info;
  {
    auto device = ostrel_fs::dev::HostFileDevice::open_existing(image_path);
    ASSERT_TRUE(device.has_value());
    auto volume = format(*device, MIB512);
    ASSERT_TRUE(volume);
    made_info = volume->info();
  }
  const auto image = tamblet_test::read_host_file(image_path);
  // Fatal on mismatch, because the decode below reads 48 bytes straight from the buffer.
  ASSERT_EQ(image.size(), 25096U);
  EXPECT_TRUE(image == expected_fresh_512mib_image());

  const auto sb = ostrel_fs_sfs::structs::SuperBlock::decode(
      std::span<const uint8_t, 48>(image.data(), 48));
  EXPECT_EQ(sb.to_string(),
            "SuperBlock { magic: 797818411, blocks: 131072, unused_blocks: 131065, info: simple "
            "file system, freemap_blocks: 4 }");

  {
    auto device = ostrel_fs::dev::HostFileDevice::open_existing(image_path);
    ASSERT_TRUE(device.has_value());
    auto reopened = SimpleFileSystem::open(*device);
    ASSERT_TRUE(reopened.has_value());
    // The counts read back from the image must equal those the volume reported just after
    // formatting.
    EXPECT_EQ((*reopened)->info(), made_info);
    EXPECT_EQ(root_names(**reopened), (std::vector<std::string>{".", ".."}));
  }
  // Opening and listing writes nothing back.
  EXPECT_TRUE(tamblet_test::read_host_file(image_path) == expected_fresh_512mib_image());
}

TEST(FormatTest, FreshImageOnAMemDeviceLeavesOtherBytesAndReadsNothing) {
  // A store that held something before: only the format's own bytes change.
  constexpr uint8_t OLD = 0xCC;
  // The store is only 16 blocks long although the volume claims 131072. That is enough, as
  // formatting writes nothing beyond the root's content in block 6.
  auto device = std::make_shared<MemDevice>(std::vector<uint8_t>(16 * BLOCK, OLD));
  FsInfo made_info;
  {
    auto volume = format(device, MIB512);
    ASSERT_TRUE(volume);
    // Checked before anything else uses the volume, so the count covers formatting alone.
    EXPECT_EQ(device->count(DevOp::Read), 0U);
    made_info = volume->info();
    EXPECT_EQ(made_info.total_blocks, 131072U);
    EXPECT_EQ(made_info.free_blocks, 131065U);
    EXPECT_EQ(made_info.max_name_length, 255U);
    EXPECT_EQ(made_info.block_size, 4096U);
  }
  const auto image = device->bytes();
  ASSERT_EQ(image.size(), 16 * BLOCK);
  const auto fresh = expected_fresh_512mib_image();
  // Half-open byte ranges: the 48-byte super block, the 128-byte root record, the four whole map
  // blocks and the two entries. The last one ends where the expected image ends, so indexing
  // `fresh` inside a range stays in bounds.
  const std::vector<std::pair<uint64_t, uint64_t>> written = {
      {0, 48}, {BLOCK, BLOCK + 128}, {2 * BLOCK, 6 * BLOCK}, {6 * BLOCK, 6 * BLOCK + 520}};
  for (uint64_t i = 0; i < image.size(); ++i) {
    bool inside = false;
    for (const auto& [begin, end] : written) inside = inside || (i >= begin && i < end);
    const uint8_t want = inside ? fresh[i] : OLD;
    if (image[i] != want) {
      ADD_FAILURE() << "byte " << i << " is " << int{image[i]} << ", expected " << int{want};
      // Stop at the first difference, so that a shifted layout does not report thousands of bytes.
      break;
    }
  }
  // Comparing bytes would miss a write that put back the old value, so the recorded calls are
  // checked too. A write must lie wholly within one range; one that spans two ranges fails.
  for (const auto& call : device->calls()) {
    if (call.op != DevOp::Write) continue;
    bool inside = false;
    for (const auto& [begin, end] : written) {
      inside = inside || (call.offset >= begin && call.offset + call.length <= end);
    }
    EXPECT_TRUE(inside) << "write at " << call.offset << " length " << call.length;
  }
  EXPECT_GE(device->count(DevOp::Sync), 1U);

  auto reopened = SimpleFileSystem::open(device);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->info(), made_info);
  EXPECT_EQ(root_names(**reopened), (std::vector<std::string>{".", ".."}));
  const auto root = std::dynamic_pointer_cast<INodeImpl>((*reopened)->root_inode());
  ASSERT_TRUE(root);
  const auto meta = root->metadata();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->inode_id, 1U);
  EXPECT_EQ(meta->size, 520U);
  EXPECT_EQ(meta->link_count, 2U);
  EXPECT_EQ(meta->block_count, 1U);
  EXPECT_EQ(meta->file_type, FileType::Dir);
  // Compares pointers, not ids: looking up the root's parent must give the same inode object that
  // is already held in `root`.
  EXPECT_EQ((*reopened)->root_inode()->find("..").value(), root);
}

TEST(FormatTest, TooFewBlocksIsFatalAndTouchesNothing) {
  // These are 0, 1 and 15 blocks; 61440 is the largest capacity that is still too small, as one
  // byte more rounds up to 16 blocks.
  for (const uint64_t capacity : {uint64_t{0}, uint64_t{4096}, uint64_t{61440}}) {
    SCOPED_TRACE(capacity);
    auto device = std::make_shared<MemDevice>();
    try {
      SimpleFileSystem::create(device, capacity).ignore_error("the call stops with a fatal error");
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& error) {
      EXPECT_STREQ(error.what(), "space too small");
    }
    // The size has to be checked before the first device call, otherwise a refused format could
    // damage what the store held.
    EXPECT_TRUE(device->calls().empty());
  }
}

TEST(FormatTest, BlockCountAbove32BitsIsRefusedWithoutTouchingTheDevice) {
  // The first is exactly 2^32 blocks, one more than 32 bits can hold. The second is one byte past
  // 2^32 - 1 blocks and rounds up to the same count. With the last, adding 4095 to round up would
  // wrap around 64 bits, and it must still be refused.
  for (const uint64_t capacity :
       {(uint64_t{1} << 32) * BLOCK, (uint64_t{1} << 32) * BLOCK - BLOCK + 1, UINT64_MAX}) {
    SCOPED_TRACE(capacity);
    auto device = std::make_shared<MemDevice>();
    const auto volume = SimpleFileSystem::create(device, capacity);
    ASSERT_FALSE(volume.has_value());
    EXPECT_EQ(volume.error(), FsError::InvalidParam);
    EXPECT_TRUE(device->calls().empty());
  }
}

// One capacity in bytes with the block count and free-map length it must produce. Both are rounded
// up.
struct Geometry {
  uint64_t capacity;
  uint64_t blocks;
  uint64_t freemap_blocks;
};

// Free-map bits after formatting: set exactly from F+3 (F+2 is the root's
// content) up to N-1, both in memory and, after the end of the volume, on
// the device.
TEST(FormatTest, GeometryFollowsTheCapacity) {
  // The cases sit on either side of a rounding step: 61441 and 65536 both give 16 blocks, while
  // 2^27 bytes fill one map block exactly and a single byte more needs a second.
  const std::vector<Geometry> cases = {
      {61441, 16, 1},
      {65536, 16, 1},
      {uint64_t{1} << 27, 32768, 1},
      {(uint64_t{1} << 27) + 1, 32769, 2},
      {MIB512 + 1, 131073, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    auto device = std::make_shared<MemDevice>();
    {
      auto volume = format(device, c.capacity);
      ASSERT_TRUE(volume);
      const auto info = volume->info();
      EXPECT_EQ(info.total_blocks, c.blocks);
      // The blocks in use are the super block, the root record, the map itself and the root's
      // content, hence F + 3. With 16 blocks and F = 1, 12 are free.
      EXPECT_EQ(info.free_blocks, c.blocks - c.freemap_blocks - 3);
      EXPECT_EQ(info.total_inodes, c.blocks);
      EXPECT_EQ(info.free_inodes, c.blocks - c.freemap_blocks - 3);
      EXPECT_EQ(SfsTestPeer::super_block(*volume).read()->get().freemap_blocks, c.freemap_blocks);
      {
        // `map` has to stay in scope as long as `bits`, which refers into it.
        const auto map = SfsTestPeer::free_map(*volume).read();
        const auto& bits = map->get();
        // The map is sized in whole blocks, so it can have bits beyond the volume's end. These
        // must be clear, or blocks that do not exist could be handed out.
        ASSERT_EQ(bits.size(), c.freemap_blocks * 32768);
        EXPECT_EQ(bits.count_ones(), c.blocks - c.freemap_blocks - 3);
        for (uint64_t b = 0; b < bits.size(); ++b) {
          // For 32769 blocks and F = 2, bits 5 to 32768 are set out of 65536.
          const bool want = b >= c.freemap_blocks + 3 && b < c.blocks;
          if (bits.get(b) != want) {
            ADD_FAILURE() << "bit " << b;
            break;
          }
        }
      }
      const auto root = std::dynamic_pointer_cast<INodeImpl>(volume->root_inode());
      EXPECT_EQ(SfsTestPeer::disk_inode(*root).read()->get().direct[0], c.freemap_blocks + 2);
    }
    const auto image = device->bytes();
    ASSERT_GE(image.size(), (c.freemap_blocks + 2) * BLOCK + 520);
    EXPECT_EQ(get_le(image, 4, 4), c.blocks);
    EXPECT_EQ(get_le(image, 8, 4), c.blocks - c.freemap_blocks - 3);
    EXPECT_EQ(get_le(image, 44, 4), c.freemap_blocks);
    uint64_t ones = 0;
    for (uint64_t byte = 2 * BLOCK; byte < (2 + c.freemap_blocks) * BLOCK; ++byte) {
      ones += static_cast<uint64_t>(__builtin_popcount(image[byte]));
    }
    EXPECT_EQ(ones, c.blocks - c.freemap_blocks - 3);
    // The count alone would not show a shifted run of bits, so the last block is checked by
    // itself. For 32769 blocks, bit 32768 is the lowest bit of the first byte in the second map
    // block.
    const uint64_t last_bit = c.blocks - 1;
    EXPECT_NE(image[2 * BLOCK + last_bit / 8] & (1U << (last_bit % 8)), 0);
  }
}

TEST(FormatTest, SmallestVolumeIsUsable) {
  auto device = std::make_shared<MemDevice>();
  {
    auto volume = format(device, 61441);
    ASSERT_TRUE(volume);
    auto file = volume->root_inode()->create("f", FileType::File, 0777);
    ASSERT_TRUE(file.has_value());
    // Lowest free block: 3 is the root's content, so the file is inode 4.
    EXPECT_EQ((*file)->metadata()->inode_id, 4U);
    // A new volume of 16 blocks has 12 free; the empty file takes one for its inode and none for
    // content.
    EXPECT_EQ(volume->info().free_blocks, 11U);
  }
  auto reopened = SimpleFileSystem::open(device);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->info().free_blocks, 11U);
  EXPECT_EQ(root_names(**reopened), (std::vector<std::string>{".", "..", "f"}));
}

TEST(FormatTest, NewDirectoryHasItsTwoEntriesAndNoLinks) {
  auto device = std::make_shared<MemDevice>();
  auto volume = format(device, 1 << 20);
  ASSERT_TRUE(volume);
  const uint64_t free_before = volume->info().free_blocks;
  {
    // The 5 is the parent's id, which should come back in the ".." entry; no inode with that id
    // has been made here.
    auto made = SfsTestPeer::new_inode_dir(*volume, 5);
    ASSERT_TRUE(made.has_value());
    const auto& dir = *made;
    // One block goes to the inode and one to the content that holds the two entries.
    EXPECT_EQ(volume->info().free_blocks, free_before - 2);
    const auto meta = dir->metadata();
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->size, 520U);
    EXPECT_EQ(meta->block_count, 1U);
    // Still zero because no parent names the directory yet, which is also what lets its blocks be
    // freed at the end of this scope.
    EXPECT_EQ(meta->link_count, 0U);
    EXPECT_EQ(meta->file_type, FileType::Dir);
    EXPECT_EQ(meta->special_device_id, 100U);
    {
      const auto record = SfsTestPeer::disk_inode(*dir).read();
      EXPECT_EQ(record->get().nlinks, 0U);
      EXPECT_EQ(record->get().blocks, 1U);
      EXPECT_EQ(record->get().device_inode_id, 100U);
    }
    std::array<uint8_t, 260> entry{};
    ASSERT_EQ(SfsTestPeer::_read_at(*dir, 0, entry).value(), 260U);
    const auto self = ostrel_fs_sfs::structs::DiskDirEntry::decode(entry);
    EXPECT_EQ(self.id, dir->id);
    EXPECT_EQ(self.name.as_ref().value(), ".");
    ASSERT_EQ(SfsTestPeer::_read_at(*dir, 260, entry).value(), 260U);
    const auto up = ostrel_fs_sfs::structs::DiskDirEntry::decode(entry);
    EXPECT_EQ(up.id, 5U);
    EXPECT_EQ(up.name.as_ref().value(), "..");
    EXPECT_EQ(dir->get_entry(0).value(), ".");
    EXPECT_EQ(dir->get_entry(1).value(), "..");
    EXPECT_EQ(dir->get_entry(2).error(), FsError::EntryNotFound);
  }
  // Named by no entry, the directory gives both blocks back when released.
  EXPECT_EQ(volume->info().free_blocks, free_before);
}

TEST(FormatTest, NewDirectoryWithoutRoomLeavesNothingBehind) {
  auto device = std::make_shared<MemDevice>();
  auto volume = format(device, 65536);
  ASSERT_TRUE(volume);
  // Leave exactly one free block: room for the inode but not its content.
  while (volume->info().free_blocks > 1) ASSERT_TRUE(SfsTestPeer::alloc_block(*volume).has_value());
  {
    const auto made = SfsTestPeer::new_inode_dir(*volume, 1);
    // The inode's block can be taken but the content's cannot, so the failed call has to return
    // the first one; the counter and the map below must both show it free again.
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), FsError::NoDeviceSpace);
  }
  EXPECT_EQ(volume->info().free_blocks, 1U);
  EXPECT_EQ(SfsTestPeer::free_map(*volume).read()->get().count_ones(), 1U);
  // The same failure through the public call: the root must gain neither an entry nor the extra
  // link a subdirectory would bring.
  const auto created = volume->root_inode()->create("d", FileType::Dir, 0777);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), FsError::NoDeviceSpace);
  EXPECT_EQ(volume->info().free_blocks, 1U);
  EXPECT_EQ(root_names(*volume), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(volume->root_inode()->metadata()->link_count, 2U);

  while (volume->info().free_blocks > 0) ASSERT_TRUE(SfsTestPeer::alloc_block(*volume).has_value());
  // With no block left, the allocation for the inode itself fails, an earlier point than in the
  // case above.
  const auto none = SfsTestPeer::new_inode_dir(*volume, 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), FsError::NoDeviceSpace);
}

}  // namespace
