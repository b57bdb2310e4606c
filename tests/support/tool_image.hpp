#pragma once
// Images made by the built tool as a user makes them, and what they hold read
// back through the library: the packed tree, and the consistency checker's
// verdict.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The library's types are only declared here, so this header goes with
// <sys/mount.h> (which defines BLOCK_SIZE as a macro) in any order.
namespace ostrel_fs::vfs {
class INode;
}
namespace ostrel_fs_sfs {
class SimpleFileSystem;
}

namespace tamblet_test {

// Host files to pack: a name in the source folder and the file's bytes.
using HostTree = std::vector<std::pair<std::string, std::string>>;

// Makes `dir`/sfs.img as a user does: the files `files` in the folder
// `dir`/`source`, an empty image file beside it, then
// `tamblet -s SOURCE -t DIR -n sfs.img create` (a test failure when it fails).
// Returns the image's path.
std::string make_tool_image(const std::filesystem::path& dir, const HostTree& files = {},
                            const std::string& source = "empty-source");

// An image file opened through the library, for reading back what was packed.
// Throws std::runtime_error when the file cannot be opened or holds no
// usable volume.
class OpenedImage {
 public:
  explicit OpenedImage(const std::filesystem::path& image);

  // The root directory's entry `name`; throws when there is none.
  std::shared_ptr<ostrel_fs::vfs::INode> find(const std::string& name) const;
  // The whole content of the root directory's entry `name`.
  std::vector<uint8_t> content(const std::string& name) const;

  std::shared_ptr<ostrel_fs_sfs::SimpleFileSystem> volume;
  std::shared_ptr<ostrel_fs::vfs::INode> root;
};

// The whole content of `inode` (a file or a symbolic link); a read that comes
// back short is a test failure naming `what`.
std::vector<uint8_t> content_of(ostrel_fs::vfs::INode& inode, const std::string& what = "");

// The library's consistency check of the image at `path`: every violation it
// reports, empty when there is none.
std::vector<std::string> image_problems(const std::string& path);

}  // namespace tamblet_test
