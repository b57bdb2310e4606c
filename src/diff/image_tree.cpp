#include "src/diff/image_tree.hpp"

#include <algorithm>
#include <utility>

#include "ostrel-fs-sfs/src/format/tree_walk.hpp"
#include "src/view/image_open.hpp"

namespace tamblet::diff {

namespace {

using ostrel_fs_sfs::DirEntry;
using ostrel_fs_sfs::ImageFault;
using ostrel_fs_sfs::InodeRecord;
using ostrel_fs_sfs::format::FaultCode;
using ostrel_fs_sfs::format::Met;
using ostrel_fs_sfs::structs::DiskFileType;

const std::vector<size_t> NO_PATHS;

}  // namespace

// The walk itself: the format's tree walk, one frame per directory on the
// path holding its entries, and the tree it fills.
class ImageTree::Walk {
 public:
  explicit Walk(ImageTree& tree) : tree_(tree) {}

  void run() {
    auto root = tree_.reader_.root();
    if (!root) {
      tree_.damage_.push_back({"/", root.error()});
      return;
    }
    walk_.meet(root->id);
    add("/", *root);
    enter("/", *root);
    walk_.run([this](Frame& frame) {
      if (frame.next == frame.entries.size()) return false;
      const DirEntry entry = frame.entries[frame.next++];
      const std::string dir_path = frame.path;  // the frame may move when a child is entered
      visit(dir_path, entry);
      return true;
    });
  }

 private:
  struct Frame {
    std::string path;
    std::vector<DirEntry> entries;
    size_t next = 0;
  };

  // Lists directory `dir`, found at `path`, and puts it on the walk's path.
  void enter(const std::string& path, const InodeRecord& dir) {
    auto entries = tree_.reader_.entries(dir);
    if (!entries) {
      tree_.damage_.push_back({path, entries.error()});
      tree_.unlisted_.insert(path);
      return;
    }
    walk_.push(dir.id, Frame{path, std::move(*entries), 0});
  }

  void visit(const std::string& dir_path, const DirEntry& entry) {
    if (entry.fault) {
      // A damaged entry may hide any name of this directory.
      tree_.unlisted_.insert(dir_path);
      ImageFault fault = *entry.fault;
      fault.message = entry_fault_text(dir_path, entry);
      tree_.damage_.push_back({dir_path, std::move(fault)});
      return;
    }
    if (entry.index < 2) return;  // "." and ".."
    std::string path = child_path(dir_path, entry.name);
    auto record = known(entry.id) ? std::optional(tree_.inodes_.at(entry.id).record)
                                  : load(path, entry.id);
    if (!record) {
      // The name is there even though its inode cannot be read, and what
      // may lie below it is unknown.
      tree_.unlisted_.insert(path);
      tree_.entries_.push_back({std::move(path), entry.id});
      return;
    }
    add(path, *record);
    if (record->disk.file_type != DiskFileType::Dir) return;
    switch (walk_.meet(record->id)) {
      case Met::First: enter(path, *record); return;
      case Met::OnPath: met_again(path, record->id, FaultCode::DirectoryCycle); return;
      case Met::Before: met_again(path, record->id, FaultCode::DirectoryNamedTwice); return;
    }
  }

  void met_again(const std::string& path, uint64_t dir, FaultCode code) {
    tree_.damage_.push_back(
        {path, ImageFault{met_again_text(path, dir, "compared"), dir, std::nullopt, code, path}});
  }

  bool known(uint64_t id) const { return tree_.inodes_.contains(id); }

  // The record of inode `id`, first met at `path`.
  std::optional<InodeRecord> load(const std::string& path, uint64_t id) {
    auto record = tree_.reader_.inode(id);
    if (!record) {
      tree_.damage_.push_back({path, record.error()});
      return std::nullopt;
    }
    return *record;
  }

  // Records the name `path` of `record`, and the inode with its block map
  // when it is met for the first time.
  void add(const std::string& path, const InodeRecord& record) {
    tree_.entries_.push_back({path, record.id});
    if (known(record.id)) return;
    TreeInode inode{record, std::nullopt, {}};
    if (auto map = tree_.reader_.block_map(record)) {
      inode.map = std::move(*map);
    } else {
      tree_.damage_.push_back({path, map.error()});
    }
    tree_.inodes_.emplace(record.id, std::move(inode));
  }

  ImageTree& tree_;
  ostrel_fs_sfs::format::TreeWalk<Frame> walk_;
};

ImageTree ImageTree::read(const ostrel_fs_sfs::ImageReader& reader) {
  ImageTree tree(reader);
  Walk(tree).run();
  std::sort(tree.entries_.begin(), tree.entries_.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  for (size_t k = 0; k < tree.entries_.size(); ++k) {
    const TreeEntry& entry = tree.entries_[k];
    tree.paths_by_inode_[entry.inode].push_back(k);
    const auto inode = tree.inodes_.find(entry.inode);
    if (inode != tree.inodes_.end() && inode->second.first_path.empty()) {
      inode->second.first_path = entry.path;
    }
  }
  return tree;
}

const TreeEntry* ImageTree::find(std::string_view path) const {
  const auto at = std::lower_bound(
      entries_.begin(), entries_.end(), path,
      [](const TreeEntry& entry, std::string_view wanted) { return entry.path < wanted; });
  return at != entries_.end() && at->path == path ? &*at : nullptr;
}

const TreeInode* ImageTree::inode(uint64_t id) const {
  const auto at = inodes_.find(id);
  return at == inodes_.end() ? nullptr : &at->second;
}

bool ImageTree::unlisted(const std::string& path) const { return unlisted_.contains(path); }

const std::vector<size_t>& ImageTree::paths_of(uint64_t id) const {
  const auto at = paths_by_inode_.find(id);
  return at == paths_by_inode_.end() ? NO_PATHS : at->second;
}

std::string_view parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? "/" : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tamblet::diff
