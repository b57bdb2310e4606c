// `tamblet pack` as a user runs it: real host trees packed by the built
// binary, then read back through the library and compared with the host
// tree entry by entry; the exact output, exit status and image bytes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/vfs.hpp"
#include "src/cli/escape.hpp"
#include "support/host_files.hpp"
#include "support/run_binary.hpp"
#include "support/tool_image.hpp"

// After the library's headers: it defines BLOCK_SIZE as a macro.
#include <sys/mount.h>

namespace {

namespace fs = std::filesystem;
using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::INode;
using tamblet_test::content_of;
using tamblet_test::OpenedImage;
using tamblet_test::Outcome;
using tamblet_test::read_host_file;
using tamblet_test::run_tamblet;
using tamblet_test::write_host_file;
using tamblet_test::xorshift_bytes;

constexpr uint64_t BLOCK = 4096;

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// One line per entry of a tree, depth first, entries in bytewise name order:
// the path, what it is, its content (hashed), its link count and, for
// inodes with several names, which of them it is (numbered in walk order).
// Built once from the host and once from the image; equal dumps mean equal
// trees, hard links and link counts included.
class Dump {
 public:
  // `links` 0: the number of names `identity` has in the tree.
  size_t add(std::string line, uint64_t links, std::string identity) {
    if (!identity.empty()) names_[identity] += 1;
    lines_.push_back({std::move(line), links, std::move(identity)});
    return lines_.size() - 1;
  }
  void set_links(size_t index, uint64_t links) { lines_[index].links = links; }

  std::string text() const {
    std::string out;
    std::map<std::string, size_t> numbers;
    for (const Line& line : lines_) {
      uint64_t links = line.links;
      std::string label;
      if (!line.identity.empty()) {
        const auto found = numbers.try_emplace(line.identity, numbers.size()).first;
        const uint64_t names = names_.at(line.identity);
        if (names > 1) label = " #" + std::to_string(found->second);
        if (links == 0) links = names;
      }
      out += line.text + " links=" + std::to_string(links) + label + "\n";
    }
    return out;
  }

 private:
  struct Line {
    std::string text;
    uint64_t links;
    std::string identity;
  };
  std::vector<Line> lines_;
  std::map<std::string, uint64_t> names_;
};

uint64_t fnv(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (const uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

std::string describe_file(const std::vector<uint8_t>& bytes) {
  return "file " + std::to_string(bytes.size()) + " " + std::to_string(fnv(bytes));
}

// Adds the entries of host folder `dir` below `prefix`; returns how many
// subdirectories it has. FIFOs, sockets and devices are left out, symbolic
// links not followed.
uint64_t dump_host_dir(const fs::path& dir, const std::string& prefix, Dump& dump) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  uint64_t subdirs = 0;
  for (const std::string& name : names) {
    const fs::path path = dir / name;
    const std::string shown = prefix + "/" + name;
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    const std::string identity = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    if (S_ISDIR(status.st_mode)) {
      subdirs += 1;
      const size_t line = dump.add(shown + " dir", 0, "");
      dump.set_links(line, 2 + dump_host_dir(path, shown, dump));
    } else if (S_ISLNK(status.st_mode)) {
      dump.add(shown + " symlink " + fs::read_symlink(path).string(), 0, identity);
    } else if (S_ISREG(status.st_mode)) {
      dump.add(shown + " " + describe_file(read_host_file(path)), 0, identity);
    }
  }
  return subdirs;
}

std::string host_dump(const fs::path& root) {
  Dump dump;
  const size_t line = dump.add("/ dir", 0, "");
  dump.set_links(line, 2 + dump_host_dir(root, "", dump));
  return dump.text();
}

// Adds the entries of image directory `dir` (whose parent is `parent`) the
// same way, checking on the way what every packed inode must satisfy.
void dump_image_dir(INode& dir, uint64_t parent, const std::string& prefix, Dump& dump,
                    bool times_zero) {
  const auto names = dir.list().value();
  const uint64_t id = dir.metadata().value().inode_id;
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  EXPECT_EQ(dir.find(".").value()->metadata().value().inode_id, id) << prefix;
  EXPECT_EQ(dir.find("..").value()->metadata().value().inode_id, parent) << prefix;
  for (size_t i = 2; i < names.size(); ++i) {
    const std::string shown = prefix + "/" + names[i];
    const std::shared_ptr<INode> inode = dir.find(names[i]).value();
    const auto metadata = inode->metadata().value();
    EXPECT_EQ(metadata.block_count, (metadata.size + BLOCK - 1) / BLOCK) << shown;
    if (times_zero) {
      EXPECT_EQ(metadata.mtime, ostrel_fs::vfs::Timestamp{}) << shown;
      EXPECT_EQ(metadata.atime, ostrel_fs::vfs::Timestamp{}) << shown;
      EXPECT_EQ(metadata.ctime, ostrel_fs::vfs::Timestamp{}) << shown;
    }
    const std::string identity = std::to_string(metadata.inode_id);
    switch (metadata.file_type) {
      case FileType::Dir:
        dump.add(shown + " dir", metadata.link_count, "");
        dump_image_dir(*inode, id, shown, dump, times_zero);
        break;
      case FileType::SymLink:
        dump.add(shown + " symlink " + text(content_of(*inode, shown)), metadata.link_count, identity);
        break;
      case FileType::File:
        dump.add(shown + " " + describe_file(content_of(*inode, shown)), metadata.link_count, identity);
        break;
      default:
        ADD_FAILURE() << shown << " has an unexpected type";
    }
  }
}

std::string image_dump(const fs::path& image, bool times_zero = true) {
  const OpenedImage mounted(image);
  Dump dump;
  const auto root = mounted.root->metadata().value();
  dump.add("/ dir", root.link_count, "");
  dump_image_dir(*mounted.root, root.inode_id, "", dump, times_zero);
  return dump.text();
}

// The consistency checker finds nothing wrong with the image: every block
// owned once and marked used, link counts, "." and "..", block maps.
void expect_consistent(const fs::path& image) {
  EXPECT_EQ(tamblet_test::image_problems(image), std::vector<std::string>{}) << image;
}

// The files of folder `dir`, for checking that no temporary file is left.
std::vector<std::string> folder_listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class PackTest : public tamblet_test::ToolFolderTest {
 protected:
  PackTest() : ToolFolderTest("tamblet_pack") {}

  Outcome pack(const std::vector<std::string>& options, const fs::path& source,
               bool as_nobody = false) const {
    std::vector<std::string> args = {"pack"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(source);
    args.push_back(image());
    return run_tamblet(args, as_nobody);
  }
};

// A tree with everything `pack` knows: nested and empty folders, empty files,
// files on both sides of the 12- and 1036-block steps, symbolic links (one
// dangling, one to a folder), hard links within and across folders, and a
// FIFO that is skipped. Files and links are made in the order given, or in
// the reverse order, so that the host lists them differently.
void make_rich_tree(const fs::path& root, bool reversed) {
  fs::create_directories(root / "usr/lib/empty");
  fs::create_directories(root / "bin");
  fs::create_directories(root / "etc/empty_too");
  std::vector<std::function<void()>> files = {
      [&] { write_host_file(root / "empty_file", {}); },
      [&] { write_host_file(root / "bin/sh", xorshift_bytes(12 * BLOCK, 1)); },
      [&] { write_host_file(root / "bin/ls", xorshift_bytes(12 * BLOCK + 1, 2)); },
      [&] { write_host_file(root / "bin/cat", xorshift_bytes(12 * BLOCK - 1, 3)); },
      [&] { write_host_file(root / "usr/lib/big", xorshift_bytes(1036 * BLOCK + 1, 4)); },
      [&] { write_host_file(root / "usr/lib/just", xorshift_bytes(1036 * BLOCK, 5)); },
      [&] { write_host_file(root / "usr/lib/below", xorshift_bytes(1036 * BLOCK - 1, 6)); },
      [&] { write_host_file(root / "etc/motd", xorshift_bytes(100, 7)); },
      [&] { fs::create_symlink("../bin/sh", root / "etc/shell"); },
      [&] { fs::create_symlink("/no/such/target", root / "etc/dangling"); },
      [&] { fs::create_directory_symlink("usr/lib", root / "lib"); },
      [&] { ASSERT_EQ(::mkfifo((root / "etc/fifo").c_str(), 0644), 0); },
  };
  std::vector<std::function<void()>> links = {
      [&] { fs::create_hard_link(root / "etc/motd", root / "etc/motd.same"); },
      [&] { fs::create_hard_link(root / "bin/sh", root / "usr/lib/sh.again"); },
      [&] { fs::create_hard_link(root / "bin/sh", root / "usr/sh"); },
  };
  if (reversed) {
    std::reverse(files.begin(), files.end());
    std::reverse(links.begin(), links.end());
  }
  for (auto& step : files) step();
  for (auto& step : links) step();
}

const std::string RICH_SUMMARY_COUNTS =
    "packed 8 files, 6 directories, 3 symlinks, 3 hard links, 1 skipped; ";

TEST_F(PackTest, WholeTreeReadsBackEntryForEntry) {
  make_rich_tree(src(), false);
  const Outcome packed = pack({}, src());
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out, "");
  const std::string warning = "pack: warning: skipping " + (src() / "etc/fifo").string() + ": a FIFO\n";
  ASSERT_TRUE(packed.err.starts_with(warning + RICH_SUMMARY_COUNTS)) << packed.err;

  EXPECT_EQ(image_dump(image()), host_dump(src()));
  expect_consistent(image());

  // The size chosen is exact: every block is in use, and the file is the
  // volume's size.
  const OpenedImage mounted(image());
  const auto info = mounted.volume->info();
  EXPECT_EQ(info.free_blocks, 0u);
  EXPECT_EQ(fs::file_size(image()), info.total_blocks * BLOCK);
  EXPECT_EQ(packed.err, warning + RICH_SUMMARY_COUNTS + std::to_string(info.total_blocks) +
                            " blocks used of " + std::to_string(info.total_blocks) + "\n");

  // `read` lists the root of a packed image as of any other.
  const Outcome listed = run_tamblet({"-s", src(), "-t", out(), "-n", "sfs.img", "read"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out,
            "read a exists image\nfiles exists .\nfiles exists ..\nfiles exists bin\n"
            "files exists empty_file\nfiles exists etc\nfiles exists lib\nfiles exists usr\n");
}


// The image depends only on the tree: the same tree made in another order,
// in another place, packed over an image file that held other bytes, gives
// the same bytes; so does packing it again.
TEST_F(PackTest, SameTreeInAnotherOrderGivesTheSameBytes) {
  make_rich_tree(root_ / "one", false);
  make_rich_tree(root_ / "two", true);
  ASSERT_EQ(pack({"--quiet"}, root_ / "one").status, 0);
  const std::vector<uint8_t> first = read_host_file(image());

  write_host_file(image(), xorshift_bytes(3 * first.size() / 2, 9));
  ASSERT_EQ(pack({"--quiet"}, root_ / "two").status, 0);
  EXPECT_TRUE(read_host_file(image()) == first) << "another host order changed the image";

  ASSERT_EQ(pack({"--quiet"}, root_ / "one").status, 0);
  EXPECT_TRUE(read_host_file(image()) == first) << "packing again changed the image";
}

// --size auto is the smallest volume that holds the tree: one block less is
// refused before anything is written, with the figures; sizes round up to
// whole blocks and take binary suffixes.
TEST_F(PackTest, AutoSizeIsExactAndOneBlockLessFails) {
  make_rich_tree(src(), false);
  ASSERT_EQ(pack({"--quiet"}, src()).status, 0);
  const std::vector<uint8_t> automatic = read_host_file(image());
  const uint64_t blocks = automatic.size() / BLOCK;

  write_host_file(image(), {'o', 'l', 'd'});
  const Outcome refused = pack({"--quiet", "--size", std::to_string((blocks - 1) * BLOCK)}, src());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "pack: cannot pack " + src().string() + ": needs " + std::to_string(blocks) +
                             " blocks, has " + std::to_string(blocks - 1) + "\n");
  EXPECT_EQ(text(read_host_file(image())), "old");
  EXPECT_EQ(folder_listing(out()), std::vector<std::string>{"sfs.img"});

  for (const std::string& size : {std::to_string((blocks - 1) * BLOCK + 1),
                                  std::to_string(blocks * 4) + "K"}) {
    ASSERT_EQ(pack({"--quiet", "--size", size}, src()).status, 0) << size;
    EXPECT_TRUE(read_host_file(image()) == automatic) << size;
  }
  ASSERT_EQ(pack({"--quiet", "--size", "1M"}, src()).status, 1);
  ASSERT_EQ(pack({"--quiet", "--size", "16M"}, src()).status, 0);
  EXPECT_EQ(fs::file_size(image()), 16u << 20);
  EXPECT_EQ(image_dump(image()), host_dump(src()));
  expect_consistent(image());
}

// Where the free map needs a second block the answer jumps by two: a file of
// 32731 blocks owns 32731 + 1 + 1 + 31 blocks, plus its inode and the root's
// entries: 32766 blocks, which with super block, root inode and one free-map
// block would need 32769, more than one free-map block describes.
TEST_F(PackTest, AutoSizeCountsTheFreeMapOfItsOwnSize) {
  const int fd = ::open((src() / "big").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 32731 * BLOCK), 0);
  ::close(fd);
  const Outcome packed = pack({}, src());
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.err, "packed 1 files, 0 directories, 0 symlinks, 0 hard links, 0 skipped; "
                        "32770 blocks used of 32770\n");
  EXPECT_EQ(fs::file_size(image()), 32770 * BLOCK);
  expect_consistent(image());
  const Outcome refused = pack({"--size", std::to_string(32769 * BLOCK)}, src());
  EXPECT_EQ(refused.err, "pack: cannot pack " + src().string() + ": needs 32770 blocks, has 32769\n");
}

TEST_F(PackTest, EmptyFolderGivesTheSmallestVolume) {
  const Outcome packed = pack({}, src());
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.err, "packed 0 files, 0 directories, 0 symlinks, 0 hard links, 0 skipped; "
                        "4 blocks used of 16\n");
  EXPECT_EQ(fs::file_size(image()), 16 * BLOCK);
  EXPECT_EQ(image_dump(image()), "/ dir links=2\n");
}

// A failure anywhere leaves an existing image as it was and no temporary
// file behind, and the error names the host path. An unreadable file is met
// only while writing, after the volume is half built (as root every file is
// readable, so the binary runs as `nobody`).
TEST_F(PackTest, FailureLeavesTheImageUntouched) {
  make_rich_tree(src(), false);
  fs::create_directories(src() / "zz/deeper");
  const fs::path locked = src() / "zz/deeper/locked";
  write_host_file(locked, xorshift_bytes(5000, 11));
  fs::permissions(locked, fs::perms::none);
  write_host_file(image(), {'o', 'l', 'd'});
  open_up_for_nobody();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the binary as nobody";

  const Outcome failed = pack({"--quiet"}, src(), true);
  if (failed.status == tamblet_test::NOT_RUN) GTEST_SKIP() << "cannot run the binary as nobody";
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "pack: cannot open " + locked.string() + ": Permission denied\n");
  EXPECT_EQ(text(read_host_file(image())), "old");
  EXPECT_EQ(folder_listing(out()), std::vector<std::string>{"sfs.img"});
}

// A tmpfs of a fixed size mounted on a folder while the object lives.
class SmallHostFs {
 public:
  SmallHostFs(const fs::path& at, const std::string& size) : at_(at) {
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallHostFs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallHostFs(const SmallHostFs&) = delete;
  SmallHostFs& operator=(const SmallHostFs&) = delete;
  bool mounted() const noexcept { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A file "f" in the new folder `dir` and `names` - 1 further hard links to
// it, "l00001" on; returns the path of the last.
fs::path make_names(const fs::path& dir, int names) {
  fs::create_directories(dir);
  write_host_file(dir / "f", {1, 2, 3});
  fs::path last = dir / "f";
  for (int k = 1; k < names; ++k) {
    last = dir / fmt::format("l{:05}", k);
    fs::create_hard_link(dir / "f", last);
  }
  return last;
}

// What the scan refuses stops the run before a temporary file exists.
TEST_F(PackTest, RefusedEntriesNameTheirPath) {
  struct Case {
    std::string label;
    std::function<fs::path(const fs::path&)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"name that is not UTF-8",
       [](const fs::path& dir) {
         const fs::path bad = dir / std::string("caf\xe9");
         write_host_file(bad, {1});
         return bad;
       },
       "name is not valid UTF-8"},
      {"file of 4 GiB",
       [](const fs::path& dir) {
         const fs::path huge = dir / "huge";
         const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
         EXPECT_EQ(::ftruncate(fd, 4294967296ll), 0);
         ::close(fd);
         return huge;
       },
       "a file of 4 GiB or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(src());
    make_rich_tree(src(), false);
    fs::create_directories(src() / "m/n");
    const fs::path bad = c.make(src() / "m/n");
    write_host_file(image(), {'o', 'l', 'd'});
    const Outcome failed = pack({"--quiet"}, src());
    EXPECT_EQ(failed.status, 1);
    // Host names are escaped as in listings: no raw byte reaches the terminal.
    EXPECT_EQ(failed.err,
              "pack: cannot pack " + tamblet::escape_text(bad.string()) + ": " + c.reason + "\n");
    EXPECT_EQ(text(read_host_file(image())), "old");
    EXPECT_EQ(folder_listing(out()), std::vector<std::string>{"sfs.img"});
  }
}

TEST_F(PackTest, ProgressQuietAndTimes) {
  make_rich_tree(src(), false);
  const Outcome quiet = pack({"--quiet"}, src());
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  const Outcome progress = pack({"--progress"}, src());
  EXPECT_EQ(progress.status, 0);
  EXPECT_NE(progress.err.find("packing ["), std::string::npos) << progress.err;
  EXPECT_NE(progress.err.find("100%"), std::string::npos) << progress.err;
  EXPECT_NE(progress.err.find(" entries, "), std::string::npos) << progress.err;
  EXPECT_NE(progress.err.find(", done\npacked"), std::string::npos) << progress.err;

  // --keep-times stores the host's modification time as all three times.
  const timespec times[2] = {{1000, 0}, {1234567890, 5000}};
  for (const char* name : {"etc/motd", "etc/shell", "bin", "."}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (src() / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  ASSERT_EQ(pack({"--quiet", "--keep-times"}, src()).status, 0);
  const OpenedImage mounted(image());
  const ostrel_fs::vfs::Timestamp expected{1234567890, 5000};
  const auto etc = mounted.root->find("etc").value();
  for (const auto& inode : {etc->find("motd").value(), etc->find("shell").value(),
                            mounted.root->find("bin").value(), mounted.root}) {
    const auto metadata = inode->metadata().value();
    EXPECT_EQ(metadata.mtime, expected) << metadata.inode_id;
    EXPECT_EQ(metadata.atime, expected) << metadata.inode_id;
    EXPECT_EQ(metadata.ctime, expected) << metadata.inode_id;
  }
}

// Command lines `pack` rejects, as the parser rejects others: status 1,
// nothing written.
TEST_F(PackTest, RejectedCommandLines) {
  const std::string s = src().string();
  const std::string i = image().string();
  const std::vector<std::vector<std::string>> cases = {
      {"pack"},
      {"pack", s},
      {"pack", s, i, "extra"},
      {"pack", "--progress", "--quiet", s, i},
      {"pack", "--size", "12X", s, i},
      {"pack", "--size", "", s, i},
      {"pack", "--size", "-5", s, i},
      {"pack", "--size", "99999999999999999999", s, i},
      {"pack", "--size", "20000000000G", s, i},
      {"-s", s, "pack", s, i},
      {"pack", "-s", s, s, i},
  };
  for (const auto& args : cases) {
    tamblet_test::expect_rejected_command_line(args, 2);
    EXPECT_FALSE(fs::exists(image()));
  }
  const Outcome too_big = run_tamblet({"pack", "--size", "17179869184K", s, i});
  EXPECT_EQ(too_big.status, 1);
  EXPECT_EQ(too_big.err, "pack: cannot pack into " + i +
                             ": a volume has at most 4294967295 blocks, --size asks for 4294967296\n");
}

TEST_F(PackTest, UnusableSourceOrImage) {
  const Outcome missing = pack({}, root_ / "nothing");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "pack: cannot open directory " + (root_ / "nothing").string() + ": No such file or directory\n");
  fs::create_directory(image());
  const Outcome onto_dir = pack({}, src());
  EXPECT_EQ(onto_dir.status, 1);
  EXPECT_EQ(onto_dir.err, "pack: cannot pack into " + image().string() + ": not a regular file\n");
  EXPECT_EQ(folder_listing(out()), std::vector<std::string>{"sfs.img"});
}


// Every write the host refuses (a full file system; a file-size limit, whose
// SIGXFSZ must not kill the run) ends `pack` with status 1 and the host's
// reason; the temporary file is gone and the old image is as it was. `limit`
// is a shell command run before the binary.
void expect_refused_write(const fs::path& src, const fs::path& image, const std::string& limit,
                          const std::string& reason) {
  write_host_file(src / "big", xorshift_bytes(2 << 20, 21));
  write_host_file(src / "small", xorshift_bytes(100, 22));
  write_host_file(image, {'o', 'l', 'd'});
  const std::string command = limit + "; exec \"$0\" pack --quiet \"$1\" \"$2\"";
  const Outcome packed = tamblet_test::run_program(
      "/bin/sh", {"-c", command, TAMBLET_BINARY, src.string(), image.string()});
  EXPECT_EQ(packed.status, 1);
  EXPECT_EQ(packed.out, "");
  EXPECT_EQ(packed.err, "pack: cannot pack into " + image.string() + ": " + reason + "\n");
  EXPECT_EQ(text(read_host_file(image)), "old");
  EXPECT_EQ(folder_listing(image.parent_path()), std::vector<std::string>{"sfs.img"});
}

TEST_F(PackTest, FileSizeLimitIsReportedAndCleanedUp) {
  expect_refused_write(src(), image(), "ulimit -f 100", "File too large");
}

TEST_F(PackTest, FullHostFileSystemIsReportedAndCleanedUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  SmallHostFs small(out(), "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  expect_refused_write(src(), image(), ":", "No space left on device");
}

// A file may have as many names in the tree as its link count can count,
// and one more is refused by the scan, naming the limit. (On a tmpfs: ext4
// allows a host file only 65000 links.)
TEST_F(PackTest, NamesOfOneFileAreLimitedByTheLinkCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs for 65536 links needs root";
  SmallHostFs host(src(), "64m");
  if (!host.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path last = make_names(src() / "many", 65535);
  const Outcome packed = pack({"--quiet"}, src());
  ASSERT_EQ(packed.status, 0) << packed.err;
  const Outcome stat = run_tamblet({"stat", image(), "/many/l65534"});
  EXPECT_NE(stat.out.find("\nlinks: 65535\n"), std::string::npos) << stat.out;

  fs::create_hard_link(last, src() / "many/l65535");
  write_host_file(image(), {'o', 'l', 'd'});
  const Outcome refused = pack({"--quiet"}, src());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "pack: cannot pack " + (src() / "many/l65535").string() +
                             ": a file named more than 65535 times (the most links an inode "
                             "holds)\n");
  EXPECT_EQ(text(read_host_file(image())), "old");
  EXPECT_EQ(folder_listing(out()), std::vector<std::string>{"sfs.img"});
}

// Makes `depth` folders "d" nested in `dir`, with the file "f" (holding
// "deep\n") in the last, holding one descriptor at a time.
void make_chain(const fs::path& dir, int depth) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0) << level;
  }
  const int file = ::openat(fd, "f", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(file, "deep\n", 5), 5);
  ::close(file);
  ::close(fd);
}

// Removes what make_chain made, bottom up, one descriptor at a time.
void remove_chain(const fs::path& dir, int depth) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < depth && fd >= 0; ++level) {
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return;
  ::unlinkat(fd, "f", 0);
  for (int level = 0; level < depth; ++level) {
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = up;
    if (fd < 0 || ::unlinkat(fd, "d", AT_REMOVEDIR) != 0) break;
  }
  if (fd >= 0) ::close(fd);
}

std::string chain_path(const std::string& start, int depth) {
  std::string path = start;
  for (int level = 0; level < depth; ++level) path += "/d";
  return path;
}

// A chain of 20,000 folders is packed with one host folder open at a time
// and no call per level (which ran out of stack); what it holds reads back.
// One folder more than the walk goes is refused, naming it.
TEST_F(PackTest, DeepTreesArePackedUpToTheDepthLimit) {
  constexpr int DEEP = 20000;
  make_chain(src(), DEEP);
  const Outcome packed = pack({}, src());
  EXPECT_EQ(packed.status, 0) << packed.err.substr(0, 300);
  EXPECT_EQ(packed.err, "packed 1 files, 20000 directories, 0 symlinks, 0 hard links, 0 skipped; "
                        "40007 blocks used of 40007\n");
  const Outcome read = run_tamblet({"cat", image(), chain_path("", DEEP) + "/f"});
  EXPECT_EQ(read.out, "deep\n") << read.err.substr(0, 300);
  remove_chain(src(), DEEP);

  constexpr int TOO_DEEP = 32769;
  make_chain(src(), TOO_DEEP);
  write_host_file(image(), {'o', 'l', 'd'});
  const Outcome refused = pack({"--quiet"}, src());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "pack: cannot pack " + chain_path(src().string(), TOO_DEEP) +
                             ": more than 32768 folders deep\n");
  EXPECT_EQ(text(read_host_file(image())), "old");
  remove_chain(src(), TOO_DEEP);
}

}  // namespace
