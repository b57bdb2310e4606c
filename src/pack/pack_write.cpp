#include "src/pack/pack_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <utility>

namespace tamblet {

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::INode;

// Mode bits handed to the volume, which keeps none of its own.
constexpr uint32_t PACKED_MODE = 0777;

HostError volume_error(const std::string& path, FsError kind) {
  return {fmt::format("cannot pack {}: {}", path, kind)};
}

HostError changed(const std::string& path) {
  return {fmt::format("cannot pack {}: changed while packing", path)};
}

// A host directory descriptor, closed when the object goes.
class DirFd {
 public:
  explicit DirFd(int fd) noexcept : fd_(fd) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Opens a directory the scan saw and checks that it is still that inode.
HostResult<std::unique_ptr<DirFd>> open_dir(int at, const char* name, const std::string& path,
                                            const HostFileId& id, int extra_flags) {
  auto dir = std::make_unique<DirFd>(
      ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags));
  if (dir->get() < 0) return std::unexpected(host_error("cannot open directory", path, errno));
  struct stat status{};
  if (::fstat(dir->get(), &status) != 0) {
    return std::unexpected(host_error("cannot read", path, errno));
  }
  if (file_id_of(status) != id) return std::unexpected(changed(path));
  return dir;
}

class TreeWriter {
 public:
  TreeWriter(const Tree& tree, const WriteOptions& options) : tree_(tree), options_(options) {}

  HostResult<void> write_dir(int dir_fd, const std::string& path, const TreeEntry& dir,
                             INode& image_dir) {
    for (const TreeEntry& entry : dir.children) {
      if (options_.stop && options_.stop()) return std::unexpected(HostError{"stopped"});
      if (auto written = write_entry(dir_fd, join_path(path, entry.name), entry, image_dir);
          !written) {
        return written;
      }
    }
    return set_times(image_dir, dir, path);
  }

 private:
  HostResult<void> write_entry(int dir_fd, const std::string& path, const TreeEntry& entry,
                               INode& image_dir) {
    switch (entry.kind) {
      case TreeEntryKind::File:
        return write_file(dir_fd, path, entry, image_dir);
      case TreeEntryKind::SymLink:
        return write_symlink(path, entry, image_dir);
      case TreeEntryKind::Dir:
        return write_subdir(dir_fd, path, entry, image_dir);
      case TreeEntryKind::HardLink:
        return write_link(path, entry, image_dir);
    }
    return {};
  }

  HostResult<std::shared_ptr<INode>> make(INode& image_dir, const TreeEntry& entry,
                                          FileType type, const std::string& path) {
    auto made = image_dir.create(entry.name, type, PACKED_MODE);
    if (!made) return std::unexpected(volume_error(path, made.error()));
    return std::move(*made);
  }

  HostResult<void> write_file(int dir_fd, const std::string& path, const TreeEntry& entry,
                              INode& image_dir) {
    auto file = HostFile::open_at(dir_fd, entry.name, path);
    if (!file) return std::unexpected(file.error());
    if (file->id() != entry.id) return std::unexpected(changed(path));
    auto inode = make(image_dir, entry, FileType::File, path);
    if (!inode) return std::unexpected(inode.error());
    const auto copied = copy_into(**inode, *file, entry.size, options_.progress);
    if (!copied && copied.error().from_host) return std::unexpected(copied.error().host);
    if (!copied) return std::unexpected(volume_error(path, copied.error().kind));
    return finish(std::move(*inode), entry, path);
  }

  HostResult<void> write_symlink(const std::string& path, const TreeEntry& entry,
                                 INode& image_dir) {
    auto inode = make(image_dir, entry, FileType::SymLink, path);
    if (!inode) return std::unexpected(inode.error());
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry.target.data());
    const auto written = (*inode)->write_at(0, std::span(bytes, entry.target.size()));
    if (!written) return std::unexpected(volume_error(path, written.error()));
    if (options_.progress && !entry.target.empty()) options_.progress(entry.target.size());
    return finish(std::move(*inode), entry, path);
  }

  HostResult<void> write_subdir(int dir_fd, const std::string& path, const TreeEntry& entry,
                                INode& image_dir) {
    auto host_dir = open_dir(dir_fd, entry.name.c_str(), path, entry.id, O_NOFOLLOW);
    if (!host_dir) return std::unexpected(host_dir.error());
    auto inode = make(image_dir, entry, FileType::Dir, path);
    if (!inode) return std::unexpected(inode.error());
    return write_dir((*host_dir)->get(), path, entry, **inode);
  }

  HostResult<void> write_link(const std::string& path, const TreeEntry& entry, INode& image_dir) {
    const auto first = linked_.find(entry.id);
    if (first == linked_.end()) return std::unexpected(changed(path));
    if (auto linked = image_dir.link(entry.name, first->second.inode); !linked) {
      return std::unexpected(volume_error(path, linked.error()));
    }
    if (--first->second.names_left == 0) linked_.erase(first);
    return {};
  }

  // Sets the times of a new inode and keeps it while later names need it.
  HostResult<void> finish(std::shared_ptr<INode> inode, const TreeEntry& entry,
                          const std::string& path) {
    if (auto timed = set_times(*inode, entry, path); !timed) return timed;
    if (entry.linked) linked_[entry.id] = Linked{std::move(inode), tree_.extra_names.at(entry.id)};
    return {};
  }

  HostResult<void> set_times(INode& inode, const TreeEntry& entry, const std::string& path) {
    if (!options_.keep_times) return {};
    auto metadata = inode.metadata();
    if (!metadata) return std::unexpected(volume_error(path, metadata.error()));
    metadata->atime = metadata->mtime = metadata->ctime = entry.mtime;
    if (auto stored = inode.set_metadata(*metadata); !stored) {
      return std::unexpected(volume_error(path, stored.error()));
    }
    return {};
  }

  struct Linked {
    std::shared_ptr<INode> inode;
    uint64_t names_left = 0;
  };

  const Tree& tree_;
  const WriteOptions& options_;
  // Inodes whose further names are still to come, by host identity.
  std::map<HostFileId, Linked, HostFileIdLess> linked_;
};

}  // namespace

HostResult<void> write_tree(const std::string& source, const Tree& tree, INode& root,
                            const WriteOptions& options) {
  auto host_root = open_dir(AT_FDCWD, source.c_str(), source, tree.root.id, 0);
  if (!host_root) return std::unexpected(host_root.error());
  TreeWriter writer(tree, options);
  return writer.write_dir((*host_root)->get(), source, tree.root, root);
}

}  // namespace tamblet
