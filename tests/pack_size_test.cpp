// The exact block counts `pack` sizes a volume with, checked against what
// the volume really allocates.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/format/geometry.hpp"
#include "src/pack/pack_size.hpp"
#include "support/sfs_fixture.hpp"

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs_sfs::format::owned_blocks;
using ostrel_fs_sfs::format::smallest_volume;
using ostrel_fs_sfs::format::system_blocks;

constexpr uint64_t B = 4096;

class PackSizeTest : public tamblet_test::MountedVolumeTest {};

// One file per length around the direct, indirect and double-indirect steps:
// the blocks it takes from the volume are its inode block plus
// content_blocks of its length.
TEST_F(PackSizeTest, ContentBlocksMatchWhatTheVolumeAllocates) {
  mount_new(64 * tamblet_test::MIB);
  const std::vector<uint64_t> lengths = {
      0,           1,           B,           B + 1,           11 * B,         11 * B + 1,
      12 * B,      12 * B + 1,  1035 * B,    1035 * B + 1,    1036 * B,       1036 * B + 1,
      2059 * B,    2060 * B,    2060 * B + 1, 3000 * B + 17};
  for (const uint64_t length : lengths) {
    const uint64_t before = free_blocks();
    const auto file = root->create("f" + std::to_string(length), FileType::File, 0777).value();
    ASSERT_TRUE(file->resize(length)) << length;
    // The root's own growth is counted apart: its entries are 260 bytes each.
    const uint64_t root_blocks = owned_blocks(root->metadata().value().size);
    const uint64_t root_before = owned_blocks(root->metadata().value().size - 260);
    EXPECT_EQ(before - free_blocks(), 1 + owned_blocks(length) + root_blocks - root_before)
        << "length " << length;
  }
}

TEST(PackSize, ContentBlocksAtTheSteps) {
  struct Case {
    uint64_t bytes;
    uint64_t blocks;
  };
  // 12 content blocks already own the indirect block; 1036 own the
  // double-indirect block and its first second-level block.
  const std::vector<Case> cases = {{0, 0},          {1, 1},           {11 * B, 11},
                                   {12 * B, 13},    {1035 * B, 1036}, {1036 * B, 1039},
                                   {2059 * B, 2062}, {2060 * B, 2064}, {0xFFFFFFFF, 1049601}};
  for (const Case& c : cases) EXPECT_EQ(owned_blocks(c.bytes), c.blocks) << c.bytes;
}

// The answer holds its payload and its own free map, and one block less
// does not, also where the free map needs one block more.
TEST(PackSize, SmallestVolumeIsExact) {
  for (const uint64_t payload : {uint64_t{0}, uint64_t{13}, uint64_t{14}, uint64_t{1000},
                                 uint64_t{32765}, uint64_t{32766}, uint64_t{32767},
                                 uint64_t{65530}, uint64_t{65533}, uint64_t{1} << 31}) {
    const uint64_t n = smallest_volume(payload);
    EXPECT_GE(n, ostrel_fs_sfs::structs::MIN_BLOCKS);
    EXPECT_GE(n, payload + system_blocks(n)) << payload;
    if (n > ostrel_fs_sfs::structs::MIN_BLOCKS) {
      EXPECT_LT(n - 1, payload + system_blocks(n - 1)) << payload;
    }
  }
  EXPECT_EQ(smallest_volume(0), 16u);
  EXPECT_EQ(smallest_volume(32765), 32768u);
  EXPECT_EQ(smallest_volume(32766), 32770u);
}

}  // namespace
