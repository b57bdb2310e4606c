#pragma once
// Host files and folders for tests that run the tool on real files: a
// temporary folder removed at the end, the folders `create` and `pack` are
// run on, whole-file reads, writes and patches, a snapshot that shows a file
// was not written, and the bytes tests write: little-endian fields and
// patterned contents.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tamblet_test {

// A fresh folder under the host's temporary folder, named `prefix`, "_" and
// six random characters, removed with everything in it when the object ends.
// Throws when the folder cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tamblet");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// Removes everything below the folder `dir` (which stays) with one
// descriptor open at a time and no call per level, so a tree of any depth
// goes (TempDir does this first).
void remove_deep_tree(const std::filesystem::path& dir);

// A test with a temporary folder holding a source folder `src` and a target
// folder `out` for the image out/sfs.img (which is not made here).
class ToolFolderTest : public testing::Test {
 protected:
  // `prefix`: the start of the temporary folder's name.
  explicit ToolFolderTest(const std::string& prefix);

  std::filesystem::path src() const { return root_ / "src"; }
  std::filesystem::path out() const { return root_ / "out"; }
  std::filesystem::path image() const { return out() / "sfs.img"; }
  // -s src -t out -n sfs.img followed by `more`: the options of `create` and
  // `read`.
  std::vector<std::string> tool_options(const std::vector<std::string>& more = {}) const;
  // Lets `nobody` reach the folders and the image, which must exist (as root a
  // test runs the binary as `nobody` where file permissions must count).
  void open_up_for_nobody() const;

  TempDir root_;
};

// The whole content of the host file `path` (empty when it cannot be read).
std::vector<uint8_t> read_host_file(const std::filesystem::path& path);
std::string read_host_text(const std::filesystem::path& path);
// Makes or replaces the host file `path` with exactly `bytes`.
void write_host_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void write_host_text(const std::filesystem::path& path, std::string_view text);
// Overwrites the bytes at `offset` of the existing host file `path`.
void patch_host_file(const std::filesystem::path& path, uint64_t offset,
                     const std::vector<uint8_t>& bytes);
void patch_host_text(const std::filesystem::path& path, uint64_t offset, std::string_view text);

// Makes the host file `path` readable by everyone and writable by no one, and
// its folder open to everyone: the image a test runs the tool on as `nobody`
// to show that it never opens the image for writing.
void make_read_only_for_everyone(const std::filesystem::path& path);

// The bytes and the modification and change times of a host file when the
// object is made, to show later that nothing wrote to the file.
class FileSnapshot {
 public:
  explicit FileSnapshot(const std::filesystem::path& path);
  // A test failure for the bytes and for each time that differ now.
  void expect_unchanged() const;

 private:
  std::filesystem::path path_;
  std::string bytes_;
  struct timespec modified_{};
  struct timespec changed_{};
};

// `value` as its 2- or 4-byte little-endian image.
std::string le16(uint16_t value);
std::string le32(uint32_t value);

// `length` lowercase letters in a run that starts anew at a different letter
// in every 4096-byte block, so that a misplaced block or byte shows.
std::string letter_text(size_t length);

// Bytes that differ from file to file (by `seed`) and from block to block.
std::vector<uint8_t> xorshift_bytes(size_t length, uint32_t seed);

}  // namespace tamblet_test
