// `tamblet check` run as the real binary: a clean image made by `create`, a
// damaged one with its exact lines, JSON parsed back, the unusable images with
// status 2, rejected command lines, and the read-only guarantee.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <map>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/host_files.hpp"
#include "support/run_binary.hpp"
#include "support/tool_image.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::le16;
using tamblet_test::le32;
using tamblet_test::Outcome;
using tamblet_test::patch_host_text;
using tamblet_test::run_tamblet;
using tamblet_test::write_host_text;

constexpr uint64_t BLOCK = 4096;

class CheckCliTest : public ::testing::Test {
 protected:
  // Packs `files` (name, size) with `create` into a new image.
  void pack(const std::vector<std::pair<std::string, uint64_t>>& files) {
    tamblet_test::HostTree tree;
    for (const auto& [name, size] : files) {
      std::string content(size, '\0');
      for (uint64_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
      tree.emplace_back(name, content);
    }
    tamblet_test::make_tool_image(dir_, tree, "src");
  }
  std::string image() const { return dir_ / "sfs.img"; }

  tamblet_test::TempDir temp_{"tamblet_check"};
  const fs::path dir_ = temp_.path();
};

TEST_F(CheckCliTest, AnImageMadeByCreateIsClean) {
  pack({{"empty", 0},
        {"one", 1},
        {"twelve", 12 * BLOCK},
        {"thirteen", 12 * BLOCK + 1},
        {"indirect-full", 1036 * BLOCK},
        {"double", 1036 * BLOCK + 1}});
  const Outcome text = run_tamblet({"check", image()});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "");

  const Outcome json = run_tamblet({"check", "--json", image()});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"violations\": [],\n  \"omitted\": {},\n  \"ok\": true\n}\n");
  EXPECT_EQ(json.err, "");
}

// One 5000-byte file "big": blocks 0-5 system, 6 the root's entries, 7 its
// inode, 8-9 its content. Three writes: its second content block number
// cleared, its link count set to 3, its name made "bi<newline>g/".
TEST_F(CheckCliTest, ADamagedImageGetsOneLinePerViolation) {
  pack({{"big", 5000}});
  patch_host_text(image(), 7 * BLOCK + 12 + 4, le32(0));
  patch_host_text(image(), 7 * BLOCK + 6, le16(3));
  patch_host_text(image(), 6 * BLOCK + 2 * 260 + 4, "bi\ng/");

  // Damage found and left as it is: status 4, as e2fsck -n gives.
  const Outcome text = run_tamblet({"check", image()});
  EXPECT_EQ(text.status, 4);
  EXPECT_EQ(text.out,
            "directory 1: entry 2 \"bi\\ng/\" holds '/'\n"
            "inode 7: content block 1 has no block\n"
            "inode 7: link count 3, but 1 entry names it\n"
            "block 9: marked used but reachable from nothing\n");
  EXPECT_EQ(text.err, "");

  // Options may also follow the image.
  const Outcome json = run_tamblet({"check", image(), "--json"});
  EXPECT_EQ(json.status, 4);
  EXPECT_EQ(json.err, "");
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"ok": false, "violations": [
      {"message": "directory 1: entry 2 \"bi\\ng/\" holds '/'", "code": "name_holds_slash",
       "inode": 1, "block": 6},
      {"message": "inode 7: content block 1 has no block", "code": "missing_block", "inode": 7},
      {"message": "inode 7: link count 3, but 1 entry names it", "code": "link_count",
       "inode": 7},
      {"message": "block 9: marked used but reachable from nothing", "code": "leaked",
       "block": 9}], "omitted": {}})"))
      << json.out;
}

// A damaged super block that still has the magic is checked, not refused:
// an unused-blocks count that does not match the free map is a violation.
TEST_F(CheckCliTest, AWrongUnusedCountIsAViolationNotUnusable) {
  pack({});
  patch_host_text(image(), 8, le32(7));
  const Outcome text = run_tamblet({"check", image()});
  EXPECT_EQ(text.status, 4) << text.err;
  EXPECT_EQ(text.out, "super block: 7 unused blocks, but the free map marks 131065 blocks free\n");
  EXPECT_EQ(text.err, "");
}

TEST_F(CheckCliTest, UnusableImagesEndWithStatusTwoAndOneLineOnStandardError) {
  const std::string missing = dir_ / "missing.img";
  const std::string empty = dir_ / "empty.img";
  const std::string short_file = dir_ / "short.img";
  const std::string foreign = dir_ / "foreign.img";
  write_host_text(empty, "");
  write_host_text(short_file, le32(0x2F8DBE2B) + std::string(43, '\0'));
  write_host_text(foreign, std::string(8192, '\x07'));
  const std::string fifo = dir_ / "fifo.img";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string image;
    std::string err;
  };
  const std::vector<Case> cases = {
      {missing, "check: " + missing + ": cannot open: No such file or directory\n"},
      {empty, "check: " + empty + ": shorter than its super block (0 of 48 bytes)\n"},
      {short_file, "check: " + short_file + ": shorter than its super block (47 of 48 bytes)\n"},
      {dir_, "check: " + dir_.string() + ": cannot open: Is a directory\n"},
      {fifo, "check: " + fifo + ": cannot open: not a regular file or block device\n"},
      {foreign, "check: " + foreign + ": not an SFS image (magic 0x07070707)\n"},
  };
  for (const auto& c : cases) {
    for (const bool json : {false, true}) {
      const Outcome outcome =
          run_tamblet(json ? std::vector<std::string>{"check", "--json", c.image}
                           : std::vector<std::string>{"check", c.image});
      EXPECT_EQ(outcome.status, 2) << c.image;
      EXPECT_EQ(outcome.err, c.err);
      if (!json) {
        EXPECT_EQ(outcome.out, "") << c.image;
        continue;
      }
      // With --json the reason is the one document on standard output too.
      const std::string message = c.err.substr(7, c.err.size() - 8);
      EXPECT_EQ(nlohmann::json::parse(outcome.out),
                nlohmann::json({{"error", {{"code", "unusable"}, {"message", message}, {"status", 2}}}}))
          << c.image;
    }
  }
}

TEST_F(CheckCliTest, CommandLineRejections) {
  pack({});
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"check"},
           {"check", "--bogus", image()},
           {"check", "-n", image()},
           {"check", image(), image()}}) {
    tamblet_test::expect_rejected_command_line(args, 2);
  }
  const Outcome top_level =
      run_tamblet({"-s", dir_, "-t", dir_, "-n", "sfs.img", "check", image()});
  EXPECT_EQ(top_level.status, 2);
  EXPECT_EQ(top_level.out, "");
  EXPECT_EQ(top_level.err,
            "check: -s/--source belongs to create and read, not to check\nsee 'tamblet help check'\n");
}

// The check opens the image read-only: its bytes and times stay as they were,
// and it works on a file the user cannot write (as root, run as `nobody` on a
// root-owned 0444 file).
TEST_F(CheckCliTest, TheImageIsNeverWritten) {
  pack({{"big", 5000}, {"small", 10}});
  patch_host_text(image(), 7 * BLOCK + 6, le16(9));  // a violation, so everything is read
  tamblet_test::make_read_only_for_everyone(image());
  const tamblet_test::FileSnapshot before(image());
  const bool as_nobody = ::geteuid() == 0;

  for (const bool json : {false, true}) {
    const Outcome outcome =
        run_tamblet(json ? std::vector<std::string>{"check", "--json", image()}
                         : std::vector<std::string>{"check", image()},
                    as_nobody);
    if (outcome.status == tamblet_test::NOT_RUN) GTEST_SKIP() << "cannot run as nobody";
    EXPECT_EQ(outcome.status, 4) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_NE(outcome.out.find("inode 7: link count 9, but 1 entry names it"), std::string::npos)
        << outcome.out;
  }

  before.expect_unchanged();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
constexpr bool SANITIZED = __has_feature(address_sanitizer);
#else
constexpr bool SANITIZED = false;
#endif

// Images that claim far more than they hold: the largest block count and a
// free map of 131072 blocks over a 1 MiB file whose blocks from 2 on are all
// 0x55 (half its map bits free, alternating), and over a sparse 512 MiB file
// with 16 KiB of data. `check` streams, caps each kind at 100 lines with a
// count of the rest, and stays within an address-space limit of 512 MiB
// (about 30 MiB of it the binary's own mappings), where it once held every
// violation and a dense map of the claimed volume.
TEST_F(CheckCliTest, HostileClaimsAreCheckedInBoundedMemory) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizers need more address space than the limit allows";
  pack({});
  const std::string fresh = tamblet_test::read_host_text(image()).substr(0, 16384);
  std::string huge_claim = fresh.substr(0, 2 * BLOCK) + std::string((1 << 20) - 2 * BLOCK, '\x55');
  const std::string sparse = dir_ / "sparse.img";
  write_host_text(image(), huge_claim);
  write_host_text(sparse, fresh);
  fs::resize_file(sparse, 512u << 20);
  for (const std::string& path : {image(), sparse}) {
    patch_host_text(path, 4, le32(0xFFFFFFFF));
    patch_host_text(path, 44, le32(131072));
  }
  struct Case {
    std::string image;
    bool json;
  };
  for (const Case& c : {Case{image(), false}, Case{image(), true}, Case{sparse, false},
                        Case{sparse, true}}) {
    SCOPED_TRACE(c.image + (c.json ? " --json" : ""));
    const std::string command = std::string("ulimit -v 524288; exec \"$0\" check ") +
                                (c.json ? "--json " : "") + "\"$1\"";
    const Outcome checked =
        tamblet_test::run_program("/bin/sh", {"-c", command, TAMBLET_BINARY, c.image});
    EXPECT_EQ(checked.status, 4) << checked.err;
    EXPECT_EQ(checked.err, "");
    std::map<std::string, int> per_kind;
    std::vector<std::string> lines;
    if (c.json) {
      const auto doc = nlohmann::json::parse(checked.out);
      EXPECT_EQ(doc["ok"], false);
      for (const auto& item : doc["violations"]) ++per_kind[item["code"].get<std::string>()];
      if (c.image == image()) {
        EXPECT_GT(doc["omitted"]["system_block_free"].get<int>(), 60000);
      }
    } else {
      std::istringstream out(checked.out);
      for (std::string line; std::getline(out, line);) lines.push_back(line);
      EXPECT_LT(lines.size(), 400u);
    }
    for (const auto& [code, count] : per_kind) EXPECT_LE(count, 100) << code;
    if (c.image == image() && !c.json) {
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "blocks 131075-8323071: 4095999 of them marked used but reachable from "
                          "nothing, the others free"),
                lines.end());
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "and 65437 more violations of kind system_block_free (not shown)"),
                lines.end());
    }
    if (c.image == sparse && !c.json) {
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "blocks 131074-4294901759: marked used but reachable from nothing "
                          "(4294770686 blocks)"),
                lines.end());
    }
  }
}

}  // namespace
