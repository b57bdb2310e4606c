// `create` and `read` of the real binary on damaged image files: `read`
// never changes the image and ends with a clear message; a `create` whose
// writes the host refuses leaves no system block marked free.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/host_files.hpp"
#include "support/run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::Outcome;
using tamblet_test::patch_host_file;
using tamblet_test::read_host_file;
using tamblet_test::write_host_file;
using tamblet_test::write_host_text;

constexpr uint64_t BLOCK = 4096;
const std::string CREATE_OK = "create sfs image\ncreate filesystem success\n";

std::vector<uint8_t> le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

class HostileFlowTest : public tamblet_test::ToolFolderTest {
 protected:
  HostileFlowTest() : ToolFolderTest("tamblet_hostile") {}
  void SetUp() override {
    write_host_text(image(), "");
    write_host_text(src() / "hello.txt", "hello\n");
  }

  Outcome run(const std::string& verb) const {
    return tamblet_test::run_tamblet(tool_options({verb}));
  }
};

TEST_F(HostileFlowTest, ReadOfARootWithoutLinksChangesNothing) {
  ASSERT_EQ(run("create").out, CREATE_OK);
  patch_host_file(image(), BLOCK + 6, {0, 0});  // the root's nlinks
  const auto before = read_host_file(image());
  for (int pass = 0; pass < 2; ++pass) {
    const Outcome listed = run("read");
    EXPECT_EQ(listed.status, 0) << pass;
    EXPECT_EQ(listed.out, "read a exists image\nfiles exists .\nfiles exists ..\nfiles exists hello.txt\n");
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(read_host_file(image()), before) << pass;
  }
}

TEST_F(HostileFlowTest, ReadOfDamagedSizesStopsAtOnceWithoutWriting) {
  ASSERT_EQ(run("create").out, CREATE_OK);
  const auto fresh = read_host_file(image());
  struct Case {
    std::string label;
    uint64_t offset;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  std::vector<uint8_t> huge_root = le32(0xFFFFFFFF);
  huge_root.insert(huge_root.end(), {2, 0, 2, 0});
  const auto blocks = le32(0x100000);
  huge_root.insert(huge_root.end(), blocks.begin(), blocks.end());
  const std::vector<Case> cases = {
      {"free map of 4096 blocks for a volume of 131072", 44, le32(4096),
       "open filesystem failed: WrongFs"},
      {"root of 4 GiB", BLOCK, huge_root, "inode 1 has 1048576 blocks, but only 9 blocks are in use"},
      {"root's block marked free", 2 * BLOCK, {0x02},
       "assertion failed: !self.free_map.read()[id] (inode 1 lies in a free block)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_host_file(image(), fresh);
    patch_host_file(image(), c.offset, c.bytes);
    const auto before = read_host_file(image());
    const Outcome listed = run("read");
    EXPECT_EQ(listed.status, 101);
    EXPECT_EQ(listed.out, "read a exists image\n");
    EXPECT_EQ(listed.err, c.message + "\n");
    EXPECT_EQ(read_host_file(image()), before);
  }
}

// An image file cut inside the root's entries (block 6 holds ".", ".." and
// "hello.txt" at offsets 0, 260 and 520): `read` names the first entry that
// cannot be read whole, by its block and its offset inside the block, and
// prints none of the entries after it.
TEST_F(HostileFlowTest, ReadOfAnImageCutInsideTheRootNamesTheFirstEntryLost) {
  ASSERT_EQ(run("create").out, CREATE_OK);
  const auto fresh = read_host_file(image());
  struct Case {
    uint64_t kept;  // bytes of block 6 left in the file
    uint64_t offset;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {100, 0}, {259, 0}, {260, 260}, {300, 260},
                                         {519, 260}, {520, 520}, {779, 520}}) {
    SCOPED_TRACE(c.kept);
    const std::vector<uint8_t> cut(fresh.begin(), fresh.begin() + 6 * BLOCK + c.kept);
    write_host_file(image(), cut);
    const Outcome listed = run("read");
    EXPECT_EQ(listed.status, 101);
    EXPECT_EQ(listed.out, "read a exists image\n");
    EXPECT_EQ(listed.err, "cannot read block 6 offset " + std::to_string(c.offset) + " from device\n");
    EXPECT_EQ(read_host_file(image()), cut);
  }
}

// With a host file-size limit of 24576 bytes (48 blocks of 512 bytes), the
// write of the root's entries into block 6 fails (the limit's signal does not
// end the process first): `create` stops with its fatal error, and the
// super block and free map written at the end mark block 1 (the root) and
// block 6 (its content) in use. The half-made root (one block, no bytes
// yet) then lists nothing.
TEST_F(HostileFlowTest, CreateStoppedByAFileSizeLimitKeepsTheRootInUse) {
  std::string command = "ulimit -f 48 && exec \"$0\"";
  for (const auto& option : tool_options()) command += " '" + option + "'";
  command += " create";
  const Outcome made = tamblet_test::run_program("/bin/sh", {"-c", command, TAMBLET_BINARY});
  EXPECT_EQ(made.status, 101);
  EXPECT_EQ(made.out, "create sfs image\n");
  EXPECT_EQ(made.err, "cannot write block 6 offset 0 to device\n");
  const auto bytes = read_host_file(image());
  ASSERT_EQ(bytes.size(), 6 * BLOCK);
  // Blocks 0 to 6 in use, 7 on free.
  EXPECT_EQ(bytes[2 * BLOCK], 0x80);
  EXPECT_EQ(bytes[BLOCK + 6], 2) << "the root's record has its two links";
  // The root's record holds the block its growth took, but its size is
  // still 0: `read` refuses the record and changes nothing.
  const Outcome listed = run("read");
  EXPECT_EQ(listed.status, 101);
  EXPECT_EQ(listed.out, "read a exists image\n");
  EXPECT_EQ(listed.err, "inode 1 has 1 blocks, but its size 0 needs 0\n");
  EXPECT_EQ(read_host_file(image()), bytes);
}

}  // namespace
