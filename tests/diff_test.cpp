// `tamblet diff` as a user runs it: pairs of images packed by the built tool
// from trees that differ in known ways, compared at the tree level, the
// layout level and byte by byte, in text and JSON; damaged and unusable
// images; both images left as they were; an image before and after a mount
// session.

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fuse_mount.hpp"
#include "support/host_files.hpp"
#include "support/run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::le16;
using tamblet_test::le32;
using tamblet_test::letter_text;
using tamblet_test::Outcome;
using tamblet_test::patch_host_text;
using tamblet_test::run_tamblet;
using tamblet_test::TempDir;
using tamblet_test::write_host_text;

// Runs the built program to pack pairs of host trees into two images and to diff them, checking
// the text or JSON, the error output and the exit status: 0 for no difference, 1 for differences,
// 2 for trouble. pack_pair builds the same base tree twice and alters the second before packing,
// so the expected lines follow from that change and from the order in which pack hands out blocks.
// The damage tests patch the second image after packing, at offsets that rest on the same block
// numbers. The last test changes an image through a mount instead of packing a changed tree.
constexpr uint64_t BLOCK = 4096;

// The tree every pair starts from. Packed, its inodes are
//   / 1, /docs 4, /docs/a.txt 6 (blocks 7-8), /docs/deep 9, /docs/deep/z 11,
//   /hello.txt 13, /keep.txt 15, /link 17, /zz.txt 19
// (each inode's block followed by its content).
void make_base(const fs::path& dir) {
  fs::create_directories(dir / "docs" / "deep");
  write_host_text(dir / "hello.txt", "hello\n");
  // 5000 bytes need two blocks, 7 and 8; byte 4200, which several tests change, therefore lies in
  // block 8.
  write_host_text(dir / "docs" / "a.txt", letter_text(5000));
  write_host_text(dir / "docs" / "deep" / "z", "z");
  fs::create_symlink("docs/a.txt", dir / "link");
  write_host_text(dir / "keep.txt", "keep");
  write_host_text(dir / "zz.txt", "last");
}

// Overwrites bytes of a host file at `offset`.
void poke(const fs::path& file, uint64_t offset, const std::string& bytes) {
  patch_host_text(file, offset, bytes);
}

class DiffTest : public ::testing::Test {
 protected:
  fs::path one() const { return dir_ / "one.img"; }
  fs::path two() const { return dir_ / "two.img"; }

  // Packs `tree` into `image` (a fixed size keeps the super block and the
  // free map comparable).
  static void pack(const fs::path& tree, const fs::path& image, const std::string& size = "1M") {
    const Outcome packed = run_tamblet({"pack", "--quiet", "--size", size, tree, image});
    ASSERT_EQ(packed.status, 0) << packed.err;
  }

  // Packs the base tree into one.img, and the base tree changed by `change`
  // into two.img.
  void pack_pair(const std::function<void(const fs::path&)>& change) {
    make_base(dir_ / "a");
    make_base(dir_ / "b");
    // The change has to come before packing and is given b alone, so one.img holds the unaltered
    // base tree and two.img the altered one.
    change(dir_ / "b");
    pack(dir_ / "a", one());
    pack(dir_ / "b", two());
  }

  Outcome diff(const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args{"diff"};
    // Options go before the two paths, and one.img comes first, which makes it side 1 in the
    // output.
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(one());
    args.push_back(two());
    return run_tamblet(args);
  }

  TempDir dir_{"tamblet-diff"};
};

struct TreeCase {
  std::string name;
  std::function<void(const fs::path&)> change;
  std::string lines;
};

// Every kind of tree change, each alone, with the exact lines it gives.
TEST_F(DiffTest, EachKindOfChangeGivesItsLines) {
  // Directory sizes count 260 bytes an entry, with . and .. among them: / has 7 entries, 1820
  // bytes, and zzz.txt makes 8, 2080. Inode 21 follows blocks 19 and 20 of /zz.txt. Replacing
  // keep.txt by a directory gives / one more link, 3 to 4, for the new directory's .. entry, and
  // the new directory has 2 entries, 520 bytes. hard and hello.txt share inode 13, so the link
  // shows up as an added path and as a higher link count.
  const std::vector<TreeCase> cases = {
      {"added", [](const fs::path& b) { write_host_text(b / "zzz.txt", "new"); },
       "changed: / (inode 1): size 1820 -> 2080\n"
       "only in 2: /zzz.txt (inode 21)\n"},
      {"removed", [](const fs::path& b) { fs::remove(b / "zz.txt"); },
       "changed: / (inode 1): size 1820 -> 1560\n"
       "only in 1: /zz.txt (inode 19)\n"},
      {"moved", [](const fs::path& b) { fs::rename(b / "docs/deep/z", b / "docs/deep/y"); },
       "moved: /docs/deep/z -> /docs/deep/y (inode 11)\n"},
      {"directory moved: only its top is named",
       [](const fs::path& b) { fs::rename(b / "docs", b / "docz"); },
       "moved: /docs -> /docz (inode 4)\n"},
      {"moved and grown",
       [](const fs::path& b) {
         fs::rename(b / "docs/deep/z", b / "docs/deep/y");
         write_host_text(b / "docs/deep/y", "zz");
       },
       "moved: /docs/deep/z -> /docs/deep/y (inode 11)\n"
       "changed: /docs/deep/z -> /docs/deep/y (inode 11): size 1 -> 2\n"},
      {"grown within its block", [](const fs::path& b) { write_host_text(b / "hello.txt", "hello, world\n"); },
       "changed: /hello.txt (inode 13): size 6 -> 13\n"},
      {"grown by blocks (later inodes renumbered, not reported)",
       [](const fs::path& b) { write_host_text(b / "docs/a.txt", letter_text(14000)); },
       "changed: /docs/a.txt (inode 6): size 5000 -> 14000, blocks 2 -> 4\n"},
      {"shrunk", [](const fs::path& b) { write_host_text(b / "docs/a.txt", letter_text(100)); },
       "changed: /docs/a.txt (inode 6): size 5000 -> 100, blocks 2 -> 1\n"},
      {"rewritten in place", [](const fs::path& b) { poke(b / "docs/a.txt", 4200, "X"); },
       "changed: /docs/a.txt (inode 6): content\n"},
      {"hard link added", [](const fs::path& b) { fs::create_hard_link(b / "hello.txt", b / "hard"); },
       "changed: / (inode 1): size 1820 -> 2080\n"
       "only in 2: /hard (inode 13)\n"
       "changed: /hello.txt (inode 13): links 1 -> 2\n"},
      {"symlink retargeted",
       [](const fs::path& b) {
         // create_symlink fails on a name already taken, so the old link goes first.
         fs::remove(b / "link");
         fs::create_symlink("docs/deep/z", b / "link");
       },
       "changed: /link (inode 17): size 10 -> 11, target \"docs/a.txt\" -> \"docs/deep/z\"\n"},
      {"file became a directory",
       [](const fs::path& b) {
         fs::remove(b / "keep.txt");
         fs::create_directory(b / "keep.txt");
       },
       "changed: / (inode 1): links 3 -> 4\n"
       "changed: /keep.txt (inode 15): type file -> dir, size 4 -> 520, links 1 -> 2\n"},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so its directory is emptied for each: a tree left from the last
    // case would mix with the next, and create_symlink would throw on the existing link.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    pack_pair(c.change);
    const Outcome outcome = diff();
    EXPECT_EQ(outcome.out, c.lines);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 1);
  }
}

TEST_F(DiffTest, TheSameTreeIsTheSameAtEveryLevel) {
  pack_pair([](const fs::path&) {});
  // The first set is empty, the plain tree comparison. Even the block level finds nothing, so
  // packing equal trees twice must give blocks the diff regards as equal.
  for (const auto& options : std::vector<std::vector<std::string>>{
           {}, {"--blocks"}, {"--content"}, {"-q"}, {"--blocks", "--content"}}) {
    const Outcome outcome = diff(options);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
  }
  const Outcome json = diff({"--json"});
  EXPECT_EQ(json.status, 0);
  // Compared as parsed documents, so key order and spacing do not matter. There is no blocks key,
  // as --blocks was not given.
  EXPECT_EQ(nlohmann::json::parse(json.out),
            nlohmann::json::parse(R"({"same": true, "only_in_1": [], "only_in_2": [],
                                      "moved": [], "changed": [], "damage": []})"));
}

TEST_F(DiffTest, ContentShowsTheByteRangesThatDiffer) {
  pack_pair([](const fs::path& b) {
    // 10 and 20 are joined (fewer than 16 equal bytes between them), 40 and
    // 4200 are not; hello.txt grows, which the other image does not have.
    for (const uint64_t at : {10, 20, 40, 4200}) poke(b / "docs/a.txt", at, "#");
    write_host_text(b / "hello.txt", "hello, world\n");
  });
  const Outcome outcome = diff({"--content"});
  // Offsets 10 and 20 have 9 equal bytes between them and are joined; 20 and 40 have 19 and stay
  // apart. In hello.txt byte 5 is a newline on one side and a comma on the other, and bytes 6 to
  // 12 lie past the end of the old 6-byte file.
  EXPECT_EQ(outcome.out,
            "changed: /docs/a.txt (inode 6): content\n"
            "/docs/a.txt: bytes 10-20 differ\n"
            "/docs/a.txt: bytes 40-40 differ\n"
            "/docs/a.txt: bytes 4200-4200 differ\n"
            "changed: /hello.txt (inode 13): size 6 -> 13\n"
            "/hello.txt: bytes 5-5 differ\n"
            "/hello.txt: bytes 6-12 only in 2\n");
  EXPECT_EQ(outcome.status, 1);
}

TEST_F(DiffTest, BlocksShowsTheLayout) {
  pack_pair([](const fs::path& b) {
    write_host_text(b / "zzz.txt", "new");
    poke(b / "docs/a.txt", 4200, "X");
  });
  const std::string tree_lines =
      "changed: / (inode 1): size 1820 -> 2080\n"
      "changed: /docs/a.txt (inode 6): content\n"
      "only in 2: /zzz.txt (inode 21)\n";
  Outcome outcome = diff({"--blocks"});
  // The new file takes 21 for its inode and 22 for its content, so unused_blocks falls by 2. Block
  // 1 holds the root inode with its new size, block 3 the entry for zzz.txt, and byte 4200 of
  // a.txt is in block 8; block 7 is unchanged and not listed.
  EXPECT_EQ(outcome.out, tree_lines +
                             "super block: unused_blocks 235 -> 233\n"
                             "rewritten: 1 in / (inode)\n"
                             "rewritten: 3 in / (directory)\n"
                             "rewritten: 8 in /docs/a.txt\n"
                             "taken: 21 by /zzz.txt (inode)\n"
                             "taken: 22 by /zzz.txt\n");
  EXPECT_EQ(outcome.status, 1);

  // The other way round the blocks are freed.
  outcome = run_tamblet({"diff", "--blocks", two(), one()});
  EXPECT_NE(outcome.out.find("freed: 21, was /zzz.txt (inode)\nfreed: 22, was /zzz.txt\n"),
            std::string::npos)
      << outcome.out;
}

TEST_F(DiffTest, RunsOfBlocksAreMergedAndOwnersNamedOnBothSides) {
  // A file of 20 blocks and its indirect block appear in /docs; everything
  // packed after it moves up by 22 blocks, so those blocks change owner.
  pack_pair([](const fs::path& b) { write_host_text(b / "docs/big", letter_text(20 * BLOCK)); });
  const Outcome outcome = diff({"--blocks"});
  // big sorts between a.txt and deep, so it gets inode 9, its indirect block 10 and its content in
  // 11 to 30. These 22 blocks take unused_blocks from 235 to 213.
  std::string expected =
      "changed: /docs (inode 4): size 1040 -> 1300\n"
      "only in 2: /docs/big (inode 9)\n"
      "super block: unused_blocks 235 -> 213\n"
      "rewritten: 3 in / (directory)\n"
      "rewritten: 4 in /docs (inode)\n"
      "rewritten: 5 in /docs (directory)\n"
      "rewritten: 9, was /docs/deep (inode), now /docs/big (inode)\n"
      "rewritten: 10, was /docs/deep (directory), now /docs/big (indirect)\n";
  const char* moved[] = {"/docs/deep/z", "/hello.txt", "/keep.txt", "/link", "/zz.txt"};
  // In the base image the five names hold 11 to 20 in pairs, inode then content: k = 0 gives 11
  // and 12 for /docs/deep/z, k = 4 gives 19 and 20 for /zz.txt. The old owner or role changes from
  // block to block, so these lines do not merge although the new owner is the same.
  for (uint64_t k = 0; k < 5; ++k) {
    expected += "rewritten: " + std::to_string(11 + 2 * k) + ", was " + moved[k] +
                " (inode), now /docs/big\n";
    expected += "rewritten: " + std::to_string(12 + 2 * k) + ", was " + moved[k] + ", now /docs/big\n";
  }
  // 21 to 30 were free before and go to one owner in one role, so they become a single range.
  expected +=
      "taken: 21-30 by /docs/big\n"
      "taken: 31 by /docs/deep (inode)\n"
      "taken: 32 by /docs/deep (directory)\n";
  // The same five pairs, 22 blocks higher: 11 becomes 33 and 20 becomes 42.
  for (uint64_t k = 0; k < 5; ++k) {
    expected += "taken: " + std::to_string(33 + 2 * k) + " by " + moved[k] + " (inode)\n";
    expected += "taken: " + std::to_string(34 + 2 * k) + " by " + moved[k] + "\n";
  }
  EXPECT_EQ(outcome.out, expected);
  EXPECT_EQ(outcome.status, 1);
}

TEST_F(DiffTest, JsonHoldsTheSameFacts) {
  pack_pair([](const fs::path& b) {
    fs::rename(b / "docs/deep/z", b / "docs/deep/y");
    write_host_text(b / "hello.txt", "hello, world\n");
    // /link and /zz.txt move down two blocks; their numbers change, nothing else.
    fs::remove(b / "keep.txt");
    // Removing keep.txt gives back two blocks and this file needs two, so the number in use stays
    // the same: super_block comes out empty, nothing is taken, and zzz.txt lands on inode 19. The
    // root also keeps 7 entries, so it is missing from changed though its directory block 3 is
    // rewritten.
    write_host_text(b / "zzz.txt", "new");
  });
  const Outcome outcome = diff({"--json", "--blocks", "--content"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const auto doc = nlohmann::json::parse(outcome.out);
  EXPECT_EQ(doc["same"], false);
  EXPECT_EQ(doc["only_in_1"], nlohmann::json::parse(R"([{"path": "/keep.txt", "inode": 15, "type": "file"}])"));
  EXPECT_EQ(doc["only_in_2"], nlohmann::json::parse(R"([{"path": "/zzz.txt", "inode": 19, "type": "file"}])"));
  EXPECT_EQ(doc["moved"],
            nlohmann::json::parse(R"([{"from": "/docs/deep/z", "to": "/docs/deep/y", "inode": 11}])"));
  EXPECT_EQ(doc["changed"], nlohmann::json::parse(R"([
    {"path": "/hello.txt", "inode_1": 13, "inode_2": 13,
     "fields": {"size": {"old": 6, "new": 13}}, "content": null,
     "ranges": [{"first": 5, "last": 5, "in": "both"}, {"first": 6, "last": 12, "in": "2"}]}])"));
  EXPECT_EQ(doc["blocks"]["super_block"], nlohmann::json::object());
  EXPECT_EQ(doc["blocks"]["taken"], nlohmann::json::array());
  EXPECT_EQ(doc["blocks"]["rewritten"][0],
            nlohmann::json::parse(R"({"first": 3, "last": 3,
              "owner_1": {"role": "directory", "inode": 1, "path": "/"},
              "owner_2": {"role": "directory", "inode": 1, "path": "/"}})"));
  EXPECT_EQ(doc["damage"], nlohmann::json::array());
}

TEST_F(DiffTest, QuietSaysOnlyWhetherTheImagesDiffer) {
  pack_pair([](const fs::path& b) { poke(b / "docs/a.txt", 0, "X"); });
  const Outcome outcome = diff({"-q"});
  EXPECT_EQ(outcome.out, one().string() + " and " + two().string() + " differ\n");
  EXPECT_EQ(outcome.status, 1);
}

// Damage in either image is reported with its path, the rest is compared,
// and the status says trouble.
TEST_F(DiffTest, DamageIsReportedAndTheDiffGoesOn) {
  struct DamageCase {
    std::string name;
    // Byte position in two.img, counted from the start of the image: block times 4096 plus a
    // position within the block.
    uint64_t offset;
    std::string bytes;
    std::string out;
    // TWO holds the place of the second image's path, which is known when the test runs.
    std::string err;
  };
  // By the base tree's numbers, 13 is the inode of /hello.txt, 9 of /docs/deep and 6 of
  // /docs/a.txt; the type code is two bytes at 4, and the first content block number four bytes at
  // 12. Directory block 10 holds 260-byte entries: . is 0, .. is 1 and z is 2, at 520, with its
  // name 4 bytes in. The explicit length 4 keeps the NUL that ends the new name. What cannot be
  // read must not be listed as only in 1, so z is missing from the expected output.
  const std::vector<DamageCase> cases = {
      {"an unknown type code in a file's record", 13 * BLOCK + 4, le16(9),
       "changed: /docs/a.txt (inode 6): content\n",
       "diff: TWO: /hello.txt: inode 13: unknown type code 9 [unknown_type]\n"},
      {"a directory that cannot be read hides nothing below it", 9 * BLOCK + 4, le16(9),
       "changed: /docs/a.txt (inode 6): content\n",
       "diff: TWO: /docs/deep: inode 9: unknown type code 9 [unknown_type]\n"},
      {"a content block outside the volume", 6 * BLOCK + 12, le32(70000),
       "",
       "diff: TWO: /docs/a.txt: inode 6: content block 0 is block 70000, outside the volume (256 "
       "blocks) [block_outside_volume]\n"},
      {"a damaged entry hides nothing beside it", 10 * BLOCK + 2 * 260 + 4,
       std::string("a/b\0", 4), "changed: /docs/a.txt (inode 6): content\n",
       "diff: TWO: /docs/deep: entry 2 named \"a/b\": name holds '/' [name_holds_slash]\n"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    // A true difference beside the damage shows that the comparison went on. Where the damage hits
    // a.txt's own block number, its content cannot be compared and the expected output is empty.
    pack_pair([](const fs::path& b) { poke(b / "docs/a.txt", 4200, "X"); });
    patch_host_text(two(), c.offset, c.bytes);
    const Outcome outcome = diff();
    EXPECT_EQ(outcome.out, c.out);
    std::string err = c.err;
    err.replace(err.find("TWO"), 3, two().string());
    EXPECT_EQ(outcome.err, err);
    // Damage outranks differences: three of the cases also print a change, and the status is still
    // 2 and not 1.
    EXPECT_EQ(outcome.status, 2);
    // The JSON document carries the same damage: image, path, code, message.
    const Outcome json = diff({"--json"});
    EXPECT_EQ(json.status, 2);
    const auto damage = nlohmann::json::parse(json.out)["damage"];
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0]["image"], 2);
    const std::string line = "diff: " + two().string() + ": " + damage[0]["path"].get<std::string>();
    EXPECT_TRUE(err.starts_with(line)) << line;
    EXPECT_NE(err.find(" [" + damage[0]["code"].get<std::string>() + "]"), std::string::npos);
  }
}

TEST_F(DiffTest, AnUnusableImageIsTroubleWithNothingPrinted) {
  pack_pair([](const fs::path&) {});
  write_host_text(dir_ / "short.img", "SFS?");
  const struct {
    fs::path image;
    // Empty means the text is not checked, as for the directory given as an image.
    std::string err;
  } cases[] = {
      {dir_ / "missing.img", "diff: " + (dir_ / "missing.img").string() +
                                 ": cannot open: No such file or directory\n"},
      {dir_ / "short.img", "diff: " + (dir_ / "short.img").string() +
                               ": shorter than its super block (4 of 48 bytes)\n"},
      {dir_.path(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    const Outcome outcome = run_tamblet({"diff", "--blocks", one(), c.image});
    EXPECT_EQ(outcome.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(outcome.err, c.err);
    }
    EXPECT_EQ(outcome.status, 2);
  }
}

TEST_F(DiffTest, BothImagesAreOpenedReadOnlyAndLeftAsTheyWere) {
  pack_pair([](const fs::path& b) { poke(b / "docs/a.txt", 4200, "X"); });
  // The damage leads the runs below through error reporting as well, hence their status 2. It has
  // to be written before the files become read-only and before the snapshots, which would
  // otherwise see the test's own patch as a change.
  patch_host_text(two(), 13 * BLOCK + 4, le16(9));
  tamblet_test::make_read_only_for_everyone(one());
  tamblet_test::make_read_only_for_everyone(two());
  const tamblet_test::FileSnapshot before_one(one());
  const tamblet_test::FileSnapshot before_two(two());
  // Root may write regardless of permission bits, so under root the tool is run as nobody, for
  // whom the read-only mode counts.
  const bool as_nobody = ::geteuid() == 0;
  for (const char* option : {"--blocks", "--json", "--content"}) {
    const Outcome outcome = run_tamblet({"diff", option, one(), two()}, as_nobody);
    if (outcome.status == tamblet_test::NOT_RUN) GTEST_SKIP() << "cannot run as nobody";
    EXPECT_EQ(outcome.status, 2) << outcome.err;
  }
  before_one.expect_unchanged();
  before_two.expect_unchanged();
}

}  // namespace

namespace {

// What a diff document says about `path` among `changed`: its fields' names
// in name order, times left out (they are the mount session's clock).
std::vector<std::string> changed_fields(const nlohmann::json& doc, const std::string& path) {
  for (const auto& changed : doc["changed"]) {
    if (changed["path"] != path) continue;
    std::vector<std::string> names;
    // items() walks the keys in sorted order, since nlohmann::json keeps objects in a std::map by
    // default. content is not among the fields and goes last.
    for (const auto& [field, value] : changed["fields"].items()) {
      if (!field.ends_with("time")) names.push_back(field);
    }
    if (changed["content"] == "differs") names.push_back("content");
    return names;
  }
  // Differs from an empty list, which means that the path is listed but none of its fields apart
  // from times changed.
  return {"(not changed)"};
}

std::vector<std::string> paths_in(const nlohmann::json& list) {
  std::vector<std::string> paths;
  // An entry without a path, as in moved, gives its old name.
  for (const auto& item : list) paths.push_back(item.contains("path") ? item["path"] : item["from"]);
  return paths;
}

// An image before and after a scripted session on it through `mount`: what
// the session did is what the diff says, and the two images stay readable.
TEST_F(DiffTest, AMountSessionIsSeenAsItsChanges) {
  SKIP_WITHOUT_FUSE();
  make_base(dir_ / "a");
  pack(dir_ / "a", one());
  // Both images start as the same bytes, so what the diff finds comes from the session and not
  // from packing.
  fs::copy_file(one(), two());
  const fs::path mnt = dir_ / "mnt";
  fs::create_directory(mnt);
  {
    // The session ends with an unmount whose status is checked; a diff started earlier would read
    // an image still being served.
    tamblet_test::ServedMount mount(two(), mnt);
    ASSERT_TRUE(mount.up()) << mount.error_text();
    write_host_text(mnt / "new.txt", "made while mounted");
    fs::rename(mnt / "docs/deep/z", mnt / "docs/deep/y");
    fs::remove(mnt / "zz.txt");
    fs::create_directory(mnt / "made");
    // Two bytes inside the file, so its size stays 5000 and the change shows as content alone.
    poke(mnt / "docs/a.txt", 10, "XY");
    ASSERT_EQ(mount.unmount(), 0) << mount.error_text();
  }
  const Outcome outcome = diff({"--json", "--blocks"});
  ASSERT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const auto doc = nlohmann::json::parse(outcome.out);
  EXPECT_EQ(paths_in(doc["only_in_1"]), std::vector<std::string>{"/zz.txt"});
  EXPECT_EQ(paths_in(doc["only_in_2"]), (std::vector<std::string>{"/made", "/new.txt"}));
  EXPECT_EQ(doc["moved"], nlohmann::json::parse(
                              R"([{"from": "/docs/deep/z", "to": "/docs/deep/y", "inode": 11}])"));
  EXPECT_EQ(changed_fields(doc, "/docs/a.txt"), std::vector<std::string>{"content"});
  // The session removes one entry from / and adds two, so the size grows by one entry, and the new
  // directory adds a link.
  EXPECT_EQ(changed_fields(doc, "/"), (std::vector<std::string>{"links", "size"}));
  EXPECT_EQ(doc["blocks"]["rewritten"].empty(), false);
  // new.txt and made need two blocks each, an inode and its content, while zz.txt gives back two,
  // so at least two blocks are newly taken even if the freed ones are reused.
  EXPECT_EQ(doc["blocks"]["taken"].empty(), false);
  // The other way round, the same facts mirrored.
  const Outcome back = run_tamblet({"diff", "--json", two(), one()});
  const auto mirrored = nlohmann::json::parse(back.out);
  EXPECT_EQ(paths_in(mirrored["only_in_2"]), std::vector<std::string>{"/zz.txt"});
  EXPECT_EQ(paths_in(mirrored["only_in_1"]), (std::vector<std::string>{"/made", "/new.txt"}));
}

}  // namespace
