#pragma once
// Builds small SFS image files with trees that `create` cannot make
// (directories, symbolic links, hard links, device nodes) through the library,
// for the tests of the read-only verbs. Host files and temporary folders come
// with support/host_files.hpp, which this header includes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/vfs.hpp"
#include "support/host_files.hpp"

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

}  // namespace tamblet_test
