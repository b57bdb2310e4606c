// Damaged and hostile images: a few bytes changed on a tiny image made by the
// library. Nothing read from an image may size an allocation or a walk, name
// a block to load or write, or free a block, before it has been checked; a
// damaged image is reported (`WrongFs`, `DeviceError`, or a fatal error where
// the operation has no error result), never written over. Reading changes
// nothing.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "support/mem_device.hpp"
#include "support/sfs_fixture.hpp"

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::INode;
using ostrel_fs_sfs::SimpleFileSystem;
using namespace ostrel_fs_sfs::structs;
using tamblet_test::fatal_message_of;
using tamblet_test::MemDevice;
using tamblet_test::stored_entry;
using tamblet_test::stored_inode;

constexpr uint64_t BLOCK = 4096;
// 64 blocks: one free-map block (block 2), the root's entries in block 3.
constexpr uint64_t CAPACITY = 64 * BLOCK;
constexpr uint64_t ROOT_CONTENT = 3;
constexpr uint64_t MAP = 2 * BLOCK;

// Offsets inside a DiskInode record.
constexpr uint64_t NLINKS_AT = 6;

std::vector<uint8_t> le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

std::vector<uint8_t> bytes_of(size_t length, uint8_t value) {
  return std::vector<uint8_t>(length, value);
}

class HostileImageTest : public tamblet_test::MountedVolumeTest {
 protected:
  void SetUp() override { mount_new(CAPACITY); }

  // A new file `name` in the root holding `length` bytes; its inode number.
  uint64_t new_file(const std::string& name, uint64_t length) {
    auto file = root->create(name, FileType::File, 0777).value();
    EXPECT_EQ(file->write_at(0, bytes_of(length, 0x66)).value(), length);
    return file->metadata().value().inode_id;
  }

  // Ends the volume (everything is written back) so that the device can be
  // changed, then changes it and mounts it again.
  void poke_and_remount(uint64_t offset, const std::vector<uint8_t>& bytes) {
    root.reset();
    volume.reset();
    device->poke(offset, bytes);
    remount();
  }

  // Ends the volume; what it wrote back is on the device afterwards.
  void end_volume() {
    root.reset();
    volume.reset();
  }

  bool stored_free(uint64_t block) const {
    return (device->bytes(MAP + block / 8, 1)[0] >> (block % 8)) & 1;
  }
};

// ------------------------------------------------------------------ nlinks 0

TEST_F(HostileImageTest, InodeLoadedWithoutLinksIsNeverReclaimed) {
  const uint64_t id = new_file("f", 5000);
  poke_and_remount(id * BLOCK + NLINKS_AT, le16(0));
  const uint64_t free_before = free_blocks();
  const auto image = device->bytes();
  {
    auto found = root->find("f");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)->metadata()->link_count, 0U);
  }
  // Another lookup finds the same blocks, and a new file does not get them.
  auto again = root->find("f");
  ASSERT_TRUE(again.has_value());
  again->reset();
  const uint64_t other = new_file("g", 10);
  EXPECT_NE(other, id);
  EXPECT_FALSE(stored_free(id));
  EXPECT_EQ(free_blocks(), free_before - 2);
  root->unlink("g").value();
  end_volume();
  EXPECT_EQ(device->bytes(0, 3 * BLOCK), std::vector<uint8_t>(image.begin(), image.begin() + 3 * BLOCK))
      << "super block and free map as before";
}

TEST_F(HostileImageTest, RootWithoutLinksReadsWithoutChangingTheImage) {
  new_file("f", 100);
  poke_and_remount(ROOT_INODE_ID * BLOCK + NLINKS_AT, le16(0));
  const auto image = device->bytes();
  EXPECT_EQ(root->list().value(), (std::vector<std::string>{".", "..", "f"}));
  end_volume();
  EXPECT_EQ(device->bytes(), image);
  remount();
  EXPECT_EQ(root->list().value(), (std::vector<std::string>{".", "..", "f"}));
}

// ------------------------------------------------------------------ entries

// Entry 2 of the root ("x") is made to name something that is no inode.
TEST_F(HostileImageTest, EntriesNamingNoInodeAreDeviceErrorsAndNothingIsWritten) {
  new_file("x", 10);
  new_file("other", 10);
  const uint64_t entry_2 = ROOT_CONTENT * BLOCK + 2 * DIR_ENTRY_SIZE;
  struct Case {
    std::string label;
    uint32_t id;
  };
  const std::vector<Case> cases = {
      {"the super block", 0},     {"the free map", 2},          {"a free block", 40},
      {"beyond the volume", 64},  {"beyond the free map", 40000}, {"far beyond", 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    poke_and_remount(entry_2, le32(c.id));
    const auto image = device->bytes();
    EXPECT_EQ(root->find("x").error(), FsError::DeviceError);
    EXPECT_EQ(root->get_entry_with_metadata(2).error(), FsError::DeviceError);
    EXPECT_EQ(root->unlink("x").error(), FsError::DeviceError);
    EXPECT_EQ(root->move_("x", root, "y").error(), FsError::DeviceError);
    EXPECT_EQ(root->move_("other", root, "x").error(), FsError::DeviceError);
    EXPECT_EQ(root->list().value(), (std::vector<std::string>{".", "..", "x", "other"}));
    end_volume();
    EXPECT_EQ(device->bytes(), image);
    remount();
  }
}

// Entry 2 of the root names block 40, which the free map is made to mark in
// use but which lies beyond the end of the image (the device holds only the
// blocks written so far). Found by the fuzz harness: loading the record
// stopped the program with "cannot read block 40".
TEST_F(HostileImageTest, EntryNamingABlockBeyondTheImageIsADeviceError) {
  new_file("x", 10);
  end_volume();
  constexpr uint64_t PAST_END = 40;
  ASSERT_LT(device->bytes().size(), PAST_END * BLOCK);
  device->poke(ROOT_CONTENT * BLOCK + 2 * DIR_ENTRY_SIZE, le32(PAST_END));
  uint8_t byte = device->bytes(MAP + PAST_END / 8, 1)[0];
  byte = static_cast<uint8_t>(byte & ~(1u << (PAST_END % 8)));
  device->poke(MAP + PAST_END / 8, std::vector<uint8_t>{byte});
  const uint32_t unused = tamblet_test::stored_super_block(*device).unused_blocks;
  device->poke(8, le32(unused - 1));
  remount();
  const auto image = device->bytes();
  std::vector<FsError> errors;
  EXPECT_EQ(fatal_message_of([&] {
              errors.push_back(root->find("x").error());
              errors.push_back(root->get_entry_with_metadata(2).error());
              errors.push_back(root->unlink("x").error());
              errors.push_back(root->move_("x", root, "y").error());
            }),
            "(no fatal error)");
  EXPECT_EQ(errors, std::vector<FsError>(4, FsError::DeviceError));
  end_volume();
  EXPECT_EQ(device->bytes(), image);
}

TEST_F(HostileImageTest, EntryWithTooFewLinksCannotBeUnlinked) {
  new_file("f", 10);
  auto dir = root->create("d", FileType::Dir, 0777).value();
  const uint64_t dir_id = dir->metadata()->inode_id;
  dir.reset();
  const uint64_t file_id = root->find("f").value()->metadata()->inode_id;
  poke_and_remount(file_id * BLOCK + NLINKS_AT, le16(0));
  poke_and_remount(dir_id * BLOCK + NLINKS_AT, le16(1));
  const auto image = device->bytes();
  EXPECT_EQ(root->unlink("f").error(), FsError::DeviceError);
  EXPECT_EQ(root->unlink("d").error(), FsError::DeviceError);
  end_volume();
  EXPECT_EQ(device->bytes(), image);
}

// ------------------------------------------------------------------ records

TEST_F(HostileImageTest, DamagedRecordsAreDeviceErrorsBeforeAnyUse) {
  const uint64_t id = new_file("f", 2 * BLOCK);
  const DiskInode stored = stored_inode(*device, id);
  struct Case {
    std::string label;
    void (*damage)(DiskInode&);
  };
  const std::vector<Case> cases = {
      {"a third block where size needs two", [](DiskInode& r) { r.blocks = 3; }},
      {"size and blocks larger than the volume",
       [](DiskInode& r) {
         r.size = 0xFFFFFFFF;
         r.blocks = 0x100000;
       }},
      {"content block 0 is the super block", [](DiskInode& r) { r.direct[0] = 0; }},
      {"content block in the free map", [](DiskInode& r) { r.direct[0] = 2; }},
      {"content block beyond the volume", [](DiskInode& r) { r.direct[1] = 64; }},
      {"content block marked free", [](DiskInode& r) { r.direct[1] = 50; }},
      {"type code 0", [](DiskInode& r) { r.file_type = static_cast<DiskFileType>(0); }},
      {"type code 6", [](DiskInode& r) { r.file_type = static_cast<DiskFileType>(6); }},
      {"type code 9", [](DiskInode& r) { r.file_type = static_cast<DiskFileType>(9); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DiskInode damaged = stored;
    c.damage(damaged);
    const auto bytes = damaged.encode();
    poke_and_remount(id * BLOCK, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    const auto image = device->bytes();
    EXPECT_EQ(root->find("f").error(), FsError::DeviceError);
    EXPECT_EQ(root->get_entry_with_metadata(2).error(), FsError::DeviceError);
    EXPECT_EQ(root->unlink("f").error(), FsError::DeviceError);
    end_volume();
    EXPECT_EQ(device->bytes(), image);
    device->poke(id * BLOCK, stored.encode());
    remount();
  }
}

// The root's 11 direct pointers all name its one content block: the listing
// would repeat the same entries over and over. 11 blocks cannot belong to an
// inode of a volume that uses 4.
TEST_F(HostileImageTest, RootWhosePointersRepeatIsRefusedBeforeItIsListed) {
  end_volume();
  std::vector<uint8_t> record = le32(11 * BLOCK);
  record.insert(record.end(), {2, 0, 2, 0});
  const auto blocks = le32(11);
  record.insert(record.end(), blocks.begin(), blocks.end());
  for (int i = 0; i < 11; ++i) {
    const auto direct = le32(ROOT_CONTENT);
    record.insert(record.end(), direct.begin(), direct.end());
  }
  device->poke(ROOT_INODE_ID * BLOCK, record);
  auto opened = SimpleFileSystem::open(device);
  ASSERT_TRUE(opened.has_value());
  volume = *opened;
  EXPECT_EQ(fatal_message_of([&] { (void)volume->root_inode(); }),
            "inode 1 has 11 blocks, but only 4 blocks are in use");
}

// ------------------------------------------------------------------ block maps

// A 13-block file reaches content block 12 through entry 0 of its indirect
// block; that entry is made to name something that is no content block.
TEST_F(HostileImageTest, IndirectEntriesAreCheckedBeforeContentMovesThroughThem) {
  const uint64_t id = new_file("f", 13 * BLOCK);
  const uint64_t indirect = stored_inode(*device, id).indirect;
  const uint32_t good = stored_entry(*device, indirect, 0);
  for (const uint32_t bad : {uint32_t{0}, uint32_t{1}, uint32_t{2}, uint32_t{64}}) {
    SCOPED_TRACE(bad);
    poke_and_remount(indirect * BLOCK, le32(bad));
    const auto image = device->bytes();
    auto file = root->find("f").value();
    std::vector<uint8_t> buf(10);
    EXPECT_EQ(file->read_at(12 * BLOCK, buf).error(), FsError::DeviceError);
    EXPECT_EQ(file->write_at(12 * BLOCK, buf).error(), FsError::DeviceError);
    EXPECT_EQ(file->resize(0).error(), FsError::DeviceError);
    EXPECT_EQ(file->metadata()->size, 13 * BLOCK);
    file.reset();
    end_volume();
    EXPECT_EQ(device->bytes(), image);
    device->poke(indirect * BLOCK, le32(good));
    remount();
  }
}

// A file claims 1037 blocks, so content block 1036 lies behind entry 0 of
// its double-indirect block (here the content block of another file), which
// is made to name something that is no second-level block. Found by the fuzz
// harness: the lookup read through that number, and a number beyond the
// image file stopped the program with "cannot read block N". The super block
// claims 1200 blocks on this 64-block image, so that 1037 blocks can be in
// use.
TEST_F(HostileImageTest, SecondLevelNumbersAreCheckedBeforeTheyAreReadThrough) {
  const uint64_t id = new_file("f", 100);
  const uint64_t other = stored_inode(*device, new_file("g", 100)).direct[0];
  end_volume();
  device->poke(4, le32(1200));
  DiskInode record = stored_inode(*device, id);
  record.size = 1037 * BLOCK;
  record.blocks = 1037;
  for (uint32_t i = 1; i < DIRECT_COUNT; ++i) record.direct[i] = 100 + i;
  record.indirect = static_cast<uint32_t>(other);
  record.db_indirect = static_cast<uint32_t>(other);
  const auto encoded = record.encode();
  device->poke(id * BLOCK, std::vector<uint8_t>(encoded.begin(), encoded.end()));
  for (const uint32_t bad : {uint32_t{1}, uint32_t{2}, uint32_t{1200}, uint32_t{0x66666666}}) {
    SCOPED_TRACE(bad);
    device->poke(other * BLOCK, le32(bad));
    remount();
    const auto image = device->bytes();
    auto file = root->find("f").value();
    std::vector<uint8_t> buf(10);
    ostrel_fs::vfs::FsResult<uint64_t> read = std::unexpected(FsError::NotSupported);
    ostrel_fs::vfs::FsResult<uint64_t> written = std::unexpected(FsError::NotSupported);
    ostrel_fs::vfs::FsResult<uint64_t> appended = std::unexpected(FsError::NotSupported);
    ostrel_fs::vfs::FsResult<void> cut = std::unexpected(FsError::NotSupported);
    const uint64_t free_before = free_blocks();
    EXPECT_EQ(fatal_message_of([&] {
                read = file->read_at(1036 * BLOCK, buf);
                written = file->write_at(1036 * BLOCK, buf);
                appended = file->write_at(1037 * BLOCK, buf);
                cut = file->resize(1036 * BLOCK);
              }),
              "(no fatal error)");
    ASSERT_FALSE(read.has_value() || written.has_value() || appended.has_value() ||
                 cut.has_value());
    EXPECT_EQ(read.error(), FsError::DeviceError);
    EXPECT_EQ(written.error(), FsError::DeviceError);
    EXPECT_EQ(appended.error(), FsError::DeviceError);
    EXPECT_EQ(cut.error(), FsError::DeviceError);
    EXPECT_EQ(file->metadata()->size, 1037 * BLOCK);
    EXPECT_EQ(free_blocks(), free_before);
    file.reset();
    end_volume();
    EXPECT_EQ(device->bytes(), image);
  }
}

// A 1-block file whose record still names a double-indirect block (here the
// content block of another file) grows past 1036 blocks. Found by the fuzz
// harness: the growth took that block as its own, wrote its second-level
// numbers into the other file's content and, when the volume ran out, freed
// blocks read back from it ("block N is already free"). Below 1036 blocks an
// inode owns no double-indirect block, so the growth takes a new one.
TEST_F(HostileImageTest, GrowthPastTheIndirectRangeIgnoresAStaleDoubleIndirectNumber) {
  for (const uint64_t blocks : {uint64_t{64}, uint64_t{1200}}) {
    SCOPED_TRACE(blocks);
    mount_new(blocks * BLOCK);
    const uint64_t id = new_file("f", 100);
    const uint64_t other = stored_inode(*device, new_file("g", 100)).direct[0];
    poke_and_remount(id * BLOCK + 64, le32(static_cast<uint32_t>(other)));
    const auto content = device->bytes(other * BLOCK, BLOCK);
    const uint64_t free_before = free_blocks();
    auto file = root->find("f").value();
    ostrel_fs::vfs::FsResult<void> grown = std::unexpected(FsError::NotSupported);
    EXPECT_EQ(fatal_message_of([&] { grown = file->resize(1037 * BLOCK); }), "(no fatal error)");
    if (blocks == 64) {
      ASSERT_FALSE(grown.has_value());
      EXPECT_EQ(grown.error(), FsError::NoDeviceSpace);
      EXPECT_EQ(free_blocks(), free_before);
    } else {
      EXPECT_TRUE(grown.has_value());
    }
    file.reset();
    end_volume();
    if (blocks != 64) {
      EXPECT_NE(stored_inode(*device, id).db_indirect, other);
    }
    EXPECT_TRUE(device->bytes(other * BLOCK, BLOCK) == content) << "the other file's block";
  }
}

// Entry 0 of the indirect block names a free block, or the file's own block
// 0 a second time: a shrink must give back nothing rather than free a block
// that is free already or that the file still names.
TEST_F(HostileImageTest, ShrinkGivesBackNothingWhenTheMapNamesBlocksNotItsOwn) {
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "a block named twice" : "a free block");
    mount_new(CAPACITY);
    const uint64_t id = new_file("f", 13 * BLOCK);
    const DiskInode record = stored_inode(*device, id);
    poke_and_remount(record.indirect * BLOCK, le32(twice ? record.direct[1] : 60));
    const uint64_t free_before = free_blocks();
    auto file = root->find("f").value();
    EXPECT_EQ(file->resize(BLOCK).error(), FsError::DeviceError);
    EXPECT_EQ(free_blocks(), free_before);
    EXPECT_EQ(file->metadata()->size, 13 * BLOCK);
    // Unlinked and released, it keeps its blocks too.
    file.reset();
    EXPECT_TRUE(root->unlink("f").has_value());
    EXPECT_EQ(free_blocks(), free_before);
  }
}

// ------------------------------------------------------------------ free map

TEST_F(HostileImageTest, SystemBlocksMarkedFreeAreNeverHandedOut) {
  for (const uint64_t system : {uint64_t{0}, uint64_t{2}}) {
    SCOPED_TRACE(system);
    mount_new(CAPACITY);
    const auto map = device->bytes(MAP + system / 8, 1);
    poke_and_remount(MAP + system / 8, {uint8_t(map[0] | (1U << (system % 8)))});
    const auto system_blocks = device->bytes(0, 3 * BLOCK);
    EXPECT_EQ(root->create("n", FileType::File, 0777).error(), FsError::NoDeviceSpace);
    end_volume();
    EXPECT_EQ(device->bytes(0, BLOCK), std::vector<uint8_t>(system_blocks.begin(),
                                                            system_blocks.begin() + BLOCK));
    EXPECT_EQ(device->bytes(BLOCK, 128),
              std::vector<uint8_t>(system_blocks.begin() + BLOCK, system_blocks.begin() + BLOCK + 128));
  }
}

// ------------------------------------------------------------------ open

TEST_F(HostileImageTest, SuperBlockSizesAreCheckedBeforeTheMapIsRead) {
  end_volume();
  struct Case {
    std::string label;
    uint32_t blocks;
    uint32_t freemap_blocks;
  };
  const std::vector<Case> cases = {
      {"a map larger than the volume needs", 64, 40},
      {"a map for 2^32 blocks on a 64-block volume", 64, 131072},
      {"a volume smaller than its own map", 2, 1},
  };
  const auto image = device->bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SuperBlock sb = tamblet_test::stored_super_block(*device);
    sb.blocks = c.blocks;
    sb.freemap_blocks = c.freemap_blocks;
    // Where it is small, the device holds what the map would need, so only
    // the check can stop the read.
    auto big = std::make_shared<MemDevice>(image);
    if (c.freemap_blocks < 64) big->poke((2 + c.freemap_blocks) * BLOCK, std::vector<uint8_t>(1, 0));
    big->poke(0, sb.encode());
    big->clear_calls();
    const auto opened = SimpleFileSystem::open(big);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), FsError::WrongFs);
    EXPECT_EQ(big->calls().size(), 1U) << "only the super block is read";
  }
}

// ------------------------------------------------------------------ moves

// Directories a and b name each other through "..", on a volume whose super
// block claims 2^32 - 1 blocks: the walk that keeps a directory from moving
// below itself must end at the loop.
TEST_F(HostileImageTest, MoveThroughADotDotLoopEnds) {
  auto a = root->create("a", FileType::Dir, 0777).value();
  auto b = a->create("b", FileType::Dir, 0777).value();
  auto c = root->create("c", FileType::Dir, 0777).value();
  const uint64_t a_id = a->metadata()->inode_id;
  const uint64_t b_id = b->metadata()->inode_id;
  a.reset();
  b.reset();
  c.reset();
  end_volume();
  const uint64_t a_content = stored_inode(*device, a_id).direct[0];
  SuperBlock sb = tamblet_test::stored_super_block(*device);
  sb.blocks = 0xFFFFFFFF;
  device->poke(0, sb.encode());
  device->poke(a_content * BLOCK + DIR_ENTRY_SIZE, le32(static_cast<uint32_t>(b_id)));
  remount();
  auto into = root->find("a").value()->find("b").value();
  EXPECT_EQ(root->move_("c", into, "c").error(), FsError::DeviceError);
  EXPECT_EQ(root->list().value(), (std::vector<std::string>{".", "..", "a", "c"}));
}

// A directory whose size holds only its "." entry is moved to another
// directory: its ".." cannot be rewritten, so the move is refused before
// anything changes (found by the fuzzer: the name index followed a write
// that never happened).
TEST_F(HostileImageTest, MoveOfADirectoryTooShortForItsDotDotIsRefused) {
  auto a = root->create("a", FileType::Dir, 0777).value();
  auto c = root->create("c", FileType::Dir, 0777).value();
  const uint64_t a_id = a->metadata()->inode_id;
  a.reset();
  c.reset();
  poke_and_remount(a_id * BLOCK, le32(DIR_ENTRY_SIZE));
  const auto image = device->bytes();
  auto into = root->find("c").value();
  EXPECT_EQ(root->move_("a", into, "a").error(), FsError::DeviceError);
  EXPECT_EQ(root->list().value(), (std::vector<std::string>{".", "..", "a", "c"}));
  into.reset();
  end_volume();
  EXPECT_EQ(device->bytes(), image);
}

// ------------------------------------------------------------------ format

// The root's content cannot be written (a host file-size limit, say): the
// half-made root is released, and block 1 must not become free.
TEST(HostileFormatTest, FailedFormatKeepsTheRootBlockInUse) {
  auto device = std::make_shared<MemDevice>();
  device->fail_when([](const tamblet_test::DevCall& call) {
    return call.op == tamblet_test::DevOp::Write && call.offset >= ROOT_CONTENT * BLOCK &&
           call.offset < (ROOT_CONTENT + 1) * BLOCK;
  });
  EXPECT_EQ(fatal_message_of([&] { (void)SimpleFileSystem::create(device, CAPACITY); }),
            "cannot write block 3 offset 0 to device");
  ostrel_fs::util::detail::clear_fatal_pending();
  const auto map = device->bytes(MAP, 1);
  ASSERT_EQ(map.size(), 1U) << "the volume wrote its free map back";
  EXPECT_EQ(map[0] & 0x0F, 0) << "blocks 0 to 3 (super block, root, map, root content) in use";
}

}  // namespace
