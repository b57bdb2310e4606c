// `extract IMAGE -`, run as the real binary: the archive on standard output
// holds the whole tree (files, folders, hard and symbolic links) so that tar
// unpacks what `verify` finds identical to the image, and a failing standard
// output is an error.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/host_files.hpp"
#include "support/run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::Outcome;
using tamblet_test::run_program;
using tamblet_test::run_tamblet;
using tamblet_test::TempDir;
using tamblet_test::write_host_text;

// Packs a small tree with one of each kind of entry the archive must carry: a nested file, an
// empty folder, a large file, a second hard link and a symbolic link.
class ExtractTarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "src/etc");
    fs::create_directories(dir_ / "src/empty");
    write_host_text(dir_ / "src/etc/hosts", "127.0.0.1 localhost\n");
    std::string big(300000, '\0');
    // The bytes repeat every 251 positions (0, 7, 14, ...), which lines up with no power-of-two
    // block size, so swapped or misplaced blocks would change the content.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    write_host_text(dir_ / "src/big", big);
    // Two names for one file: the archive must store the second as a link, not as another copy.
    fs::create_hard_link(dir_ / "src/etc/hosts", dir_ / "src/hosts2");
    fs::create_symlink("etc/hosts", dir_ / "src/link");
    const Outcome packed = run_tamblet({"pack", "--quiet", dir_ / "src", image()});
    ASSERT_EQ(packed.status, 0) << packed.err;
  }
  fs::path image() const { return dir_ / "img"; }
  TempDir dir_;
};

TEST_F(ExtractTarTest, TarUnpacksTheTreeThatVerifyFindsIdentical) {
  const Outcome archived = run_tamblet({"extract", image(), "-"});
  ASSERT_EQ(archived.status, 0) << archived.err;
  EXPECT_EQ(archived.err, "");
  write_host_text(dir_ / "tree.tar", archived.out);
  const Outcome listed = run_program("/bin/tar", {"-tf", dir_ / "tree.tar"});
  // The exact list also fixes the order: a folder comes before its contents, and etc/hosts before
  // hosts2, the other name of the same file.
  EXPECT_EQ(listed.out, "./\nbig\nempty/\netc/\netc/hosts\nhosts2\nlink\n");
  fs::create_directories(dir_ / "out");
  const Outcome unpacked = run_program("/bin/tar", {"-xf", dir_ / "tree.tar", "-C", dir_ / "out"});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  // Two separate copies would have equal content but a count of 1 each.
  EXPECT_EQ(fs::hard_link_count(dir_ / "out/hosts2"), 2u);
  const Outcome verified = run_tamblet({"verify", image(), dir_ / "out"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST_F(ExtractTarTest, AStandardOutputThatCannotBeWrittenFails) {
  // The shell does the redirection, so the binary itself starts with /dev/full as standard output,
  // where writes fail with "no space left".
  const Outcome full = run_program("/bin/sh", {"-c", std::string(TAMBLET_BINARY) + " extract " +
                                                    image().string() + " - >/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_TRUE(full.err.starts_with("extract: cannot write standard output")) << full.err;
}

}  // namespace
