// What `map` draws, below the page: the role of every block of small images,
// clean and damaged, from the checker's block ledger; the ledger's owners
// and content indices against the reader's block maps; cells that stand for
// several blocks; the data's base64 and the page's markers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "ostrel-fs-sfs/src/volume.hpp"
#include "src/map/block_roles.hpp"
#include "src/map/cells.hpp"
#include "src/map/image_tree.hpp"
#include "src/map/page.hpp"
#include "src/map/page_data.hpp"
#include "src/map/svg.hpp"
#include "support/mem_device.hpp"
#include "support/sample_images.hpp"
#include "support/sfs_fixture.hpp"

namespace {

using ostrel_fs_sfs::check::BlockClaim;
using ostrel_fs_sfs::check::BlockLedger;
using ostrel_fs_sfs::check::BlockUse;
using tamblet::map::Role;
using tamblet_test::MemDevice;

// The tests turn a block number into a byte offset with it, so 9 * BLOCK + 12 is byte 12 of block
// 9.
constexpr uint64_t BLOCK = 4096;

// Holds the ledger of one check next to the roles derived from it, so a test can compare a block's
// role with the claim behind it.
struct Classified {
  BlockLedger ledger;
  tamblet::map::BlockRoles roles;
};

// The check has to run first, because it fills the ledger from which the roles are then worked
// out. An unusable report fails the test but does not stop it.
Classified classify(MemDevice& device) {
  Classified out;
  const auto report = ostrel_fs_sfs::check::check_volume(device, &out.ledger);
  EXPECT_TRUE(report.usable);
  out.roles = tamblet::map::classify(tamblet_test::stored_super_block(device), out.ledger);
  return out;
}

// Puts the block number before each role, as in "5:... 6:...", so that a failed comparison shows
// which block differs.
std::string names(const std::vector<Role>& roles) {
  std::string out;
  for (size_t b = 0; b < roles.size(); ++b) {
    out += fmt::format("{}:{} ", b, tamblet::map::role_name(roles[b]));
  }
  return out;
}

// The 16-block image of populate_tiny:
//   0 super block   1 root inode   2 free map   3 root entries
//   4 file "a" (content in 5 and 6)   7 directory "d" (entries in 8)
//   9 file "d/b" (content in 10)      11-15 free
std::shared_ptr<MemDevice> tiny() {
  auto volume = tamblet_test::create_volume(16 * BLOCK);
  tamblet_images::populate_tiny(*volume.fs->root_inode());
  // The file system object is dropped before the device is handed out, so the tests read and patch
  // the device without it.
  volume.fs.reset();
  return volume.device;
}

// Stores the value low byte first: 5 becomes the bytes 05 00 00 00.
void put32(MemDevice& device, uint64_t offset, uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  device.poke(offset, bytes);
}

void put16(MemDevice& device, uint64_t offset, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  device.poke(offset, bytes);
}

// A set bit in the free map means free. Block 12 is bit 4 (mask 0x10) of byte 1 of block 2; the
// byte is read first so that the bits of its seven neighbours stay as they were. The map is taken
// to be block 2 alone, so the block number must be below 8 * 4096 = 32768.
void mark(MemDevice& device, uint64_t block, bool free) {
  const uint64_t at = 2 * BLOCK + block / 8;
  uint8_t byte = device.bytes(at, 1)[0];
  const auto bit = static_cast<uint8_t>(1u << (block % 8));
  byte = free ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
  device.poke(at, std::span(&byte, 1));
}

// The position in the list is the block number. The damage cases copy this list and change only
// the blocks they name.
const std::vector<Role> TINY_ROLES = {
    Role::SuperBlock, Role::DirInode,    Role::FreeMap,  Role::DirContent,
    Role::FileInode,  Role::FileContent, Role::FileContent, Role::DirInode,
    Role::DirContent, Role::FileInode,   Role::FileContent, Role::Free,
    Role::Free,       Role::Free,        Role::Free,     Role::Free};

TEST(MapRoles, EveryBlockOfTheTinyImage) {
  auto device = tiny();
  const auto got = classify(*device);
  EXPECT_EQ(got.roles.roles, TINY_ROLES) << names(got.roles.roles);
  // Blocks 11 to 15 are the five free ones; 5, 6 and 10 are the three of file content.
  EXPECT_EQ(got.roles.counts[static_cast<size_t>(Role::Free)], 5u);
  EXPECT_EQ(got.roles.counts[static_cast<size_t>(Role::FileContent)], 3u);
  // A claim holds the owner's inode block, the use and an index. Block 6 is the second content
  // block of inode 4, hence index 1; an inode's own record names itself as owner, with index 0.
  EXPECT_EQ(got.ledger.claims[6], (BlockClaim{4, BlockUse::Content, 1}));
  EXPECT_EQ(got.ledger.claims[9], (BlockClaim{9, BlockUse::Record, 0}));
  EXPECT_TRUE(got.ledger.repeated.empty());
}

// Each case damages the tiny image and names the blocks whose role changes.
struct Damage {
  const char* name;
  std::function<void(MemDevice&)> corrupt;
  // Blocks left out of this list must keep their role from TINY_ROLES, so an empty list says that
  // the damage changes no role.
  std::vector<std::pair<uint64_t, Role>> changed;
};

TEST(MapRoles, DamagedBlocksOfTheTinyImage) {
  // The patched offsets are fields on the device: byte 4 of a record is its type, byte 12 its
  // first content block. Directory entries are 260 bytes apart, so 8 * BLOCK + 2 * 260 is the
  // entry of "d" that named inode 9. Once it names 6, nothing reaches 9 or, through it, 10.
  const std::vector<Damage> cases = {
      {"a free block marked used is leaked", [](MemDevice& d) { mark(d, 12, false); },
       {{12, Role::Leaked}}},
      {"content named by two files is shared; what the second lost is leaked",
       [](MemDevice& d) { put32(d, 9 * BLOCK + 12, 5); },
       {{5, Role::Shared}, {10, Role::Leaked}}},
      {"content marked free is out of place", [](MemDevice& d) { mark(d, 10, true); },
       {{10, Role::OutOfPlace}}},
      {"a free-map block marked free is out of place", [](MemDevice& d) { mark(d, 2, true); },
       {{2, Role::OutOfPlace}}},
      {"an entry naming a content block makes it shared",
       [](MemDevice& d) { put32(d, 8 * BLOCK + 2 * 260, 6); },
       {{6, Role::Shared}, {9, Role::Leaked}, {10, Role::Leaked}}},
      {"a record of unknown type is drawn as a file's", [](MemDevice& d) { put16(d, 4 * BLOCK + 4, 9); },
       {}},
      {"a folder retyped as a symlink: its entries are link content, below it is leaked",
       [](MemDevice& d) { put16(d, 7 * BLOCK + 4, 3); },
       {{7, Role::SymlinkInode}, {8, Role::FileContent}, {9, Role::Leaked}, {10, Role::Leaked}}},
  };
  for (const auto& c : cases) {
    // Each case gets a new image and a new copy of the expected roles, so no damage carries over
    // to the next.
    auto device = tiny();
    c.corrupt(*device);
    auto expected = TINY_ROLES;
    for (const auto& [block, role] : c.changed) expected[block] = role;
    const auto got = classify(*device);
    EXPECT_EQ(got.roles.roles, expected) << c.name << "\n" << names(got.roles.roles);
  }
}

TEST(MapRoles, SharedBlocksKeepBothClaims) {
  auto device = tiny();
  put32(*device, 9 * BLOCK + 12, 5);  // d/b's content block 0 is a's block 5
  const auto got = classify(*device);
  // The first claim on a block stays in claims; a later one goes to repeated, paired with the
  // block number. Here inode 4 claims block 5 before inode 9 does.
  EXPECT_EQ(got.ledger.claims[5], (BlockClaim{4, BlockUse::Content, 0}));
  ASSERT_EQ(got.ledger.repeated.size(), 1u);
  EXPECT_EQ(got.ledger.repeated[0].first, 5u);
  EXPECT_EQ(got.ledger.repeated[0].second, (BlockClaim{9, BlockUse::Content, 0}));
}

// On a file of 1037 blocks (direct, indirect and double-indirect content),
// every block the reader's block map names has the role and the index the
// ledger gives it.
TEST(MapRoles, IndexBlocksAndContentIndicesMatchTheBlockMap) {
  // 8 MiB is 2048 blocks, enough for the file of 1037 blocks and its index blocks.
  auto volume = tamblet_test::create_volume(8 << 20);
  tamblet_images::populate_large(*volume.fs->root_inode());
  volume.fs.reset();
  const auto got = classify(*volume.device);
  // The reader works out its block maps from the device, not from the ledger, which makes the
  // comparison below a real cross-check.
  const auto reader = ostrel_fs_sfs::ImageReader::open(volume.device).value();
  const auto tree = tamblet::map::walk_tree(reader);
  size_t checked = 0;
  for (const auto& node : tree) {
    const auto record = reader.inode(node.inode).value();
    const auto map = reader.block_map(record).value();
    const uint32_t id = node.inode;
    EXPECT_EQ(got.ledger.claims[id], (BlockClaim{id, BlockUse::Record, 0}));
    // The position in data_blocks is the block's index within the file, and the ledger must record
    // the same number.
    for (size_t i = 0; i < map.data_blocks.size(); ++i) {
      const uint32_t b = map.data_blocks[i];
      EXPECT_EQ(got.ledger.claims[b], (BlockClaim{id, BlockUse::Content, static_cast<uint32_t>(i)}));
      const Role role = record.disk.file_type == ostrel_fs_sfs::structs::DiskFileType::Dir
                            ? Role::DirContent
                            : Role::FileContent;
      EXPECT_EQ(got.roles.roles[b], role) << b;
    }
    // These are the index blocks listed in the double-indirect block; their claim's index is their
    // position in that list.
    for (size_t j = 0; j < map.second_level.size(); ++j) {
      EXPECT_EQ(got.ledger.claims[map.second_level[j]],
                (BlockClaim{id, BlockUse::SecondLevel, static_cast<uint32_t>(j)}));
      EXPECT_EQ(got.roles.roles[map.second_level[j]], Role::SecondLevel);
    }
    // Zero means that the inode has no such block. Without this test the lookup would hit block 0,
    // the super block.
    if (record.disk.indirect) {
      EXPECT_EQ(got.roles.roles[record.disk.indirect], Role::Indirect);
    }
    if (record.disk.db_indirect) {
      EXPECT_EQ(got.roles.roles[record.disk.db_indirect], Role::DoubleIndirect);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 1u) << "the large sample has one file with a double-indirect block";
  // Index blocks need claims too: one that the ledger missed would be marked used without an owner
  // and count as leaked.
  EXPECT_EQ(got.roles.counts[static_cast<size_t>(Role::Leaked)], 0u);
}

// A super block claiming far more blocks than the device holds: the ledger
// covers what the device and its free map describe, not the claimed count.
TEST(MapRoles, TheLedgerFollowsTheDeviceNotTheBlockCount) {
  auto device = tiny();
  // Byte 4 of the super block is its block count.
  put32(*device, 4, 0xFFFFFFF0u);
  const auto got = classify(*device);
  // One free-map block has 8 * 4096 = 32768 bits, which bounds the roles, while volume_blocks
  // still reports the claimed number.
  EXPECT_LE(got.roles.roles.size(), 8 * BLOCK);
  EXPECT_EQ(got.roles.volume_blocks, 0xFFFFFFF0u);
}

TEST(MapCells, ACellShowsItsWorstDamageElseItsCommonestRole) {
  tamblet::map::BlockRoles roles;
  // Blocks 3 to 5 are free, content and leaked, and the single leaked one decides the cell. Blocks
  // 8 and 9 tie, and the file inode wins. A cell running past the end counts only the blocks that
  // exist, and one wholly past it is free.
  roles.roles = {Role::Free,        Role::Free,   Role::FileContent, Role::Free,
                 Role::FileContent, Role::Leaked, Role::Shared,      Role::Shared,
                 Role::DirInode,    Role::FileInode};
  struct Case {
    uint64_t first, count;
    Role expected;
  } cases[] = {
      {0, 4, Role::Free},      {2, 3, Role::FileContent}, {3, 3, Role::Leaked},
      {4, 4, Role::Shared},    {8, 2, Role::FileInode},   {9, 5, Role::FileInode},
      {20, 4, Role::Free},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tamblet::map::cell_role(roles, c.first, c.count), c.expected)
        << c.first << "+" << c.count;
  }
  // A map has at most 131072 cells, so one block more doubles the cell size, and 2^32 blocks need
  // 2^32 / 2^17 = 32768 per cell.
  EXPECT_EQ(tamblet::map::blocks_per_cell(131072), 1u);
  EXPECT_EQ(tamblet::map::blocks_per_cell(131073), 2u);
  EXPECT_EQ(tamblet::map::blocks_per_cell(uint64_t{1} << 32), 32768u);
}

TEST(MapPage, Base64OfEveryTailLength) {
  // One byte left over gives two padding signs, two give one. The last case needs its explicit
  // length because of the zero byte, and also covers bytes above 127.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\x00\x80", 3), "/wCA"}};
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(tamblet::map::base64(std::vector<uint8_t>(text.begin(), text.end())), encoded);
  }
}

// Text from the image can neither end the data's script element nor be
// taken for a marker of the page's template.
TEST(MapPage, DataCannotBreakOutOfItsScript) {
  nlohmann::json data;
  // The first string tries to close the script element; the second carries template markers and
  // the start of an HTML comment.
  data["problems"] = {"</script><script>alert(1)</script>", "/*@JS@*/ @DATA@ <!--"};
  const std::string page = tamblet::map::render_page(data);
  size_t scripts = 0;
  // A closing tag let through from the data would raise the count above two.
  for (size_t at = page.find("</script>"); at != std::string::npos; at = page.find("</script>", at + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 2u) << "the data's and the page's own";
  EXPECT_EQ(page.find("<!--"), std::string::npos);
  EXPECT_NE(page.find(R"(/*@JS@*/ @DATA@ \u003c!--)"), std::string::npos);
  EXPECT_NE(page.find("\"use strict\""), std::string::npos) << "the script is in the page";
  EXPECT_EQ(page.find("/*@CSS@*/"), std::string::npos);
}

TEST(MapSvg, TitlesAreEscapedForXml) {
  EXPECT_EQ(tamblet::map::xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
  // XML 1.0 does not allow the control character 0x01 even as a reference, so U+FFFD (bytes EF BF
  // BD) replaces it. A lone 0xFF is not UTF-8 and is replaced too, while valid two-byte characters
  // pass unchanged.
  EXPECT_EQ(tamblet::map::xml_escape("x\x01y"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(tamblet::map::xml_escape("\xff"), "\xEF\xBF\xBD");
  EXPECT_EQ(tamblet::map::xml_escape("gr\xC3\xBC\xC3\x9F"), "gr\xC3\xBC\xC3\x9F");
}

}  // namespace
