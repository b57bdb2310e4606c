// The command line shared by the read-only verbs, run as the real binary:
// options after the verb, rejections, exit statuses 0/1/2 and their one-line
// errors, `info` in text and JSON, and the read-only guarantee.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/image_builder.hpp"
#include "support/run_binary.hpp"
#include "support/tool_image.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::ImageBuilder;
using tamblet_test::Outcome;
using tamblet_test::patch_host_text;
using tamblet_test::run_tamblet;
using tamblet_test::TempDir;
using tamblet_test::write_host_text;


// An image made by `create` from a folder holding one 5000-byte file: blocks
// 0-5 system, 6 the root's entries, 7 the file's inode, 8-9 its content.
class VerbCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tamblet_test::make_tool_image(dir_.path(), {{"big", std::string(5000, 'x')}}, "src");
  }
  fs::path image() const { return dir_ / "sfs.img"; }

  TempDir dir_;
};

const std::string INFO_TEXT =
    "magic: 0x2F8DBE2B\n"
    "blocks: 131072\n"
    "unused blocks: 131062\n"
    "info: simple file system\n"
    "freemap blocks: 4\n"
    "block size: 4096\n"
    "capacity: 536870912 bytes\n"
    "used blocks: 10\n"
    "free blocks: 131062\n"
    "inode-capable blocks: 131062 (one new inode per free block)\n";

TEST_F(VerbCliTest, InfoPrintsTheSuperBlockAndTheBlockCounts) {
  const Outcome text = run_tamblet({"info", image()});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, INFO_TEXT);
  EXPECT_EQ(text.err, "");

  const Outcome json = run_tamblet({"info", "--json", image()});
  EXPECT_EQ(json.status, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["magic"], 797818411);
  EXPECT_EQ(doc["blocks"], 131072);
  EXPECT_EQ(doc["unused_blocks"], 131062);
  EXPECT_EQ(doc["info"], "simple file system");
  EXPECT_EQ(doc["freemap_blocks"], 4);
  EXPECT_EQ(doc["block_size"], 4096);
  EXPECT_EQ(doc["used_blocks"], 10);
  EXPECT_EQ(doc["free_blocks"], 131062);
  // Options may also come after the image.
  EXPECT_EQ(run_tamblet({"info", image(), "--json"}).out, json.out);
}

TEST_F(VerbCliTest, InfoReportsAFreeMapTooSmallAndAnInfoWithoutText) {
  patch_host_text(image(), 44, tamblet_test::le32(1));      // freemap_blocks 1 < 4 needed
  patch_host_text(image(), 12, std::string(32, 'A'));       // info without a zero byte
  const Outcome outcome = run_tamblet({"info", image()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "magic: 0x2F8DBE2B\nblocks: 131072\nunused blocks: 131062\ninfo: " + std::string(32, 'A') +
                "\nfreemap blocks: 1\nblock size: 4096\ncapacity: 536870912 bytes\n");
  EXPECT_EQ(outcome.err,
            "info: super block: the info text has no terminating zero byte\n"
            "info: super block: 1 free-map blocks cannot describe 131072 blocks\n");
  const auto doc = nlohmann::json::parse(run_tamblet({"info", "--json", image()}).out);
  EXPECT_TRUE(doc["info"].is_null());
  EXPECT_TRUE(doc["free_blocks"].is_null());
}

// Whatever cannot be used as an image ends every verb with status 2 and one
// line naming the file.
TEST_F(VerbCliTest, RejectedCommandLinesAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"info"},                                   // no image
      {"stat", image(), "/", "--bogus"},          // unknown option
      {"info", "--bogus", image()},               // unknown option
      {"info", image(), "-s", "x"},
      {"stat", image(), "/", "read", "-x"},       // an unknown option among paths
  };
  for (const auto& args : cases) tamblet_test::expect_rejected_command_line(args, 2);
}

// The three top-level options belong to create and read: before any other
// verb they are refused with one line naming the first of them.
TEST_F(VerbCliTest, TopLevelOptionsAreRefusedBeforeAVerb) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-s", "x", "info", image()},
       "info: -s/--source belongs to create and read, not to info\nsee 'tamblet help info'\n"},
      {{"-t", "x", "-n", "y", "ls", image()},
       "ls: -t/--target belongs to create and read, not to ls\nsee 'tamblet help ls'\n"},
      {{"-n", "y", "verify", image(), "dir"},
       "verify: -n/--name belongs to create and read, not to verify\nsee 'tamblet help verify'\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run_tamblet(c.args);
    EXPECT_EQ(outcome.status, 2) << c.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
}

TEST_F(VerbCliTest, HelpDescribesTheVerbs) {
  const Outcome top = run_tamblet({"--help"});
  EXPECT_NE(top.out.find("info"), std::string::npos) << top.out;
  for (const auto& args : std::vector<std::vector<std::string>>{{"help", "info"}, {"info", "--help"}}) {
    const Outcome outcome = run_tamblet(args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.out.find("Usage: tamblet info [OPTIONS] IMAGE"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("--json"), std::string::npos);
  }
}

// The verbs open the image read-only: its bytes and times stay as they were,
// and they work on a file the user cannot write. As root (who may write any
// file) they run as the unprivileged user `nobody` on a root-owned 0444 file,
// which an O_RDWR open would fail on.
TEST_F(VerbCliTest, ReadOnlyVerbsNeverWriteTheImage) {
  tamblet_test::make_read_only_for_everyone(image());
  const tamblet_test::FileSnapshot before(image());
  const bool as_nobody = ::geteuid() == 0;

  const fs::path out = dir_ / "out";
  const std::vector<std::vector<std::string>> runs = {
      {"info", image()},        {"info", "--json", image()},
      {"ls", "-l", "-a", "-R", image()}, {"ls", "--json", image()},
      {"stat", image(), "big"}, {"cat", image(), "big"},
      {"extract", image(), out}, {"verify", image(), out},
      {"verify", "-L", image(), dir_ / "src"}, {"map", image(), "-o", "-"},
      {"map", "--svg", image(), "-o", "-"}};
  for (const std::vector<std::string>& args : runs) {
    const Outcome outcome = run_tamblet(args, as_nobody);
    if (outcome.status == tamblet_test::NOT_RUN) GTEST_SKIP() << "cannot run as nobody";
    EXPECT_EQ(outcome.status, 0) << args.front() << ": " << outcome.err;
    EXPECT_EQ(outcome.err, "");
  }
  // Without the read-only open the same file cannot be used as nobody.
  const Outcome writable_open = run_tamblet({"-s", "x", "-t", dir_.path(), "-n", "sfs.img", "read"},
                                            as_nobody);
  EXPECT_EQ(writable_open.status, 101);

  before.expect_unchanged();
}

// The access time of an image file, in nanoseconds.
int64_t access_time(const fs::path& path) {
  struct stat status{};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return int64_t{status.st_atim.tv_sec} * 1000000000 + status.st_atim.tv_nsec;
}

// The read-only verbs leave the image's access time alone (run by the file's
// owner, who may open it with O_NOATIME). An access time older than the
// modification time is one the host would otherwise update on a read.
TEST_F(VerbCliTest, ReadOnlyVerbsLeaveTheAccessTime) {
  const struct timespec old_atime[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, image().c_str(), old_atime, 0), 0);
  const int64_t before = access_time(image());
  const fs::path out = dir_ / "out";
  const std::vector<std::vector<std::string>> runs = {
      {"info", image()},         {"ls", "-l", "-R", image()}, {"stat", image(), "big"},
      {"cat", image(), "big"},   {"check", image()},          {"extract", image(), out},
      {"verify", image(), out}};
  for (const std::vector<std::string>& args : runs) {
    const Outcome outcome = run_tamblet(args);
    EXPECT_EQ(outcome.status, 0) << args.front() << ": " << outcome.err;
    EXPECT_EQ(access_time(image()), before) << args.front();
  }
  std::ifstream plain(image(), std::ios::binary);
  char byte = 0;
  plain.read(&byte, 1);
  plain.close();
  if (access_time(image()) == before) GTEST_SKIP() << "this host does not update access times";
}

}  // namespace
