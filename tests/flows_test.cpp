// The `create` and `read` flows of the real `tamblet` binary on real folders
// and image files. What `create` packed is checked by listing it with `read`
// and by opening the image through the library and reading every file back.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/vfs.hpp"
#include "support/host_files.hpp"
#include "support/run_binary.hpp"
#include "support/tool_image.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel_fs::vfs::INode;

constexpr uint64_t BLOCK = 4096;
// A freshly formatted image written into an empty file ends with the root
// directory's 520 content bytes in block 6.
constexpr uint64_t FRESH_IMAGE_SIZE = 6 * BLOCK + 520;

using tamblet_test::NOT_RUN;
using tamblet_test::Outcome;
using tamblet_test::read_host_file;
using tamblet_test::run_tamblet;
using tamblet_test::write_host_file;
using tamblet_test::xorshift_bytes;

// A sparse host file of `length` bytes with a few patterned islands (at the
// start, every 16 MiB and at the end), so a misplaced block shows.
void write_sparse_file(const fs::path& path, uint64_t length, uint32_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
  const std::vector<uint8_t> island = xorshift_bytes(BLOCK + 123, seed);
  for (uint64_t at = 0; at + island.size() <= length; at += 16 << 20) {
    ASSERT_EQ(::pwrite(fd, island.data(), island.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(island.size()));
  }
  ASSERT_EQ(::pwrite(fd, island.data(), 7, static_cast<off_t>(length - 7)), 7);
  ::close(fd);
}

// The entry names of `dir` in the order the host lists them, without "." and
// "..": the order in which `create` packs them.
std::vector<std::string> host_order(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* handle = ::opendir(dir.c_str());
  while (const dirent* entry = ::readdir(handle)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(handle);
  return names;
}

// What `read` prints for a root directory holding `names` after "." and "..".
std::string listing(const std::vector<std::string>& names) {
  std::string text = "read a exists image\nfiles exists .\nfiles exists ..\n";
  for (const std::string& name : names) text += "files exists " + name + "\n";
  return text;
}

const std::string CREATE_OK = "create sfs image\ncreate filesystem success\n";

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

// An image opened through the library, for reading back what was packed.
class Mounted : public tamblet_test::OpenedImage {
 public:
  using OpenedImage::OpenedImage;

  uint64_t size_of(const std::string& name) {
    const auto metadata = find(name)->metadata();
    return metadata ? metadata->size : UINT64_MAX;
  }

  // Compares the packed file `name` with the host file `path` piece by piece,
  // without holding either whole.
  void expect_same_as_host_file(const std::string& name, const fs::path& path) {
    const std::shared_ptr<INode> inode = find(name);
    ASSERT_EQ(inode->metadata().value().size, fs::file_size(path)) << name;
    std::ifstream host(path, std::ios::binary);
    std::vector<uint8_t> expected(8 << 20);
    std::vector<uint8_t> packed(expected.size());
    for (uint64_t at = 0;; at += expected.size()) {
      host.read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(expected.size()));
      const auto length = static_cast<size_t>(host.gcount());
      if (length == 0) break;
      const auto count = inode->read_at(at, std::span(packed.data(), length));
      ASSERT_EQ(count.value_or(0), length) << name << " at " << at;
      ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + length, packed.begin()))
          << name << " differs in the piece at " << at;
    }
  }

  ostrel_fs::vfs::Metadata root_metadata() { return root->metadata().value(); }
};

// A temporary folder with a source folder `src`, a target folder `out` and an
// empty image file out/sfs.img.
class FlowTest : public tamblet_test::ToolFolderTest {
 protected:
  FlowTest() : ToolFolderTest("tamblet_flows") {}
  void SetUp() override { write_host_file(image(), {}); }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(src(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }

  Outcome create(bool as_nobody = false) const {
    return run_tamblet(tool_options({"create"}), as_nobody);
  }
  Outcome read(bool as_nobody = false) const {
    return run_tamblet(tool_options({"read"}), as_nobody);
  }
};

TEST_F(FlowTest, EmptySourceGivesAFreshImage) {
  const Outcome created = create();
  EXPECT_EQ(created.status, 0);
  EXPECT_EQ(created.out, CREATE_OK);
  EXPECT_EQ(created.err, "");

  const std::vector<uint8_t> bytes = read_host_file(image());
  ASSERT_EQ(bytes.size(), FRESH_IMAGE_SIZE);
  EXPECT_EQ(le32(bytes, 0), 0x2F8DBE2Bu);  // magic
  EXPECT_EQ(le32(bytes, 4), 131072u);      // blocks of 512 MiB
  EXPECT_EQ(le32(bytes, 8), 131065u);      // unused once the root has its block
  EXPECT_EQ(le32(bytes, 44), 4u);          // free-map blocks

  const Outcome listed = read();
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, listing({}));
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(read_host_file(image()), bytes) << "read changed the image";
}

TEST_F(FlowTest, MissingImageFileIsNotCreated) {
  fs::remove(image());
  const Outcome created = create();
  EXPECT_EQ(created.status, 101);
  EXPECT_EQ(created.out, "create sfs image\n");
  EXPECT_EQ(created.err, "faile to open sfs.img: No such file or directory\n");
  EXPECT_FALSE(fs::exists(image()));

  const Outcome listed = read();
  EXPECT_EQ(listed.status, 101);
  EXPECT_EQ(listed.out, "read a exists image\n");
  EXPECT_EQ(listed.err, "failed to open sfs.img: No such file or directory\n");
  EXPECT_FALSE(fs::exists(image()));
}

// Formatting writes only the super block, the root inode, the free map and the
// root's 520 content bytes; every other byte of an old image file stays.
TEST_F(FlowTest, OldImageBytesTheVolumeNeverWroteAreKept) {
  constexpr uint8_t OLD = 0xA5;
  write_host_file(image(), std::vector<uint8_t>(16 * BLOCK + 77, OLD));
  const Outcome created = create();
  ASSERT_EQ(created.status, 0) << created.err;

  const std::vector<uint8_t> bytes = read_host_file(image());
  ASSERT_EQ(bytes.size(), 16 * BLOCK + 77);
  struct Range {
    uint64_t begin, end;
  };
  const std::vector<Range> written = {
      {0, 48}, {BLOCK, BLOCK + 128}, {2 * BLOCK, 6 * BLOCK}, {6 * BLOCK, 6 * BLOCK + 520}};
  for (uint64_t at = 0; at < bytes.size(); ++at) {
    bool is_written = false;
    for (const Range& range : written) is_written |= at >= range.begin && at < range.end;
    if (!is_written) {
      ASSERT_EQ(bytes[at], OLD) << "byte " << at << " was overwritten";
    }
  }
  EXPECT_EQ(le32(bytes, 0), 0x2F8DBE2Bu);
  const Outcome listed = read();
  EXPECT_EQ(listed.out, listing({}));
  EXPECT_EQ(listed.status, 0);
}

// Sizes around the block boundaries and the ends of the direct (12 blocks) and
// single-indirect (1036 blocks) ranges, a 255-byte name and a symbolic link,
// all in one image, read back byte for byte.
TEST_F(FlowTest, FilesAreReadBackByteForByte) {
  const std::vector<uint64_t> sizes = {0,          1,          BLOCK - 1,       BLOCK,
                                       BLOCK + 1,  12 * BLOCK, 12 * BLOCK + 1,  1036 * BLOCK,
                                       1036 * BLOCK + 1, 1037 * BLOCK + 5};
  std::map<std::string, std::vector<uint8_t>> expected;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "size_" + std::to_string(sizes[i]);
    expected[name] = xorshift_bytes(sizes[i], static_cast<uint32_t>(i));
    write_host_file(src() / name, expected[name]);
  }
  const std::string long_name(255, 'n');
  expected[long_name] = xorshift_bytes(777, 100);
  write_host_file(src() / long_name, expected[long_name]);
  fs::create_directory(root_ / "elsewhere");
  expected["link"] = xorshift_bytes(5000, 101);
  write_host_file(root_ / "elsewhere" / "real", expected["link"]);
  fs::create_symlink(root_ / "elsewhere" / "real", src() / "link");

  const Outcome created = create();
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, CREATE_OK);
  EXPECT_EQ(created.err, "");

  const Outcome listed = read();
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, listing(host_order(src())));
  EXPECT_EQ(listed.err, "");

  Mounted mounted(image());
  for (const auto& [name, bytes] : expected) {
    EXPECT_EQ(mounted.content(name), bytes) << name;
    const auto metadata = mounted.find(name)->metadata().value();
    EXPECT_EQ(metadata.file_type, ostrel_fs::vfs::FileType::File) << name;
    EXPECT_EQ(metadata.mode, 511) << name;
    EXPECT_EQ(metadata.block_count, (bytes.size() + BLOCK - 1) / BLOCK) << name;
  }
}

// 200 files and "." and ".." are 202 entries of 260 bytes: more than the 12
// direct blocks of the root directory hold.
TEST_F(FlowTest, ManyFilesGrowTheRootPastItsDirectBlocks) {
  constexpr int COUNT = 200;
  for (int i = 0; i < COUNT; ++i) {
    const std::string name = "file_" + std::to_string(i);
    write_host_file(src() / name, std::vector<uint8_t>(name.begin(), name.end()));
  }
  const Outcome created = create();
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, CREATE_OK);

  const Outcome listed = read();
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, listing(host_order(src())));

  Mounted mounted(image());
  EXPECT_EQ(mounted.root_metadata().size, (COUNT + 2) * 260u);
  EXPECT_EQ(mounted.root_metadata().block_count, 13u);
  for (int i = 0; i < COUNT; ++i) {
    const std::string name = "file_" + std::to_string(i);
    EXPECT_EQ(mounted.content(name), std::vector<uint8_t>(name.begin(), name.end()));
  }
}

// The image lies in the source folder: it is packed like any other entry, with
// the bytes it holds when it is read. For a lone entry that is a freshly
// formatted image whose super block and free map are not written yet (they
// reach the image only when the volume ends): the root inode and the root's
// entries, zeros elsewhere.
TEST_F(FlowTest, ImageInsideTheSourceFolderIsPackedToo) {
  const Outcome fresh = create();
  ASSERT_EQ(fresh.status, 0);
  std::vector<uint8_t> fresh_image = read_host_file(image());
  ASSERT_EQ(fresh_image.size(), FRESH_IMAGE_SIZE);
  std::fill(fresh_image.begin(), fresh_image.begin() + 48, 0);
  std::fill(fresh_image.begin() + 2 * BLOCK, fresh_image.begin() + 6 * BLOCK, 0);

  const fs::path inside = src() / "sfs.img";
  write_host_file(inside, {});
  const Outcome created = run_tamblet({"-s", src(), "-t", src(), "-n", "sfs.img", "create"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, CREATE_OK);

  const Outcome listed = run_tamblet({"-s", "unused", "-t", src(), "-n", "sfs.img", "read"});
  EXPECT_EQ(listed.out, listing({"sfs.img"}));
  Mounted mounted(inside);
  EXPECT_EQ(mounted.content("sfs.img"), fresh_image);
  EXPECT_EQ(le32(read_host_file(inside), 0), 0x2F8DBE2Bu);
}

// The image read as a source file holds everything written to it before, so
// the content of every file packed ahead of it is found in its packed copy.
TEST_F(FlowTest, ImageInsideTheSourceFolderHoldsTheFilesPackedBeforeIt) {
  const fs::path inside = src() / "sfs.img";
  write_host_file(inside, {});
  auto content_of = [](int i) {
    std::string text;
    while (text.size() < 3000) text += "content of file " + std::to_string(i) + ". ";
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  constexpr int COUNT = 40;
  for (int i = 0; i < COUNT; ++i) write_host_file(src() / ("f" + std::to_string(i)), content_of(i));
  const std::vector<std::string> order = host_order(src());
  const auto image_at = std::find(order.begin(), order.end(), "sfs.img");
  if (image_at == order.begin()) GTEST_SKIP() << "the host lists the image first";

  const Outcome created = run_tamblet({"-s", src(), "-t", src(), "-n", "sfs.img", "create"});
  ASSERT_EQ(created.status, 0) << created.err;
  Mounted mounted(inside);
  const std::vector<uint8_t> snapshot = mounted.content("sfs.img");
  for (auto name = order.begin(); name != image_at; ++name) {
    const std::vector<uint8_t> content = content_of(std::stoi(name->substr(1)));
    EXPECT_NE(std::search(snapshot.begin(), snapshot.end(), content.begin(), content.end()),
              snapshot.end())
        << *name << " was packed before the image was read";
  }
}

// An entry that cannot be packed stops the run: exit 101 and the host's
// reason, while the entries packed before it (in the host's order) stay in
// the image, whole.
TEST_F(FlowTest, BadEntryStopsTheRunAndKeepsEarlierEntries) {
  struct Case {
    std::string label;
    void (*make)(const fs::path& path);
    std::string reason;
    bool needs_permissions;
  };
  const std::vector<Case> cases = {
      {"subdirectory", [](const fs::path& p) { fs::create_directory(p); },
       "cannot read {}: Is a directory", false},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("/no/such/target", p); },
       "cannot open {}: No such file or directory", false},
      {"fifo without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "cannot read {}: not a regular file", false},
      {"unreadable file",
       [](const fs::path& p) {
         write_host_file(p, {1, 2, 3});
         fs::permissions(p, fs::perms::none);
       },
       "cannot open {}: Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(src());
    fs::create_directory(src());
    write_host_file(image(), {});
    const fs::path bad = src() / "bad_entry";
    c.make(bad);
    // Add files until the host lists at least one of them before the bad
    // entry, so that something is packed before the run stops.
    std::vector<std::string> order;
    for (int i = 0; order.empty() || order.front() == "bad_entry"; ++i) {
      ASSERT_LT(i, 64);
      write_host_file(src() / ("file_" + std::to_string(i)), xorshift_bytes(3000 + i, i));
      order = host_order(src());
    }
    const bool as_nobody = c.needs_permissions && ::geteuid() == 0;
    if (as_nobody) open_up_for_nobody();

    const Outcome created = create(as_nobody);
    if (created.status == NOT_RUN) {
      GTEST_SKIP() << "cannot run the binary as nobody";
    }
    EXPECT_EQ(created.status, 101);
    EXPECT_EQ(created.out, CREATE_OK);
    std::string reason = c.reason;
    reason.replace(reason.find("{}"), 2, bad.string());
    EXPECT_EQ(created.err, reason + "\n");

    const std::vector<std::string> before(order.begin(),
                                          std::find(order.begin(), order.end(), "bad_entry"));
    const Outcome listed = read();
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, listing(before));
    Mounted mounted(image());
    for (const std::string& name : before) {
      const int i = std::stoi(name.substr(5));
      EXPECT_EQ(mounted.content(name), xorshift_bytes(3000 + i, i)) << name;
    }
  }
}

// Names are all collected, and checked, before the first file is read.
TEST_F(FlowTest, NameThatIsNotUtf8StopsBeforeAnythingIsPacked) {
  for (int i = 0; i < 5; ++i) write_host_file(src() / ("file_" + std::to_string(i)), {7});
  write_host_file(src() / "bad\xff", {7});
  const Outcome created = create();
  EXPECT_EQ(created.status, 101);
  EXPECT_EQ(created.out, CREATE_OK);
  EXPECT_EQ(created.err, "file name is not valid UTF-8: " + src().string() + "/bad\xff\n");
  EXPECT_EQ(read().out, listing({}));
}

TEST_F(FlowTest, MissingSourceFolderStopsAfterFormatting) {
  fs::remove(src());
  const Outcome created = create();
  EXPECT_EQ(created.status, 101);
  EXPECT_EQ(created.out, CREATE_OK);
  EXPECT_EQ(created.err,
            "cannot open directory " + src().string() + ": No such file or directory\n");
  EXPECT_EQ(read().out, listing({}));
}

TEST_F(FlowTest, ReadOfSomethingThatIsNoUsableImage) {
  struct Case {
    std::string label;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  std::vector<uint8_t> garbage = xorshift_bytes(5000, 7);
  garbage[0] = 0;  // certainly not the magic
  const std::vector<Case> cases = {
      {"48 zero bytes", std::vector<uint8_t>(48, 0), "open filesystem failed: WrongFs"},
      {"garbage", garbage, "open filesystem failed: WrongFs"},
      {"47 bytes", std::vector<uint8_t>(47, 0), "cannot read block 0 offset 0 from device"},
      {"empty file", {}, "cannot read block 0 offset 0 from device"},
  };
  for (const Case& c : cases) {
    write_host_file(image(), c.bytes);
    const Outcome listed = read();
    EXPECT_EQ(listed.status, 101) << c.label;
    EXPECT_EQ(listed.out, "read a exists image\n") << c.label;
    EXPECT_EQ(listed.err, c.message + "\n") << c.label;
    EXPECT_EQ(read_host_file(image()), c.bytes) << c.label;
  }

  fs::remove(image());
  fs::create_directory(image());
  const Outcome directory = read();
  EXPECT_EQ(directory.status, 101);
  EXPECT_EQ(directory.err, "failed to open sfs.img: Is a directory\n");
}

// The image is opened for writing too, so a read-only one cannot be listed.
// Root ignores file permissions, so as root the binary runs as `nobody`.
TEST_F(FlowTest, ReadOfAReadOnlyImageFails) {
  ASSERT_EQ(create().status, 0);
  const bool as_nobody = ::geteuid() == 0;
  if (as_nobody) open_up_for_nobody();
  fs::permissions(image(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  const Outcome listed = read(as_nobody);
  if (listed.status == NOT_RUN) {
    GTEST_SKIP() << "cannot run the binary as nobody";
  }
  EXPECT_EQ(listed.status, 101);
  EXPECT_EQ(listed.out, "read a exists image\n");
  EXPECT_EQ(listed.err, "failed to open sfs.img: Permission denied\n");
}

uint64_t free_disk_bytes(const fs::path& path) {
  struct statvfs status{};
  if (::statvfs(path.c_str(), &status) != 0) return 0;
  return static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
}

// Two files of 300 MiB do not both fit into 512 MiB: the second one to be
// packed ends the run, and everything before it stays readable.
TEST_F(FlowTest, FillingTheVolumeEndsWithNoDeviceSpace) {
  constexpr uint64_t BIG = 300ull << 20;
  if (free_disk_bytes(root_.path()) < (1ull << 30)) {
    GTEST_SKIP() << "needs 1 GiB of free disk";
  }
  write_sparse_file(src() / "big_a", BIG, 1);
  write_sparse_file(src() / "big_b", BIG, 2);
  write_host_file(src() / "small", xorshift_bytes(10000, 3));

  const Outcome created = create();
  EXPECT_EQ(created.status, 101);
  EXPECT_EQ(created.out, CREATE_OK);
  EXPECT_EQ(created.err, "write data into file failed: NoDeviceSpace\n");

  const std::vector<std::string> order = host_order(src());
  size_t bigs = 0;
  size_t failed = 0;
  while (bigs < 2) bigs += order[failed++].starts_with("big");
  const std::vector<std::string> packed(order.begin(), order.begin() + failed - 1);
  const std::string& failing = order[failed - 1];

  std::vector<std::string> entries = packed;
  entries.push_back(failing);  // its entry was made before its data failed
  const Outcome listed = read();
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, listing(entries));

  Mounted mounted(image());
  for (const std::string& name : packed) mounted.expect_same_as_host_file(name, src() / name);
  EXPECT_EQ(mounted.size_of(failing), 0u);
}

// A host file longer than a file of the volume can be is refused from its
// length alone, before any of it is read: the run needs no memory for it.
// Its entry is made first, as for every file.
TEST_F(FlowTest, HostFileOfFourGibibytesIsRefused) {
  constexpr uint64_t TOO_LONG = 4294967296ull;
  if (free_disk_bytes(root_.path()) < (1ull << 30)) {
    GTEST_SKIP() << "needs 1 GiB of free disk";
  }
  write_sparse_file(src() / "huge", TOO_LONG, 9);

  const Outcome created = create();
  EXPECT_EQ(created.status, 101);
  EXPECT_EQ(created.out, CREATE_OK);
  EXPECT_EQ(created.err, "write data into file failed: InvalidParam\n");

  EXPECT_EQ(read().out, listing({"huge"}));
  Mounted mounted(image());
  EXPECT_EQ(mounted.size_of("huge"), 0u);
}

}  // namespace
