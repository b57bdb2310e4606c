#include "src/diff/image_tree.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "src/inspect/image_open.hpp"

namespace tamblet::diff {

namespace {

using ostrel_fs_sfs::DirEntry;
using ostrel_fs_sfs::ImageFault;
using ostrel_fs_sfs::InodeRecord;
using ostrel_fs_sfs::structs::DiskFileType;

const std::vector<size_t> NO_PATHS;

}  // namespace

// The walk itself: a stack of directories still to list, the directories met
// so far, and the tree it fills.
class ImageTree::Walk {
 public:
  explicit Walk(ImageTree& tree) : tree_(tree) {}

  void run() {
    auto root = tree_.reader_.root();
    if (!root) {
      tree_.damage_.push_back({"/", root.error()});
      return;
    }
    met_dirs_.insert(root->id);
    add("/", *root);
    pending_.push_back({"/", std::move(*root)});
    while (!pending_.empty()) {
      auto [path, dir] = std::move(pending_.back());
      pending_.pop_back();
      list(path, dir);
    }
  }

 private:
  struct Pending {
    std::string path;
    InodeRecord dir;
  };

  void list(const std::string& path, const InodeRecord& dir) {
    auto entries = tree_.reader_.entries(dir);
    if (!entries) {
      tree_.damage_.push_back({path, entries.error()});
      tree_.unlisted_.insert(path);
      return;
    }
    for (const DirEntry& entry : *entries) {
      // A damaged entry may hide any name of this directory.
      if (entry.fault) tree_.unlisted_.insert(path);
      visit(path, entry);
    }
  }

  void visit(const std::string& dir_path, const DirEntry& entry) {
    if (entry.fault) {
      tree_.damage_.push_back({dir_path, ImageFault{entry_fault_text(dir_path, entry), {}, {}}});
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
    if (!met_dirs_.insert(record->id).second) {
      tree_.damage_.push_back(
          {path, ImageFault{met_again_text(path, record->id, "compared"), record->id, {}}});
      return;
    }
    pending_.push_back({std::move(path), std::move(*record)});
  }

  bool known(uint64_t id) const { return tree_.inodes_.contains(id); }

  // The record of inode `id`, first met at `path`, with its block map.
  std::optional<InodeRecord> load(const std::string& path, uint64_t id) {
    auto record = tree_.reader_.inode(id);
    if (!record) {
      tree_.damage_.push_back({path, record.error()});
      return std::nullopt;
    }
    return *record;
  }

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
  std::vector<Pending> pending_;
  std::unordered_set<uint64_t> met_dirs_;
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
