// `extract` and `verify` run as the real binary: a tree made through the
// library comes out as the same tree (content, directories, symbolic links,
// hard links) and verifies as identical; every kind of difference is named;
// hostile names and damaged entries never lead to a write outside DIR.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/image_builder.hpp"
#include "support/run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::ImageBuilder;
using tamblet_test::inode_id;
using tamblet_test::le32;
using tamblet_test::letter_text;
using tamblet_test::Outcome;
using tamblet_test::patch_host_text;
using tamblet_test::read_host_text;
using tamblet_test::run_tamblet;
using tamblet_test::TempDir;
using tamblet_test::write_host_text;

// Unit of the byte offsets computed below: block `n` of the image starts at byte `n * BLOCK`, so
// the root's entries in block 3 start at byte 12288.
constexpr uint64_t BLOCK = 4096;

// Every path under `dir`, relative, sorted, directories marked with '/'.
std::vector<std::string> tree_of(const fs::path& dir) {
  // Paths are collected in whatever order the host yields them and sorted afterwards, so expected
  // lists must be written in byte order, with the '/' of a directory counted: "docs/" comes before
  // "docs/a.txt".
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string path = it->path().lexically_relative(dir).string();
    // `is_directory` follows symbolic links, so the second test is needed: a link to a folder,
    // such as "s" in the hostile-names test, is listed without '/'. The iterator does not descend
    // into such links either.
    if (it->is_directory() && !it->is_symlink()) path += "/";
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A 16 MiB image (block 3 holds the root's entries) with
//   /hello.txt, /empty, /docs/a.txt (13 blocks), /docs/deep/z,
//   /link -> docs/a.txt, /docs/up -> ../hello.txt, /hard (= /hello.txt),
//   /docs/deep/hard2 (= /hello.txt)
class ExtractVerifyTest : public ::testing::Test {
 protected:
  // The builder is local, so it is gone before a test patches the image or runs the binary on it.
  // The order of the calls matters: it fixes the entry and inode numbers that the patches and the
  // expected messages rely on.
  void SetUp() override {
    ImageBuilder image(image_path());
    const auto root = image.root();
    const auto hello = image.file(root, "hello.txt", "hello\n");
    image.file(root, "empty", "");
    const auto docs = image.dir(root, "docs");
    docs_ = inode_id(docs);
    // 13 full blocks and 5 bytes reach past the 12 direct blocks of an inode, so this file also
    // exercises content found through the indirect block.
    image.file(docs, "a.txt", letter_text(13 * BLOCK + 5));
    const auto deep = image.dir(docs, "deep");
    deep_ = inode_id(deep);
    image.file(deep, "z", "z");
    image.symlink(root, "link", "docs/a.txt");
    image.symlink(docs, "up", "../hello.txt");
    image.link(root, "hard", hello);
    image.link(deep, "hard2", hello);
  }
  fs::path image_path() const { return dir_ / "img"; }
  fs::path out() const { return dir_ / "out"; }
  Outcome extract() const { return run_tamblet({"extract", image_path(), out()}); }
  // Options go between the command and the two paths. With none given, a symbolic link in DIR is
  // compared as a link and not followed.
  Outcome verify(const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args{"verify"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(image_path());
    args.push_back(out());
    return run_tamblet(args);
  }
  // Writes a whole 256-byte name field of entry `index` of the directory
  // whose entries start in `block`.
  void rename_entry(uint64_t block, uint64_t index, std::string name) const {
    // Padding to the full field overwrites what is left of a longer old name; a name over 256
    // bytes would be cut here.
    name.resize(256, '\0');
    // An entry is 260 bytes: a 4-byte inode number, then the name. Entry 2 of block 3 has its name
    // at 3 * 4096 + 2 * 260 + 4 = 12812. `index` must stay below 15, since entry 15 would run past
    // the end of the block.
    patch_host_text(image_path(), block * BLOCK + index * 260 + 4, name);
  }

  TempDir dir_;
  // Inode numbers noted by SetUp, which the cycle test uses to find the entries of /docs/deep and
  // to point one of them back at /docs.
  uint64_t docs_ = 0, deep_ = 0;
};

TEST_F(ExtractVerifyTest, ExtractRebuildsTheTreeAndVerifiesIdentical) {
  const Outcome extracted = extract();
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(extracted.out, "");
  EXPECT_EQ(extracted.err, "");
  EXPECT_EQ(tree_of(out()),
            (std::vector<std::string>{"docs/", "docs/a.txt", "docs/deep/", "docs/deep/hard2",
                                      "docs/deep/z", "docs/up", "empty", "hard", "hello.txt",
                                      "link"}));
  EXPECT_EQ(read_host_text(out() / "docs" / "a.txt"), letter_text(13 * BLOCK + 5));
  EXPECT_EQ(read_host_text(out() / "hello.txt"), "hello\n");
  EXPECT_EQ(fs::file_size(out() / "empty"), 0u);
  EXPECT_TRUE(fs::is_symlink(out() / "link"));
  // The target text must come out exactly as stored, relative and unresolved.
  EXPECT_EQ(fs::read_symlink(out() / "link"), "docs/a.txt");
  EXPECT_EQ(fs::read_symlink(out() / "docs" / "up"), "../hello.txt");
  struct stat hello{}, hard{}, hard2{};
  // These are assertions because the structs start zeroed: after failed calls the inode numbers
  // would be 0 on both sides and compare equal.
  ASSERT_EQ(::stat((out() / "hello.txt").c_str(), &hello), 0);
  ASSERT_EQ(::stat((out() / "hard").c_str(), &hard), 0);
  ASSERT_EQ(::stat((out() / "docs/deep/hard2").c_str(), &hard2), 0);
  EXPECT_EQ(hello.st_ino, hard.st_ino);
  EXPECT_EQ(hello.st_ino, hard2.st_ino);
  // Three names share the inode: hello.txt, hard and docs/deep/hard2. The last shows that a hard
  // link is kept across directories.
  EXPECT_EQ(hello.st_nlink, 3u);

  const Outcome verified = verify();
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, "");
  EXPECT_EQ(verified.err, "");
}

TEST_F(ExtractVerifyTest, ExtractNeedsANewOrEmptyFolder) {
  fs::create_directory(out());
  // This run also fills the folder, which is what makes the next one fail.
  EXPECT_EQ(extract().status, 0);  // empty: fine

  const Outcome again = extract();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "extract: " + out().string() + ": exists and is not empty\n");

  const fs::path file = dir_ / "file";
  write_host_text(file, "x");
  const Outcome onto_file = run_tamblet({"extract", image_path(), file});
  EXPECT_EQ(onto_file.status, 1);
  EXPECT_EQ(onto_file.err, "extract: cannot open " + file.string() + ": Not a directory\n");
  EXPECT_EQ(read_host_text(file), "x");

  // Two levels are missing here: only DIR itself may be created, not its parent.
  const fs::path deep = dir_ / "no" / "such";
  const Outcome no_parent = run_tamblet({"extract", image_path(), deep});
  EXPECT_EQ(no_parent.status, 1);
  EXPECT_EQ(no_parent.err, "extract: cannot create " + deep.string() + ": No such file or directory\n");

  // An unusable image is found before DIR is made.
  const Outcome unusable = run_tamblet({"extract", file, out() / "new"});
  EXPECT_EQ(unusable.status, 2);
  EXPECT_FALSE(fs::exists(out() / "new"));
}

TEST_F(ExtractVerifyTest, DevicesAreSkippedWithAWarning) {
  {
    // Building at the same path replaces the fixture's image, as the expected tree with its single
    // entry shows. The block ends the builder's life before the binary runs.
    ImageBuilder image(image_path());
    image.chardev(image.root(), "tty", 4);
    image.file(image.root(), "after", "still extracted");
  }
  const Outcome outcome = extract();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "extract: warning: /tty: character device skipped\n");
  EXPECT_EQ(tree_of(out()), std::vector<std::string>{"after"});
  // The skipped device stays a difference for `verify`, so a tree extracted with this warning does
  // not verify as identical.
  EXPECT_EQ(verify().out, "only in image: /tty\n");
}

// Entries a hostile image can hold: names that would reach outside DIR, a
// symbolic link out of DIR followed by a directory of the same name, and a
// directory naming its own ancestor. None of them writes outside DIR.
TEST_F(ExtractVerifyTest, HostileNamesNeverWriteOutsideDir) {
  const fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  {
    ImageBuilder image(image_path());
    const auto root = image.root();
    // Entries 0 and 1 are "." and "..", so the first one made here is entry 2. The names are
    // harmless placeholders until `rename_entry` replaces them; adding or reordering calls shifts
    // the indexes used below.
    image.file(image.root(), "dotdot", "x");     // entry 2
    image.file(image.root(), "empty", "x");      // entry 3
    image.dir(image.root(), "slash");            // entry 4
    image.symlink(root, "s", outside.string());  // entry 5
    const auto d = image.dir(root, "d");         // entry 6
    image.file(d, "planted", "through the link");
    image.file(image.root(), "dot", "x");        // entry 7
    image.file(image.root(), "fine", "kept");    // entry 8
  }
  rename_entry(3, 2, "..");
  rename_entry(3, 3, "");
  rename_entry(3, 4, "../escape");
  // Directory "d" now shares the name of the link "s", which points to `outside`. If extraction
  // entered it through that link, "planted" would land in `outside`.
  rename_entry(3, 6, "s");
  rename_entry(3, 7, ".");
  const Outcome outcome = extract();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "extract: /: entry 2 named \"..\": \".\" or \"..\" after entry 1; skipped\n"
            "extract: /: entry 3 named \"\": empty name; skipped\n"
            "extract: /: entry 4 named \"../escape\": name holds '/'; skipped\n"
            "extract: /: entry 6 named \"s\": a second entry of this name; skipped\n"
            "extract: /: entry 7 named \".\": \".\" or \"..\" after entry 1; skipped\n");
  EXPECT_EQ(tree_of(out()), (std::vector<std::string>{"fine", "s"}));
  EXPECT_EQ(fs::read_symlink(out() / "s"), outside);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  // Listing the whole parent folder catches a stray file under any name, not just the expected
  // "escape".
  std::vector<std::string> around;
  for (const auto& entry : fs::directory_iterator(dir_.path())) around.push_back(entry.path().filename());
  std::sort(around.begin(), around.end());
  EXPECT_EQ(around, (std::vector<std::string>{"img", "out", "outside"}));
}

TEST_F(ExtractVerifyTest, DirectoryCyclesAndDamagedFilesAreSkipped) {
  // /docs/deep's entry 2 ("z") names /docs, its own grandparent.
  patch_host_text(image_path(), (deep_ + 1) * BLOCK + 2 * 260, le32(static_cast<uint32_t>(docs_)));
  // /hello.txt's only content block points into the free map.
  const uint64_t hello = 4;
  // Byte 12 of the inode block holds the number of the file's first content block. All three names
  // of inode 4 therefore fail, each with its own message, and none is left in the tree.
  patch_host_text(image_path(), hello * BLOCK + 12, le32(2));
  const Outcome outcome = extract();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "extract: /hello.txt: inode 4: content block 0 is block 2, a system block\n"
            "extract: /docs/deep/z: directory inode " + std::to_string(docs_) +
                " is extracted already (a directory cycle or a second link to a directory); skipped\n"
            "extract: /docs/deep/hard2: inode 4: content block 0 is block 2, a system block\n"
            "extract: /hard: inode 4: content block 0 is block 2, a system block\n");
  EXPECT_EQ(tree_of(out()), (std::vector<std::string>{"docs/", "docs/a.txt", "docs/deep/",
                                                      "docs/up", "empty", "link"}));
}

// Each change to the extracted tree is one line of verify's output.
TEST_F(ExtractVerifyTest, VerifyNamesEveryKindOfDifference) {
  struct Case {
    std::string label;
    std::function<void()> change;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"content", [&] {
         std::string text = letter_text(13 * BLOCK + 5);
         // Flips one bit at offset 13 * 4096 + 1 = 53249, the offset expected in the message. The
         // length is unchanged, so only comparing the content can find it.
         text[13 * BLOCK + 1] ^= 1;
         write_host_text(out() / "docs" / "a.txt", text);
       }, "differs: /docs/a.txt (content from byte 53249)\n"},
      {"size", [&] { write_host_text(out() / "hello.txt", "hello!\n"); },
       "differs: /hello.txt (size: 6 in image, 7 in DIR)\n"
       "differs: /docs/deep/hard2 (size: 6 in image, 7 in DIR)\n"
       "differs: /hard (size: 6 in image, 7 in DIR)\n"},
      {"missing in DIR", [&] { fs::remove(out() / "docs" / "deep" / "z"); },
       "only in image: /docs/deep/z\n"},
      {"extra in DIR", [&] {
         write_host_text(out() / "docs" / "zz", "");
         // The newline in the name must be printed as `\n` in escaped form, or one difference
         // would take two lines. The expected output is ordered by name, although "zz" is made
         // first.
         write_host_text(out() / "docs" / "b\nc", "");
       }, "only in DIR: /docs/b\\nc\nonly in DIR: /docs/zz\n"},
      {"type", [&] {
         fs::remove(out() / "empty");
         fs::create_directory(out() / "empty");
       }, "differs: /empty (type: file in image, dir in DIR)\n"},
      {"symlink target", [&] {
         fs::remove(out() / "link");
         fs::create_symlink("docs/b.txt", out() / "link");
       }, "differs: /link (target: docs/a.txt in image, docs/b.txt in DIR)\n"},
      {"a host link where the image has a file", [&] {
         fs::remove(out() / "empty");
         fs::create_symlink("hello.txt", out() / "empty");
       }, "differs: /empty (type: file in image, symlink in DIR)\n"},
      {"a whole directory missing", [&] { fs::remove_all(out() / "docs" / "deep"); },
       "only in image: /docs/deep\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh extraction, so changes do not add up and `out` can be compared
    // as the complete output.
    fs::remove_all(out());
    ASSERT_EQ(extract().status, 0);
    c.change();
    const Outcome outcome = verify();
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 1);
  }
}

// With -L a host symbolic link stands for what it points to, as `create`
// packs it: the image made from a folder of links verifies only with -L.
TEST(VerifyCreatedImage, FollowsHostLinksWithL) {
  TempDir dir;
  const fs::path src = dir / "src";
  fs::create_directory(src);
  write_host_text(dir / "target.bin", letter_text(9000));
  fs::create_symlink(dir / "target.bin", src / "via_link");
  write_host_text(src / "plain", "plain");
  // `create` does not make a missing image file, so an empty one has to exist. It and target.bin
  // lie beside `src`, not in it, and so are not packed themselves.
  write_host_text(dir / "sfs.img", "");
  ASSERT_EQ(run_tamblet({"-s", src, "-t", dir.path(), "-n", "sfs.img", "create"}).status, 0);

  const Outcome followed = run_tamblet({"verify", "-L", dir / "sfs.img", src});
  EXPECT_EQ(followed.status, 0) << followed.out << followed.err;
  EXPECT_EQ(followed.out, "");
  const Outcome as_links = run_tamblet({"verify", dir / "sfs.img", src});
  EXPECT_EQ(as_links.status, 1);
  EXPECT_EQ(as_links.out, "differs: /via_link (type: file in image, symlink in DIR)\n");

  // With its target gone the link can no longer be followed. That counts as a difference on
  // standard output, whereas a DIR that cannot be opened, below, is an error on standard error;
  // both give status 1.
  fs::remove(dir / "target.bin");
  const Outcome dangling = run_tamblet({"verify", "-L", dir / "sfs.img", src});
  EXPECT_EQ(dangling.status, 1);
  EXPECT_EQ(dangling.out,
            "differs: /via_link (cannot follow DIR's symbolic link: No such file or directory)\n");

  const Outcome no_dir = run_tamblet({"verify", dir / "sfs.img", dir / "none"});
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_EQ(no_dir.err, "verify: cannot open " + (dir / "none").string() + ": No such file or directory\n");
}

}  // namespace
