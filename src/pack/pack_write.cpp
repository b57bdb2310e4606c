#include "src/pack/pack_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "src/pack/host_walk.hpp"
#include "src/pack/read_ahead.hpp"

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

// A folder on the writer's path: its scanned entry, the next of its
// children to write, and the directory made for it (held, except the root).
struct WriteFrame {
  const TreeEntry* dir;
  size_t next = 0;
  INode* image_dir;
  std::shared_ptr<INode> held;
};

// Where the writer stands in a tree that has no host folder behind it (an
// archive's): the folders' names, for messages only.
class NamedPlace {
 public:
  explicit NamedPlace(std::string source) : source_(std::move(source)) {}
  int fd() const noexcept { return -1; }
  HostResult<void> enter(const std::string& name, const HostFileId&) {
    names_.push_back(name);
    return {};
  }
  HostResult<void> leave() {
    names_.pop_back();
    return {};
  }
  std::string path() const {
    std::string path = source_;
    for (const std::string& name : names_) path = join_path(path, name);
    return path;
  }
  std::string path_of(const std::string& name) const { return join_path(path(), name); }

 private:
  std::string source_;
  std::vector<std::string> names_;
};

// Where the writer stands while readers on other threads walk the host
// folder ahead of it: the folders' names, and the readers' outcome of each
// step into and out of a folder.
class ReadAheadPlace : public NamedPlace {
 public:
  ReadAheadPlace(std::string source, ReadAhead& ahead)
      : NamedPlace(std::move(source)), ahead_(ahead) {}
  HostResult<void> enter(const std::string& name, const HostFileId& id) {
    if (auto moved = ahead_.enter(); !moved) return moved;
    return NamedPlace::enter(name, id);
  }
  HostResult<void> leave() {
    if (auto moved = ahead_.leave(); !moved) return moved;
    return NamedPlace::leave();
  }
  ReadAheadFile open_file(const TreeEntry&, const std::string&) const { return ahead_.next_file(); }

 private:
  ReadAhead& ahead_;
};

// The file `entry` of the folder the writer stands in, opened and checked
// there by the writer itself.
ReadAheadFile open_file_in(const HostDirPath& at, const TreeEntry& entry, const std::string& path) {
  auto file = HostFile::open_at(at.fd(), entry.name, path);
  if (!file) return {std::unexpected(file.error()), std::nullopt};
  if (file->id() != entry.id) return {std::unexpected(changed(path)), std::nullopt};
  return {std::move(*file), std::nullopt};
}
ReadAheadFile open_file_in(const ReadAheadPlace& at, const TreeEntry& entry,
                           const std::string& path) {
  return at.open_file(entry, path);
}
// A tree without a host folder has its content from elsewhere.
ReadAheadFile open_file_in(const NamedPlace&, const TreeEntry&, const std::string& path) {
  return {std::unexpected(HostError{"cannot open " + path}), std::nullopt};
}

// Writes through a Place: the host folder the walk stands in (HostDirPath),
// the readers ahead of the writer in it (ReadAheadPlace), or only the names
// of one (NamedPlace) when `content` gives the files' bytes.
template <class Place>
class TreeWriter {
 public:
  TreeWriter(const Tree& tree, const WriteOptions& options, const FileContent* content = nullptr)
      : tree_(tree), options_(options), content_(content) {}

  // Writes the tree below the source folder open in `at` into `root`, depth
  // first without recursion: one frame per folder on the path.
  HostResult<void> write_all(Place& at, INode& root) {
    std::vector<WriteFrame> path;
    path.push_back({&tree_.root, 0, &root, nullptr});
    while (!path.empty()) {
      if (options_.stop && options_.stop()) return std::unexpected(HostError{"stopped"});
      WriteFrame& top = path.back();
      if (top.next == top.dir->children.size()) {
        if (auto timed = set_times(*top.image_dir, *top.dir, at, nullptr); !timed) return timed;
        path.pop_back();
        if (path.empty()) break;
        if (auto up = at.leave(); !up) return up;
        continue;
      }
      const TreeEntry& entry = top.dir->children[top.next++];
      if (entry.kind != TreeEntryKind::Dir) {
        if (auto written = write_entry(at, entry, *top.image_dir); !written) return written;
        continue;
      }
      if (auto down = at.enter(entry.name, entry.id); !down) return down;
      auto inode = make(*top.image_dir, entry, FileType::Dir, at);
      if (!inode) return std::unexpected(inode.error());
      INode* made = inode->get();
      path.push_back({&entry, 0, made, std::move(*inode)});
    }
    return {};
  }

 private:
  HostResult<void> write_entry(const Place& at, const TreeEntry& entry, INode& image_dir) {
    switch (entry.kind) {
      case TreeEntryKind::File:
        return write_file(at, entry, image_dir);
      case TreeEntryKind::SymLink:
        return write_symlink(at, entry, image_dir);
      case TreeEntryKind::HardLink:
        return write_link(at, entry, image_dir);
      case TreeEntryKind::CharDevice:
        return write_device(at, entry, image_dir);
      case TreeEntryKind::Dir:
        break;
    }
    return {};
  }

  // Makes `entry` in `image_dir`; `at` is where the walk stands (inside the
  // new folder, for a directory).
  HostResult<std::shared_ptr<INode>> make(INode& image_dir, const TreeEntry& entry,
                                          FileType type, const Place& at) {
    auto made = image_dir.create(entry.name, type, PACKED_MODE);
    if (!made) {
      const std::string path = type == FileType::Dir ? at.path() : at.path_of(entry.name);
      return std::unexpected(volume_error(path, made.error()));
    }
    return std::move(*made);
  }

  HostResult<void> write_file(const Place& at, const TreeEntry& entry, INode& image_dir) {
    if (content_) return write_file_from(at, entry, image_dir);
    // An empty file is not opened again: the scan's status gave its identity
    // and its content.
    if (entry.size == 0) {
      auto inode = make(image_dir, entry, FileType::File, at);
      if (!inode) return std::unexpected(inode.error());
      return finish(std::move(*inode), entry, at);
    }
    const std::string path = at.path_of(entry.name);
    ReadAheadFile opened = open_file_in(at, entry, path);
    if (!opened.file) return std::unexpected(opened.file.error());
    auto inode = make(image_dir, entry, FileType::File, at);
    if (!inode) return std::unexpected(inode.error());
    if (opened.read_error) return std::unexpected(std::move(*opened.read_error));
    const auto copied = copy_into(**inode, *opened.file, entry.size, options_.progress);
    if (!copied && copied.error().from_host) return std::unexpected(copied.error().host);
    if (!copied) return std::unexpected(volume_error(path, copied.error().kind));
    return finish(std::move(*inode), entry, at);
  }

  HostResult<void> write_file_from(const Place& at, const TreeEntry& entry, INode& image_dir) {
    auto inode = make(image_dir, entry, FileType::File, at);
    if (!inode) return std::unexpected(inode.error());
    const auto copied = (*content_)(entry, **inode, options_.progress);
    if (!copied && copied.error().from_host) return std::unexpected(copied.error().host);
    if (!copied) return std::unexpected(volume_error(at.path_of(entry.name), copied.error().kind));
    return finish(std::move(*inode), entry, at);
  }

  HostResult<void> write_device(const Place& at, const TreeEntry& entry, INode& image_dir) {
    auto made = image_dir.create2(entry.name, FileType::CharDevice, PACKED_MODE, entry.device);
    if (!made) return std::unexpected(volume_error(at.path_of(entry.name), made.error()));
    return set_times(**made, entry, at, &entry.name);
  }

  HostResult<void> write_symlink(const Place& at, const TreeEntry& entry,
                                 INode& image_dir) {
    auto inode = make(image_dir, entry, FileType::SymLink, at);
    if (!inode) return std::unexpected(inode.error());
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry.target.data());
    const auto written = (*inode)->write_at(0, std::span(bytes, entry.target.size()));
    if (!written) return std::unexpected(volume_error(at.path_of(entry.name), written.error()));
    if (options_.progress && !entry.target.empty()) options_.progress(entry.target.size());
    return finish(std::move(*inode), entry, at);
  }

  HostResult<void> write_link(const Place& at, const TreeEntry& entry, INode& image_dir) {
    const auto first = linked_.find(entry.id);
    if (first == linked_.end()) return std::unexpected(changed(at.path_of(entry.name)));
    if (auto linked = image_dir.link(entry.name, first->second.inode); !linked) {
      return std::unexpected(volume_error(at.path_of(entry.name), linked.error()));
    }
    if (--first->second.names_left == 0) linked_.erase(first);
    return {};
  }

  // Sets the times of a new inode and keeps it while later names need it.
  HostResult<void> finish(std::shared_ptr<INode> inode, const TreeEntry& entry,
                          const Place& at) {
    if (auto timed = set_times(*inode, entry, at, &entry.name); !timed) return timed;
    if (entry.linked) linked_[entry.id] = Linked{std::move(inode), tree_.extra_names.at(entry.id)};
    return {};
  }

  // Where times are kept, gives `inode` those of `entry`: entry `name` of the
  // folder the walk stands in, or that folder itself without a name.
  HostResult<void> set_times(INode& inode, const TreeEntry& entry, const Place& at,
                             const std::string* name) {
    if (!options_.keep_times) return {};
    const auto failed = [&](FsError kind) {
      return std::unexpected(volume_error(name ? at.path_of(*name) : at.path(), kind));
    };
    auto metadata = inode.metadata();
    if (!metadata) return failed(metadata.error());
    metadata->atime = metadata->mtime = metadata->ctime = entry.mtime;
    if (auto stored = inode.set_metadata(*metadata); !stored) return failed(stored.error());
    return {};
  }

  struct Linked {
    std::shared_ptr<INode> inode;
    uint64_t names_left = 0;
  };

  const Tree& tree_;
  const WriteOptions& options_;
  // Where file content comes from when there is no host folder.
  const FileContent* content_;
  // Inodes whose further names are still to come, by host identity.
  std::map<HostFileId, Linked, HostFileIdLess> linked_;
};

}  // namespace

HostResult<void> write_tree(const std::string& source, const Tree& tree, INode& root,
                            const WriteOptions& options) {
  struct stat status{};
  auto at = HostDirPath::open(source, status);
  if (!at) return std::unexpected(at.error());
  if (file_id_of(status) != tree.root.id) return std::unexpected(changed(source));
  std::unique_ptr<ReadAhead> ahead;
  try {
    ahead = std::make_unique<ReadAhead>(source, tree, ReadAhead::default_readers());
  } catch (const std::system_error&) {
    // No thread to read ahead on: the writer reads the files itself.
    TreeWriter<HostDirPath> writer(tree, options);
    return writer.write_all(*at, root);
  }
  ReadAheadPlace place(source, *ahead);
  TreeWriter<ReadAheadPlace> writer(tree, options);
  return writer.write_all(place, root);
}

HostResult<void> write_tree_from(const std::string& source, const Tree& tree,
                                 const FileContent& content, INode& root,
                                 const WriteOptions& options) {
  NamedPlace at(source);
  TreeWriter<NamedPlace> writer(tree, options, &content);
  return writer.write_all(at, root);
}

}  // namespace tamblet
