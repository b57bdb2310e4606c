// The validating image reader on images made through the library, and on the
// same images with a few bytes changed: every number it takes from the image
// is checked, and faults name the inode and block instead of stopping.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "support/image_builder.hpp"
#include "support/mem_device.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel_fs_sfs::DirEntry;
using ostrel_fs_sfs::ImageReader;
using ostrel_fs_sfs::UnusableReason;
using ostrel_fs_sfs::structs::DiskFileType;
using tamblet_test::DevOp;
using tamblet_test::ImageBuilder;
using tamblet_test::inode_id;
using tamblet_test::letter_text;
using tamblet_test::MemDevice;

// An inode number is also the number of the block holding its record, so the record starts at byte
// id * BLOCK. The pokes below rely on its little-endian layout: size at 0, type code at 4, blocks
// at 8, twelve direct entries from 12, the indirect entry at 60 and the double-indirect one at 64.
constexpr uint64_t BLOCK = 4096;

// A 16 MiB image (4096 blocks, one free-map block, so blocks 0-2 are system
// blocks) holding:
//   /small (5 bytes), /docs/ (dir), /docs/big (1037 blocks: direct, indirect
//   and double-indirect), /docs/link -> ../small, /docs/twelve (12 blocks).
class ImageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path path = dir_ / "img";
    {
      // The builder has a scope of its own, so it is destroyed before the file is read back. From
      // then on the tests work on a copy in memory and leave the file alone.
      ImageBuilder image(path);
      small_ = inode_id(image.file(image.root(), "small", "hello"));
      const auto docs = image.dir(image.root(), "docs");
      docs_ = inode_id(docs);
      // Twelve direct and 1024 indirect entries reach 1036 blocks, so block 1037 is the first that
      // needs the double-indirect block. Being 100 bytes short leaves 3996 bytes in that last
      // block.
      big_ = inode_id(image.file(docs, "big", letter_text(1037 * BLOCK - 100)));
      link_ = inode_id(image.symlink(docs, "link", "../small"));
      // This size fills the direct entries exactly, the boundary at which the indirect block
      // exists but maps nothing.
      twelve_ = inode_id(image.file(docs, "twelve", letter_text(12 * BLOCK)));
    }
    const std::string bytes = tamblet_test::read_host_text(path);
    device_ = std::make_shared<MemDevice>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }

  // Opens a new reader on whatever device_ holds at the time of the call, so a test calls it after
  // its pokes. Tests of images that cannot be opened call ImageReader::open themselves.
  ImageReader reader() const {
    auto opened = ImageReader::open(device_);
    EXPECT_TRUE(opened.has_value());
    return *opened;
  }
  // This can be const, and so be called from the const helpers and lambdas, because only the
  // device behind the pointer changes.
  void poke(uint64_t offset, const std::string& bytes) const {
    device_->poke(offset, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // The top byte is made unsigned before the shift: as an int, a value of 0x80 or more moved up by
  // 24 bits would reach the sign bit.
  uint32_t u32_at(uint64_t offset) const {
    const auto b = device_->bytes(offset, 4);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  }

  tamblet_test::TempDir dir_;
  std::shared_ptr<MemDevice> device_;
  uint64_t small_ = 0, docs_ = 0, big_ = 0, link_ = 0, twelve_ = 0;
};

std::vector<std::string> names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const DirEntry& entry : entries) out.push_back(entry.name);
  return out;
}

TEST_F(ImageReaderTest, ReadsRecordsEntriesContentAndNeverWrites) {
  const ImageReader r = reader();
  EXPECT_EQ(r.super_block().blocks, 4096u);
  EXPECT_EQ(r.first_data_block(), 3u);
  const auto root = r.root();
  ASSERT_TRUE(root.has_value());
  const auto listed = r.entries(*root);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(names(*listed), (std::vector<std::string>{".", "..", "small", "docs"}));
  EXPECT_TRUE(std::none_of(listed->begin(), listed->end(), [](auto& e) { return e.fault.has_value(); }));

  const auto big = r.inode(big_);
  ASSERT_TRUE(big.has_value());
  const auto map = r.block_map(*big);
  ASSERT_TRUE(map.has_value()) << map.error().message;
  EXPECT_EQ(map->data_blocks.size(), 1037u);
  EXPECT_EQ(map->second_level.size(), 1u);
  // Content block 12 is entry 0 of the indirect block, and block 1036 is entry 0 of the only
  // second-level block. Comparing both with the raw numbers on the device checks the map at each
  // point where it changes level.
  EXPECT_EQ(map->data_blocks[12], u32_at(big->disk.indirect * BLOCK));
  EXPECT_EQ(map->data_blocks[1036], u32_at(map->second_level[0] * BLOCK));
  std::string content(big->disk.size, '\0');
  // One read from offset 0 over the whole size crosses all three ranges of the map and ends inside
  // a partly filled block.
  ASSERT_TRUE(r.read_content(*big, *map, 0,
                             std::span(reinterpret_cast<uint8_t*>(content.data()), content.size())));
  EXPECT_EQ(content, letter_text(1037 * BLOCK - 100));

  const auto twelve = r.inode(twelve_);
  ASSERT_TRUE(twelve.has_value());
  const auto twelve_map = r.block_map(*twelve);
  ASSERT_TRUE(twelve_map.has_value()) << twelve_map.error().message;
  EXPECT_EQ(twelve_map->data_blocks.size(), 12u);  // an indirect block with no entry in use

  EXPECT_EQ(r.symlink_target(*r.inode(link_)), "../small");
  EXPECT_EQ(r.count_free_blocks(), r.super_block().unused_blocks);
  // The device was made in SetUp, so these counts cover opening, mapping and reading alike.
  EXPECT_EQ(device_->count(DevOp::Write), 0u);
  EXPECT_EQ(device_->count(DevOp::Sync), 0u);
}

TEST_F(ImageReaderTest, ResolvesPathsThroughTheEntries) {
  const ImageReader r = reader();
  // A failing path reports the prefix at which the walk stopped, not the path as given: "/small/x"
  // fails as "/small: not a directory". A trailing slash asks for a directory, so "docs/" resolves
  // and "/small/" does not. At the root, ".." stays at the root.
  struct Case {
    std::string path;
    std::string canonical;  // empty: fails with `message`
    uint64_t inode = 0;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/", "/", 1, ""},
      {"", "/", 1, ""},
      {"docs/big", "/docs/big", big_, ""},
      {"//docs///big", "/docs/big", big_, ""},
      {"/docs/./../docs/big", "/docs/big", big_, ""},
      {"/..", "/", 1, ""},
      {"docs/", "/docs", docs_, ""},
      {"/docs/link", "/docs/link", link_, ""},  // not followed
      {"/docs/nothing", "", 0, "/docs/nothing: no such file or directory"},
      {"/small/x", "", 0, "/small: not a directory"},
      {"/small/", "", 0, "/small: not a directory"},
      {"/docs/link/x", "", 0, "/docs/link: not a directory"},
      {"/Docs", "", 0, "/Docs: no such file or directory"},
  };
  for (const Case& c : cases) {
    const auto found = r.resolve(c.path);
    if (c.canonical.empty()) {
      ASSERT_FALSE(found.has_value()) << c.path;
      EXPECT_EQ(found.error().message, c.message);
    } else {
      ASSERT_TRUE(found.has_value()) << c.path << ": " << found.error().message;
      EXPECT_EQ(found->path, c.canonical);
      EXPECT_EQ(found->inode.id, c.inode) << c.path;
    }
  }
}

TEST_F(ImageReaderTest, UnusableDevices) {
  // The super block takes 48 bytes. With 47 the device is too short to hold one; with 48 zero
  // bytes the length passes and the magic is what fails.
  EXPECT_EQ(ImageReader::open(std::make_shared<MemDevice>(std::vector<uint8_t>(47))).error().reason,
            UnusableReason::TooShort);
  EXPECT_EQ(ImageReader::open(std::make_shared<MemDevice>(std::vector<uint8_t>(48))).error().message,
            "not an SFS image (magic 0x00000000)");
  // Every device call fails from here on, so the sound image cannot even be opened.
  device_->fail_when([](const tamblet_test::DevCall&) { return true; });
  EXPECT_EQ(ImageReader::open(device_).error().reason, UnusableReason::CannotRead);
}

// One damaged record per case; the operation that reads it fails with a
// fault naming the inode and, where one is at fault, the block.
TEST_F(ImageReaderTest, DamagedRecordsAreFaultsNamingInodeAndBlock) {
  struct Case {
    std::string label;
    std::function<void()> damage;
    std::function<std::string(const ImageReader&)> read;  // the fault's message
    std::string message;
    std::optional<uint64_t> block;
  };
  // A fault met while reading the record gets the prefix "inode: ", so it cannot pass for the
  // block-map fault that a case expects.
  const auto map_of = [](uint64_t id) {
    return [id](const ImageReader& r) -> std::string {
      const auto record = r.inode(id);
      if (!record) return "inode: " + record.error().message;
      const auto map = r.block_map(*record);
      return map ? "no fault" : map.error().message;
    };
  };
  const auto inode_of = [](uint64_t id) {
    return [id](const ImageReader& r) -> std::string {
      const auto record = r.inode(id);
      return record ? "no fault" : record.error().message;
    };
  };
  // Byte offsets of the three records. The table's lambdas capture them by reference, so they must
  // outlive the loop.
  const uint64_t s = small_ * BLOCK, b = big_ * BLOCK, t = twelve_ * BLOCK;
  // Each case must get past the checks that come before the one it names. In "huge size",
  // 0xFFFFFFFF bytes round up to 1048576 blocks, so blocks agrees with size and only the
  // comparison with the 4096 - 3 = 4093 data blocks fails. In "entry of the indirect block",
  // offset 4 is entry 1, hence content block 12 + 1 = 13. Block 4096 is the first number outside
  // the volume.
  const std::vector<Case> cases = {
      {"type code", [&] { poke(s + 4, tamblet_test::le16(9)); }, inode_of(small_),
       "inode " + std::to_string(small_) + ": unknown type code 9", std::nullopt},
      {"inode outside", [] {}, inode_of(5000), "inode 5000: outside the volume (4096 blocks)",
       std::nullopt},
      {"inode in free map", [] {}, inode_of(2), "inode 2: block 2 is a system block", 2},
      {"inode 0", [] {}, inode_of(0), "inode 0: not an inode number", std::nullopt},
      {"blocks against size", [&] { poke(s + 8, tamblet_test::le32(3)); }, map_of(small_),
       "inode " + std::to_string(small_) + ": blocks is 3, but size 5 needs 1", std::nullopt},
      {"direct 0 missing", [&] { poke(s + 12, tamblet_test::le32(0)); }, map_of(small_),
       "inode " + std::to_string(small_) + ": content block 0 is missing", std::nullopt},
      {"direct into free map", [&] { poke(s + 12, tamblet_test::le32(2)); }, map_of(small_),
       "inode " + std::to_string(small_) + ": content block 0 is block 2, a system block", 2},
      {"direct outside", [&] { poke(s + 12, tamblet_test::le32(70000)); }, map_of(small_),
       "inode " + std::to_string(small_) +
           ": content block 0 is block 70000, outside the volume (4096 blocks)",
       70000},
      {"indirect missing", [&] { poke(t + 60, tamblet_test::le32(0)); }, map_of(twelve_),
       "inode " + std::to_string(twelve_) + ": indirect block is missing", std::nullopt},
      {"double indirect outside", [&] { poke(b + 64, tamblet_test::le32(4096)); }, map_of(big_),
       "inode " + std::to_string(big_) +
           ": double-indirect block is block 4096, outside the volume (4096 blocks)",
       4096},
      {"entry of the indirect block", [&] { poke(u32_at(b + 60) * BLOCK + 4, tamblet_test::le32(1)); },
       map_of(big_), "inode " + std::to_string(big_) + ": content block 13 is block 1, a system block",
       1},
      {"huge size", [&] { poke(b, tamblet_test::le32(0xFFFFFFFF)); poke(b + 8, tamblet_test::le32(1048576)); },
       map_of(big_),
       "inode " + std::to_string(big_) + ": 1048576 content blocks, more than the volume's 4093 data blocks",
       std::nullopt},
  };
  // The whole image is put back before each case, so damage does not add up and each message has a
  // single cause. The damage runs after that, because some lambdas look up block numbers in the
  // restored image.
  const std::vector<uint8_t> sound = device_->bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    device_->poke(0, sound);
    c.damage();
    EXPECT_EQ(c.read(reader()), c.message);
  }
  // The block is carried with the message where one is named.
  device_->poke(0, sound);
  poke(s + 12, tamblet_test::le32(2));
  const auto map = reader().block_map(*reader().inode(small_));
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().inode, small_);
  EXPECT_EQ(map.error().block, 2u);
}

TEST_F(ImageReaderTest, DamagedEntriesAreKeptWithTheirFault) {
  const std::vector<uint8_t> sound = device_->bytes();
  // The root's entries lie in its first direct block. Each takes 260 bytes, a 4-byte inode number
  // and a 256-byte name field, so the name of entry k starts at k * 260 + 4.
  const uint64_t entries_at = reader().root()->disk.direct[0] * BLOCK;
  poke(entries_at + 2 * 260, tamblet_test::le32(9999));                // small: inode outside
  poke(entries_at + 3 * 260 + 4, std::string(256, 'n'));               // docs: no zero byte
  poke(BLOCK, tamblet_test::le32(4 * 260 + 100));                      // root size: partial entry
  const auto listed = reader().entries(*reader().root());
  ASSERT_TRUE(listed.has_value());
  // Four whole entries and the partial one: a damaged entry keeps its place in the list, so the
  // indexes still match the positions on disk.
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_FALSE((*listed)[0].fault);
  EXPECT_FALSE((*listed)[1].fault);
  EXPECT_EQ((*listed)[2].fault->message, "names inode 9999, outside the volume");
  EXPECT_EQ((*listed)[3].fault->message, "name has no terminating zero byte");
  EXPECT_EQ((*listed)[3].name, std::string(256, 'n'));
  EXPECT_EQ((*listed)[4].fault->message, "partial entry of 100 bytes at the end (size 1140)");

  // Name rules: "." and ".." only first, no empty names, no '/', no repeats.
  struct Case {
    uint64_t entry;
    std::string name;
    std::string fault;
  };
  // Where two entries share a name, the fault goes to the later one: renaming "docs" to "small"
  // marks entry 3, and entry 2 keeps the name.
  const std::vector<Case> cases = {
      {0, "x", "entry 0 is not \".\""},
      {1, ".", "entry 1 is not \"..\""},
      {2, "..", "\".\" or \"..\" after entry 1"},
      {2, "", "empty name"},
      {2, "a/b", "name holds '/'"},
      {2, "\xff", "name is not valid UTF-8"},
      {3, "small", "a second entry of this name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    device_->poke(0, sound);
    std::string field = c.name;
    // The padding overwrites the whole name field. Without it the empty name would write nothing,
    // and "small" would stay in place.
    field.resize(256, '\0');
    poke(entries_at + c.entry * 260 + 4, field);
    const auto entries = reader().entries(*reader().root());
    ASSERT_TRUE(entries.has_value());
    ASSERT_TRUE((*entries)[c.entry].fault);
    EXPECT_EQ((*entries)[c.entry].fault->message, c.fault);
  }
}

TEST_F(ImageReaderTest, ShortImagesAndFailingReadsNameTheBlock) {
  const ImageReader r = reader();
  // The record and the map are taken while the image is whole, so the failure below can only come
  // from reading the content.
  const auto big = *r.inode(big_);
  const auto map = *r.block_map(big);
  std::vector<uint8_t> bytes = device_->bytes();
  const uint64_t last = map.data_blocks.back();
  bytes.resize(last * BLOCK + 10);  // the image ends inside the last content block
  device_ = std::make_shared<MemDevice>(bytes);
  std::vector<uint8_t> buf(BLOCK - 100);  // the content's last block
  // The buffer holds the 3996 bytes of content block 1036, but only 10 bytes of that block are
  // left. The message gives the end of the range asked for, last * BLOCK + 3996, not the place
  // where the image stops.
  const auto read = reader().read_content(big, map, 1036 * BLOCK, buf);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "inode " + std::to_string(big_) + ": block " +
                                      std::to_string(last) + ": the image ends before byte " +
                                      std::to_string(last * BLOCK + BLOCK - 100));
  EXPECT_EQ(read.error().block, last);

  // Reads of block 0 still work, so the reader opens and the first failure is the root's record in
  // block 1.
  device_->fail_when([](const tamblet_test::DevCall& call) { return call.offset >= BLOCK; });
  const auto failed = reader().root();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "inode 1: block 1: cannot be read from the image");
}

}  // namespace
