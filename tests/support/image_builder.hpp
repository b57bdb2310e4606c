#pragma once
// Builds small SFS image files with trees that `create` cannot make
// (directories, symbolic links, hard links, device nodes) through the library,
// and patches bytes of image files, for the tests of the read-only verbs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel-fs-sfs/src/lib.hpp"
#include "ostrel-fs/src/vfs.hpp"

namespace tamblet_test {

using InodeRef = std::shared_ptr<ostrel_fs::vfs::INode>;

// Formats the host file `image` (created or truncated first) as a volume of
// `capacity` bytes; every call below changes it, and `close` (or the
// destructor) writes it back. Failures are reported as test failures.
class ImageBuilder {
 public:
  explicit ImageBuilder(const std::filesystem::path& image, uint64_t capacity = 16 << 20);
  ~ImageBuilder() { close(); }
  ImageBuilder(const ImageBuilder&) = delete;
  ImageBuilder& operator=(const ImageBuilder&) = delete;

  InodeRef root() const;
  InodeRef dir(const InodeRef& parent, std::string_view name);
  InodeRef file(const InodeRef& parent, std::string_view name, std::string_view content);
  InodeRef symlink(const InodeRef& parent, std::string_view name, std::string_view target);
  InodeRef chardev(const InodeRef& parent, std::string_view name, uint64_t device_id);
  // A second entry `name` in `parent` naming `target`.
  void link(const InodeRef& parent, std::string_view name, const InodeRef& target);
  // Releases everything, so the volume writes itself back.
  void close();

 private:
  std::shared_ptr<ostrel_fs_sfs::SimpleFileSystem> volume_;
  InodeRef root_;
};

// The inode number of `inode` (its block).
uint64_t inode_id(const InodeRef& inode);

// Overwrites bytes at `offset` of the host file `path`.
void patch_file(const std::filesystem::path& path, uint64_t offset, std::string_view bytes);
// `value` as its 2- or 4-byte little-endian image.
std::string le16(uint16_t value);
std::string le32(uint32_t value);

std::string read_host_file(const std::filesystem::path& path);
void write_host_file(const std::filesystem::path& path, std::string_view bytes);

// A fresh temporary directory, removed with everything in it when the object
// goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tamblet_test
