// Host files streamed into new files of a volume: the length taken when the
// file is opened bounds what is read, a file that shrinks is packed as what
// was read, and anything but a regular file is refused before it is read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/host/host_file.hpp"
#include "support/sfs_fixture.hpp"
#include "support/host_files.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel_fs::vfs::FileType;
using tamblet::HostFile;

std::vector<uint8_t> numbered(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  return bytes;
}

class HostFileTest : public tamblet_test::MountedVolumeTest {
 protected:
  void SetUp() override { mount_new(64 * tamblet_test::MIB); }

  fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path path = dir_ / name;
    tamblet_test::write_host_file(path, bytes);
    return path;
  }

  std::shared_ptr<ostrel_fs::vfs::INode> new_file(const std::string& name) {
    return root->create(name, FileType::File, 0777).value();
  }

  static std::vector<uint8_t> content(ostrel_fs::vfs::INode& inode) {
    std::vector<uint8_t> bytes(inode.metadata().value().size);
    EXPECT_EQ(inode.read_at(0, bytes).value(), bytes.size());
    return bytes;
  }

  tamblet_test::TempDir temp_{"tamblet_host_file"};
  const fs::path dir_ = temp_.path();
};

// Bytes appended after the file was opened are not read; bytes cut off are
// not invented. Sizes span one piece of write_from and several.
TEST_F(HostFileTest, ReadsAtMostTheLengthKnownAtTheStart) {
  struct Case {
    size_t length;
    size_t appended;
    size_t truncated_to;  // SIZE_MAX: not truncated
  };
  const std::vector<Case> cases = {{10000, 5000, SIZE_MAX},
                                   {(9 << 20) + 17, 70000, SIZE_MAX},
                                   {10000, 0, 3000},
                                   {(9 << 20) + 17, 0, (5 << 20) + 1},
                                   {5000, 0, 0}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(n++);
    const std::vector<uint8_t> bytes = numbered(c.length + c.appended);
    const fs::path path =
        write(name, std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.length));
    auto file = HostFile::open(path);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->length(), c.length);
    if (c.appended != 0) {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(bytes.data() + c.length),
                static_cast<std::streamsize>(c.appended));
    }
    if (c.truncated_to != SIZE_MAX) fs::resize_file(path, c.truncated_to);

    const auto inode = new_file(name);
    uint64_t reported = 0;
    const auto copied =
        tamblet::copy_into(*inode, *file, file->length(), [&](uint64_t n) { reported += n; });
    ASSERT_TRUE(copied);
    const size_t expected = std::min(c.length, c.truncated_to);
    EXPECT_EQ(*copied, expected) << name;
    EXPECT_EQ(reported, expected) << name;
    EXPECT_EQ(content(*inode),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(expected)))
        << name;
  }
}

// A prefetched beginning is served first and the rest comes from the file:
// the whole content arrives once, in order, whatever the prefetch covered.
TEST_F(HostFileTest, PrefetchedBytesComeFirst) {
  const std::vector<uint8_t> bytes = numbered((6 << 20) + 5);
  const fs::path path = write("p", bytes);
  for (const uint64_t ahead : {uint64_t{0}, uint64_t{1}, uint64_t{4} << 20, uint64_t{64} << 20}) {
    auto file = HostFile::open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->prefetch(ahead, file->length()));
    const auto inode = new_file("p" + std::to_string(ahead));
    ASSERT_EQ(tamblet::copy_into(*inode, *file, file->length()).value(), bytes.size());
    EXPECT_EQ(content(*inode), bytes) << ahead;
  }
}

TEST_F(HostFileTest, OnlyRegularFilesOpen) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directory(dir_ / "sub");
  const fs::path missing = dir_ / "missing";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {fifo, "cannot read " + fifo.string() + ": not a regular file"},
      {dir_ / "sub", "cannot read " + (dir_ / "sub").string() + ": Is a directory"},
      {missing, "cannot open " + missing.string() + ": No such file or directory"}};
  for (const auto& [path, message] : cases) {
    const auto file = HostFile::open(path);
    ASSERT_FALSE(file) << path;
    EXPECT_EQ(file.error().message, message);
  }
}

// Opening an entry inside its folder gives what opening its path gives:
// symbolic links followed, the same refusals with the same messages, and a
// path too long for the host refused as the host refuses it.
TEST_F(HostFileTest, OpeningInTheFolderMatchesOpeningThePath) {
  write("plain", numbered(5000));
  fs::create_symlink("plain", dir_ / "link");
  fs::create_symlink("nowhere", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir_ / "sub");
  const int dir_fd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const std::string long_name(255, 'n');
  std::string long_path = dir_.string();
  while (long_path.size() < PATH_MAX) long_path += "/.";
  long_path += "/" + long_name;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", (dir_ / "plain").string()}, {"link", (dir_ / "link").string()},
      {"dangling", (dir_ / "dangling").string()}, {"fifo", (dir_ / "fifo").string()},
      {"sub", (dir_ / "sub").string()},     {"missing", (dir_ / "missing").string()},
      {long_name, long_path}};
  for (const auto& [name, path] : cases) {
    const auto by_path = HostFile::open(path);
    for (const int folder : {dir_fd, -1}) {
      const auto inside = HostFile::open_in(folder, name, path);
      ASSERT_EQ(inside.has_value(), by_path.has_value()) << name;
      if (inside) {
        EXPECT_EQ(inside->length(), by_path->length()) << name;
        EXPECT_EQ(inside->id(), by_path->id()) << name;
      } else {
        EXPECT_EQ(inside.error().message, by_path.error().message) << name;
      }
    }
  }
  ::close(dir_fd);
}

// A failed read reaches the caller as a host error naming the file.
TEST_F(HostFileTest, ReadFailureNamesTheFile) {
  const fs::path path = write("x", numbered(100));
  auto file = HostFile::open(path);
  ASSERT_TRUE(file);
  // Reading a directory through the open descriptor's place fails with EISDIR:
  // swap the descriptor's target by opening the folder on the same number.
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  for (int fd = 3; fd < 64; ++fd) {
    struct stat status{};
    if (fd != dir_fd && ::fstat(fd, &status) == 0 && status.st_ino == file->id().inode) {
      ASSERT_EQ(::dup2(dir_fd, fd), fd);
      break;
    }
  }
  ::close(dir_fd);
  const auto inode = new_file("x");
  const auto copied = tamblet::copy_into(*inode, *file, file->length());
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().from_host);
  EXPECT_EQ(copied.error().host.message, "cannot read " + path.string() + ": Is a directory");
}

}  // namespace
