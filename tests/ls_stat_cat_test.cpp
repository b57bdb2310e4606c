// `ls`, `stat` and `cat` run as the real binary, on images the tool makes
// from real folders, on trees made through the library (directories,
// symbolic links, hard links, devices, hostile names), and on a table of
// damaged images that they must survive with an error and status 1.

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "support/image_builder.hpp"
#include "support/run_binary.hpp"
#include "support/tool_image.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::ImageBuilder;
using tamblet_test::inode_id;
using tamblet_test::le16;
using tamblet_test::le32;
using tamblet_test::letter_text;
using tamblet_test::Outcome;
using tamblet_test::patch_host_text;
using tamblet_test::read_host_text;
using tamblet_test::run_tamblet;
using tamblet_test::TempDir;
using tamblet_test::write_host_text;

// An inode's id is the number of the block holding its record, so `id * BLOCK` is the byte offset
// the damage cases patch.
constexpr uint64_t BLOCK = 4096;

// A 16 MiB image (blocks 0-2 system, block 3 the root's entries) holding
//   /hello.txt, /docs/, /docs/a.txt (5000 bytes), /docs/deep/, /docs/deep/z,
//   /link -> docs/a.txt, /tty (character device 7), /"new\nline", and
//   /hard, a second name of /hello.txt.
class LsStatCatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of these calls fixes the block numbers the tests spell out: each new record takes
    // the next free block and its content the ones after it. So hello.txt is inode 4 with content
    // in 5, docs is 6 with entries in 7, a.txt is 8 with content in 9 and 10, and deep is 11.
    // Adding or moving a call shifts the numbers in the expected output.
    ImageBuilder image(path());
    const auto root = image.root();
    const auto hello = image.file(root, "hello.txt", "hello\n");
    hello_ = inode_id(hello);
    const auto docs = image.dir(root, "docs");
    docs_ = inode_id(docs);
    a_ = inode_id(image.file(docs, "a.txt", letter_text(5000)));
    const auto deep = image.dir(docs, "deep");
    deep_ = inode_id(deep);
    z_ = inode_id(image.file(deep, "z", "z"));
    link_ = inode_id(image.symlink(root, "link", "docs/a.txt"));
    tty_ = inode_id(image.chardev(root, "tty", 7));
    newline_ = inode_id(image.file(root, "new\nline", "x"));
    // Linked last, so `hard` ends the root's listing, and both names of inode 4 show a link count
    // of 2.
    image.link(root, "hard", hello);
  }
  fs::path path() const { return dir_ / "img"; }
  Outcome tamblet(std::vector<std::string> args) const {
    // The image path goes right after the verb and before options, so `{"ls", "-l"}` runs as `ls
    // <image> -l`. `args` must hold at least the verb, since `begin() + 1` of an empty vector is
    // undefined.
    args.insert(args.begin() + 1, path());
    return run_tamblet(args);
  }
  // Offset of entry `index` of a directory whose entries start in `block`.
  static uint64_t entry_at(uint64_t block, uint64_t index) { return block * BLOCK + index * 260; }

  // gtest makes a new fixture object for each test, so an image one test rebuilds or damages is
  // not seen by the next.
  TempDir dir_;
  // Kept from `SetUp` so that damage offsets and expected messages follow the ids the builder gave
  // out.
  uint64_t hello_ = 0, docs_ = 0, a_ = 0, deep_ = 0, z_ = 0, link_ = 0, tty_ = 0, newline_ = 0;
};

TEST_F(LsStatCatTest, LsListsEntriesInOrder) {
  const Outcome plain = tamblet({"ls"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  // Entries come in the order they were added, without sorting. `.` and `..` stay hidden without
  // `-a`, and the newline inside a name is printed as a backslash and `n`, which keeps one entry
  // on one line.
  EXPECT_EQ(plain.out, "hello.txt\ndocs\nlink\ntty\nnew\\nline\nhard\n");
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(tamblet({"ls", "/"}).out, plain.out);
  // `..` is followed through the directory's own entry back to the root, and a path without a
  // leading slash starts at the root.
  EXPECT_EQ(tamblet({"ls", "docs/.."}).out, plain.out);
  EXPECT_EQ(tamblet({"ls", "-a", "docs"}).out, ".\n..\na.txt\ndeep\n");

  const Outcome long_form = tamblet({"ls", "-l"});
  EXPECT_EQ(long_form.status, 0) << long_form.err;
  // The columns are inode, type, links, size, blocks, mtime and name, with numbers padded to the
  // widest in the list. The size of docs, 1040, is 4 entries of 260 bytes: `.`, `..`, a.txt and
  // deep. That four-digit number is what widens the size column for the other rows.
  EXPECT_EQ(long_form.out,
            " 4 - 2    6 1 1970-01-01T00:00:00Z hello.txt\n"
            " 6 d 3 1040 1 1970-01-01T00:00:00Z docs\n"
            "15 l 1   10 1 1970-01-01T00:00:00Z link -> docs/a.txt\n"
            "17 c 1    0 0 1970-01-01T00:00:00Z tty\n"
            "18 - 1    1 1 1970-01-01T00:00:00Z new\\nline\n"
            " 4 - 2    6 1 1970-01-01T00:00:00Z hard\n");

  const Outcome recursive = tamblet({"ls", "-R", "docs"});
  EXPECT_EQ(recursive.status, 0) << recursive.err;
  // Headings give the full path from the root even though the argument was the relative `docs`.
  EXPECT_EQ(recursive.out, "/docs:\na.txt\ndeep\n\n/docs/deep:\nz\n");

  // A file is listed by itself.
  EXPECT_EQ(tamblet({"ls", "-l", "/docs/a.txt"}).out, "8 - 1 5000 2 1970-01-01T00:00:00Z a.txt\n");
}

TEST_F(LsStatCatTest, LsJsonCarriesNamesExactly) {
  const Outcome outcome = tamblet({"ls", "--json", "-R", "-a"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto doc = nlohmann::json::parse(outcome.out);
  ASSERT_TRUE(doc.is_array());
  std::vector<std::string> paths;
  for (const auto& item : doc) paths.push_back(item["path"]);
  // A directory's entries are all listed before the walk goes down into its subdirectories, and
  // `.` and `..` are listed but not entered, or the walk would not end. After parsing, the name
  // holds a real newline, unlike the escaped form in the text output.
  EXPECT_EQ(paths, (std::vector<std::string>{"/.", "/..", "/hello.txt", "/docs", "/link", "/tty",
                                             "/new\nline", "/hard", "/docs/.", "/docs/..",
                                             "/docs/a.txt", "/docs/deep", "/docs/deep/.",
                                             "/docs/deep/..", "/docs/deep/z"}));
  // Indexes into `doc` follow the path list above: 2 is /hello.txt, 3 /docs, 4 /link, 5 /tty and 6
  // the name with a newline.
  const auto& link = doc[4];
  EXPECT_EQ(link["name"], "link");
  EXPECT_EQ(link["inode"], link_);
  EXPECT_EQ(link["type"], "symlink");
  // A link's size is the length of its target: `docs/a.txt` has 10 characters.
  EXPECT_EQ(link["size"], 10);
  EXPECT_EQ(link["links"], 1);
  EXPECT_EQ(link["blocks"], 1);
  EXPECT_EQ(link["target"], "docs/a.txt");
  EXPECT_EQ(doc[5]["type"], "chardev");
  EXPECT_EQ(doc[6]["name"], "new\nline");
  EXPECT_EQ(doc[3]["type"], "dir");
  EXPECT_FALSE(doc[2].contains("target"));
}

// Several paths: those naming no directory first, together, then each
// directory under its heading; -h gives sizes as ls -h does; a path naming
// nothing is reported and the rest is still listed (status 1).
TEST_F(LsStatCatTest, LsTakesSeveralPathsAndHumanSizes) {
  const Outcome several = tamblet({"ls", "-l", "-h", "/docs", "/hello.txt", "/docs/a.txt"});
  EXPECT_EQ(several.status, 0) << several.err;
  // 5000 / 1024 is 4.88, rounded up to 4.9K. Column widths are worked out per group: the inodes 4
  // and 8 need one digit in the first group, while 11 makes the column two wide under /docs. The
  // size of deep, 780, is 3 entries of 260 bytes.
  EXPECT_EQ(several.out,
            "4 - 2    6 1 1970-01-01T00:00:00Z hello.txt\n"
            "8 - 1 4.9K 2 1970-01-01T00:00:00Z a.txt\n"
            "\n"
            "/docs:\n"
            " 8 - 1 4.9K 2 1970-01-01T00:00:00Z a.txt\n"
            "11 d 2  780 1 1970-01-01T00:00:00Z deep\n");
  const Outcome missing = tamblet({"ls", "/nothing", "/docs/deep"});
  EXPECT_EQ(missing.status, 1);
  // The heading appears although just one path could be listed, because more than one was asked
  // for; `ls docs` alone prints none.
  EXPECT_EQ(missing.out, "/docs/deep:\nz\n");
  EXPECT_EQ(missing.err, "ls: /nothing: no such file or directory\n");
  // --help stays help.
  EXPECT_NE(tamblet({"ls", "--help"}).out.find("Usage: tamblet ls"), std::string::npos);
}

TEST_F(LsStatCatTest, StatTakesSeveralPathsAndHumanSizes) {
  const Outcome two = tamblet({"stat", "-h", "/docs/a.txt", "/hello.txt"});
  EXPECT_EQ(two.status, 0) << two.err;
  // Reports follow the order of the arguments, with a blank line between them, so a.txt comes
  // before hello.txt here.
  EXPECT_NE(two.out.find("path: /docs/a.txt\ninode: 8\ntype: file\nsize: 4.9K\n"), std::string::npos)
      << two.out;
  EXPECT_NE(two.out.find("data blocks: 9-10\n\npath: /hello.txt\n"), std::string::npos) << two.out;
  // With several paths the JSON is an array; with a single path, as in the other tests, it is the
  // bare object.
  const auto docs = nlohmann::json::parse(tamblet({"stat", "--json", "/tty", "/link"}).out);
  ASSERT_TRUE(docs.is_array());
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["path"], "/tty");
  EXPECT_EQ(docs[1]["path"], "/link");
}

TEST_F(LsStatCatTest, StatPrintsTheRecordAndTheBlockMap) {
  const Outcome text = tamblet({"stat", "docs/a.txt"});
  EXPECT_EQ(text.status, 0) << text.err;
  // 5000 bytes need two blocks, 4096 + 904, which fill the first two direct slots; no indirect
  // block is used, so both indirect fields are 0 and there is no second level.
  EXPECT_EQ(text.out,
            "path: /docs/a.txt\n"
            "inode: 8\n"
            "type: file\n"
            "size: 5000\n"
            "links: 1\n"
            "blocks: 2\n"
            "device id: 100\n"
            "atime: 0 1970-01-01T00:00:00Z\n"
            "mtime: 0 1970-01-01T00:00:00Z\n"
            "ctime: 0 1970-01-01T00:00:00Z\n"
            "direct: 9 10 0 0 0 0 0 0 0 0 0 0\n"
            "indirect: 0\n"
            "db_indirect: 0\n"
            "second level: (none)\n"
            "data blocks: 9-10\n");
  const auto doc = nlohmann::json::parse(tamblet({"stat", "--json", "/tty"}).out);
  EXPECT_EQ(doc["path"], "/tty");
  EXPECT_EQ(doc["inode"], tty_);
  EXPECT_EQ(doc["type"], "chardev");
  EXPECT_EQ(doc["device_id"], 7);
  EXPECT_EQ(doc["mtime"], 0);
  EXPECT_EQ(doc["mtime_nanoseconds"], 0);
  EXPECT_EQ(doc["direct"].size(), 12u);
  EXPECT_EQ(doc["data_blocks"], nlohmann::json::array());
  EXPECT_EQ(doc["second_level"], nlohmann::json::array());
}

// Content over the indirect and double-indirect ranges: the map in content
// order, with runs in the text.
TEST_F(LsStatCatTest, StatOfALargeFileShowsEveryLevel) {
  {
    ImageBuilder image(path());
    // 1037 blocks is the smallest content that reaches the last level: 12 direct, 1024 through the
    // indirect block (4096 / 4 bytes per number) and 1 through the double-indirect block, hence
    // exactly one second-level block.
    image.file(image.root(), "big", letter_text(1037 * BLOCK));
  }
  const auto doc = nlohmann::json::parse(tamblet({"stat", "--json", "big"}).out);
  ASSERT_EQ(doc["data_blocks"].size(), 1037u);
  ASSERT_EQ(doc["second_level"].size(), 1u);
  EXPECT_NE(doc["indirect"], 0);
  EXPECT_NE(doc["db_indirect"], 0);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(doc["data_blocks"][i], doc["direct"][i]);
  // The text writes the same list with runs of consecutive numbers joined.
  std::string runs;
  const auto& blocks = doc["data_blocks"];
  // Each pass joins one run: `j` moves on while the next number is one higher, so 9, 10, 12
  // becomes `9-10 12`. A lone block is written without a dash, and `i = j + 1` starts the next run
  // after the joined blocks.
  for (size_t i = 0; i < blocks.size();) {
    size_t j = i;
    while (j + 1 < blocks.size() && blocks[j + 1].get<uint64_t>() == blocks[j].get<uint64_t>() + 1) ++j;
    runs += (runs.empty() ? "" : " ") + (j == i ? fmt::format("{}", blocks[i].get<uint64_t>())
                                                : fmt::format("{}-{}", blocks[i].get<uint64_t>(),
                                                              blocks[j].get<uint64_t>()));
    i = j + 1;
  }
  // Makes sure the list has at least one joined run; otherwise the comparison below would not test
  // the joining.
  EXPECT_NE(runs.find('-'), std::string::npos);
  const Outcome text = tamblet({"stat", "big"});
  // The newlines on both sides make this match the whole line, so a list with extra blocks at the
  // end fails.
  EXPECT_NE(text.out.find("\ndata blocks: " + runs + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(fmt::format("\nsecond level: {}\n", doc["second_level"][0].get<uint64_t>())),
            std::string::npos);
  EXPECT_EQ(tamblet({"cat", "big"}).out, letter_text(1037 * BLOCK));
}

TEST_F(LsStatCatTest, CatPrintsContentByteForByte) {
  // The content ends 904 bytes into its second block, so this also shows that output stops at the
  // size and not at the block's end.
  EXPECT_EQ(tamblet({"cat", "docs/a.txt"}).out, letter_text(5000));
  const Outcome link = tamblet({"cat", "/link"});
  EXPECT_EQ(link.status, 0);
  EXPECT_EQ(link.out, "docs/a.txt");  // the link's own content
  EXPECT_EQ(tamblet({"cat", "hard"}).out, "hello\n");

  struct Case {
    std::string path;
    std::string err;
  };
  // Messages name the path from the root, up to the component that failed: for `hello.txt/x` that
  // is /hello.txt, since the walk stops there. Control characters in names are escaped in errors
  // as well.
  const std::vector<Case> failures = {
      {"docs", "cat: /docs: is a directory\n"},
      {"tty", "cat: /tty: is a character device\n"},
      {"nothing", "cat: /nothing: no such file or directory\n"},
      {"hello.txt/x", "cat: /hello.txt: not a directory\n"},
      {"new\nline/x", "cat: /new\\nline: not a directory\n"},
  };
  for (const Case& c : failures) {
    const Outcome outcome = tamblet({"cat", c.path});
    EXPECT_EQ(outcome.status, 1) << c.path;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
  // Missing paths are errors for ls and stat too.
  EXPECT_EQ(tamblet({"ls", "docs/none"}).err, "ls: /docs/none: no such file or directory\n");
  EXPECT_EQ(tamblet({"stat", "docs/none"}).status, 1);
}

// Paths inside the image that look like verbs or options are still paths.
TEST_F(LsStatCatTest, PathsNamedLikeVerbsOrOptions) {
  {
    ImageBuilder image(path());
    image.file(image.root(), "ls", "named ls");
    image.file(image.root(), "-l", "named -l");
  }
  EXPECT_EQ(tamblet({"cat", "ls"}).out, "named ls");
  // `--` ends the options; without it `-l` would be taken as the long-listing option.
  EXPECT_EQ(tamblet({"cat", "--", "-l"}).out, "named -l");
  EXPECT_EQ(tamblet({"ls", "--", "-l"}).out, "-l\n");
}

// What `create` packs from a real folder, read back by the verbs.
TEST(LsStatCatOnCreatedImage, ListsAndPrintsWhatCreatePacked) {
  TempDir dir;
  // Lengths at the edges of the block map: no content, part of a block, exactly one block, and 13
  // blocks plus one byte, which takes 14 blocks and so goes past the 12 direct ones.
  const tamblet_test::HostTree files = {
      {"empty", ""}, {"one", "1"}, {"block", letter_text(4096)}, {"thirteen", letter_text(13 * 4096 + 1)}};
  tamblet_test::make_tool_image(dir.path(), files, "src");
  // `read` prints "read a exists image", ".", "..", then the names.
  const Outcome read = run_tamblet({"-s", "x", "-t", dir.path(), "-n", "sfs.img", "read"});
  // The expected order is taken from what `read` prints, so the test does not depend on the order
  // in which `create` met the files.
  std::string expected;
  std::istringstream lines(read.out);
  int skipped = 0;
  for (std::string line; std::getline(lines, line);) {
    if (skipped++ >= 3) expected += line.substr(std::string("files exists ").size()) + "\n";
  }
  // Three leading lines plus four files; a `read` that printed too little would otherwise leave a
  // short `expected`.
  EXPECT_EQ(skipped, 3 + 4);
  const Outcome listed = run_tamblet({"ls", dir / "sfs.img"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, expected);
  for (const auto& [name, content] : files) {
    const Outcome cat = run_tamblet({"cat", dir / "sfs.img", name});
    EXPECT_EQ(cat.status, 0) << name << ": " << cat.err;
    EXPECT_EQ(cat.out, content) << name;
  }
  const auto thirteen = nlohmann::json::parse(run_tamblet({"stat", "--json", dir / "sfs.img", "thirteen"}).out);
  // Only content blocks are counted: the indirect block that holds the numbers of blocks 13 and 14
  // is not included.
  EXPECT_EQ(thirteen["blocks"], 14);
  EXPECT_EQ(thirteen["data_blocks"].size(), 14u);
}

// Each case damages the image with a few byte writes; the verbs report it on
// standard error, go on where they can, and end with status 1, never with a
// crash or the library's fatal error.
TEST_F(LsStatCatTest, DamagedImagesAreReportedNotCrashedOn) {
  const uint64_t root_entries = 3;
  // A directory's first entry block directly follows its record, because `SetUp` creates it and
  // adds to it before anything else is allocated.
  const uint64_t docs_entries = docs_ + 1;
  struct Case {
    std::string label;
    // Run only after the loop has restored the image. The lambdas capture this function's locals
    // by reference, so they must not outlive the test body.
    std::function<void()> damage;
    std::vector<std::string> args;
    std::string out;
    // Empty means the verb must succeed with status 0; with any text the status must be 1.
    std::string err;
  };
  const std::string a = std::to_string(a_), docs = std::to_string(docs_);
  // Offsets inside a record: size at 0, type at 4, blocks at 8, direct slots from 12, so +16 is
  // the second slot. An entry is a 4-byte inode id, then a 256-byte name; indexes 0 and 1 are `.`
  // and `..`. Inode 70000 lies outside because 16 MiB has 4096 blocks. A docs size of 1030 leaves
  // 3 whole entries (780 bytes) and 250 over, so deep is lost. The cycle points z back at docs.
  // The explicit length 4 keeps the zero that ends the forged name.
  const std::vector<Case> cases = {
      {"entry names an inode outside the volume",
       [&] { patch_host_text(path(), entry_at(root_entries, 2), le32(70000)); },
       {"ls"}, "docs\nlink\ntty\nnew\\nline\nhard\n",
       "ls: /: entry 2 named \"hello.txt\": names inode 70000, outside the volume\n"},
      {"entry name without a terminating zero",
       [&] { patch_host_text(path(), entry_at(root_entries, 3) + 4, std::string(256, 'q')); },
       {"ls", "-R"}, "/:\nhello.txt\nlink\ntty\nnew\\nline\nhard\n",
       "ls: /: entry 3 named \"" + std::string(256, 'q') + "\": name has no terminating zero byte\n"},
      {"entry named with a control character forging a line",
       [&] { patch_host_text(path(), entry_at(docs_entries, 2) + 4, std::string("a\nb\0", 4)); },
       {"ls", "docs"}, "a\\nb\ndeep\n", ""},
      {"unknown type code",
       [&] { patch_host_text(path(), docs_ * BLOCK + 4, le16(9)); },
       {"ls", "-l", "-R"},
       "/:\n 4 - 2  6 1 1970-01-01T00:00:00Z hello.txt\n15 l 1 10 1 1970-01-01T00:00:00Z link -> docs/a.txt\n"
       "17 c 1  0 0 1970-01-01T00:00:00Z tty\n18 - 1  1 1 1970-01-01T00:00:00Z new\\nline\n"
       " 4 - 2  6 1 1970-01-01T00:00:00Z hard\n",
       "ls: /docs: inode " + docs + ": unknown type code 9\n"},
      {"unknown type code met by stat", [&] { patch_host_text(path(), docs_ * BLOCK + 4, le16(9)); },
       {"stat", "docs/a.txt"}, "", "stat: /docs: inode " + docs + ": unknown type code 9\n"},
      {"content block in the free map", [&] { patch_host_text(path(), a_ * BLOCK + 12, le32(2)); },
       {"cat", "docs/a.txt"}, "",
       "cat: /docs/a.txt: inode " + a + ": content block 0 is block 2, a system block\n"},
      {"blocks against size", [&] { patch_host_text(path(), a_ * BLOCK + 8, le32(7)); },
       {"cat", "docs/a.txt"}, "",
       "cat: /docs/a.txt: inode " + a + ": blocks is 7, but size 5000 needs 2\n"},
      {"directory size not a whole number of entries",
       [&] { patch_host_text(path(), docs_ * BLOCK, le32(4 * 260 - 10)); },
       {"ls", "docs"}, "a.txt\n",
       "ls: /docs: entry 3: partial entry of 250 bytes at the end (size 1030)\n"},
      {"directory cycle", [&] { patch_host_text(path(), entry_at(deep_ + 1, 2), le32(docs_)); },
       {"ls", "-R", "docs"}, "/docs:\na.txt\ndeep\n\n/docs/deep:\nz\n",
       "ls: /docs/deep/z: directory inode " + docs +
           " is listed already (a directory cycle or a second link to a directory)\n"},
      {"symlink longer than a block", [&] { patch_host_text(path(), link_ * BLOCK, le32(5000)); },
       {"ls", "-l", "link"}, "",
       "ls: /link: inode " + std::to_string(link_) + ": symbolic link of 5000 bytes, longer than 4096\n"},
      {"stat prints the record of a damaged map", [&] { patch_host_text(path(), a_ * BLOCK + 16, le32(0)); },
       {"stat", "docs/a.txt"},
       "path: /docs/a.txt\ninode: 8\ntype: file\nsize: 5000\nlinks: 1\nblocks: 2\ndevice id: 100\n"
       "atime: 0 1970-01-01T00:00:00Z\nmtime: 0 1970-01-01T00:00:00Z\nctime: 0 1970-01-01T00:00:00Z\n"
       "direct: 9 0 0 0 0 0 0 0 0 0 0 0\nindirect: 0\ndb_indirect: 0\n",
       "stat: /docs/a.txt: inode " + a + ": content block 1 is missing\n"},
      {"root record unreadable", [&] { patch_host_text(path(), BLOCK + 4, le16(0)); },
       {"ls"}, "", "ls: /: inode 1: unknown type code 0\n"},
  };
  // Taken before any damage runs; building the table only stores the lambdas.
  const std::string sound = read_host_text(path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starting from the undamaged bytes keeps one case's damage out of the next.
    write_host_text(path(), sound);
    c.damage();
    const Outcome outcome = tamblet(c.args);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, c.err.empty() ? 0 : 1);
  }

  // An image cut short inside a file's content.
  write_host_text(path(), sound.substr(0, 10 * BLOCK + 100));
  // The file keeps block 9 whole and 100 bytes of block 10. The content needs 5000 - 4096 = 904
  // bytes of block 10, so the image would have to reach byte 10 * 4096 + 904 = 41864, the number
  // in the message.
  const Outcome cut = tamblet({"cat", "docs/a.txt"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, "");  // the content goes out in pieces of 1 MiB
  EXPECT_EQ(cut.err, "cat: /docs/a.txt: inode " + a + ": block 10: the image ends before byte 41864\n");
}

}  // namespace
