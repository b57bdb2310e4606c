#include "src/diff/tree_diff.hpp"

#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "src/diff/inode_compare.hpp"
#include "src/view/image_open.hpp"

namespace tamblet::diff {

namespace {

using ostrel_fs_sfs::structs::DiskFileType;

// Whether `path` lies below a directory of `tree` whose entries could not be
// read, so that its absence there says nothing.
bool below_unlisted(const ImageTree& tree, std::string_view path) {
  while (path != "/") {
    path = parent_of(path);
    if (tree.unlisted(std::string(path))) return true;
  }
  return false;
}

// Pairs the paths of two trees and compares what each pair names.
class TreeDiff {
 public:
  TreeDiff(const Sides& sides, TreeDiffOptions options, std::vector<SideDamage>& damage)
      : sides_(sides),
        options_(options),
        damage_(damage),
        claimed_(sides.two.entries().size(), false) {}

  TreeChanges run() {
    for (const TreeEntry& entry : sides_.one.entries()) place(entry);
    const auto& two = sides_.two.entries();
    for (size_t k = 0; k < two.size(); ++k) {
      if (!claimed_[k] && !below_unlisted(sides_.one, two[k].path)) {
        out_.only_in_2.push_back(only_in(sides_.two, two[k]));
      }
    }
    return std::move(out_);
  }

 private:
  void place(const TreeEntry& entry) {
    if (const auto k = index_in_two(counterpart(entry.path)); k && !claimed_[*k]) {
      pair(entry, *k);
    } else if (const auto moved = move_target(entry)) {
      out_.moved.push_back({entry.path, sides_.two.entries()[*moved].path, entry.inode});
      pair(entry, *moved);
    } else if (!below_unlisted(sides_.two, counterpart(entry.path))) {
      out_.only_in_1.push_back(only_in(sides_.one, entry));
    }
  }

  // Where `path` of image 1 is looked for in image 2: the same path, or the
  // same name below the new path of its moved parent.
  std::string counterpart(const std::string& path) const {
    const auto moved = renamed_.find(std::string(parent_of(path)));
    if (moved == renamed_.end()) return path;
    return child_path(moved->second, std::string(name_of(path)));
  }

  std::optional<size_t> index_in_two(const std::string& path) const {
    const TreeEntry* found = sides_.two.find(path);
    if (!found) return std::nullopt;
    return static_cast<size_t>(found - sides_.two.entries().data());
  }

  // An unpaired path of image 2 that only image 2 has and that names the
  // inode of `entry` with the same type, or nothing.
  std::optional<size_t> move_target(const TreeEntry& entry) const {
    const TreeInode* inode = sides_.one.inode(entry.inode);
    if (!inode) return std::nullopt;
    for (const size_t k : sides_.two.paths_of(entry.inode)) {
      const TreeEntry& there = sides_.two.entries()[k];
      const TreeInode* other = sides_.two.inode(there.inode);
      if (!claimed_[k] && !sides_.one.find(there.path) && other &&
          other->record.disk.file_type == inode->record.disk.file_type) {
        return k;
      }
    }
    return std::nullopt;
  }

  void pair(const TreeEntry& entry, size_t k) {
    claimed_[k] = true;
    const TreeEntry& there = sides_.two.entries()[k];
    const TreeInode* a = sides_.one.inode(entry.inode);
    const TreeInode* b = sides_.two.inode(there.inode);
    if (!a || !b) return;  // the record could not be read: reported as damage
    if (there.path != entry.path && a->record.disk.file_type == DiskFileType::Dir) {
      renamed_[entry.path] = there.path;
    }
    const Comparison& comparison = compared(*a, *b, entry.path);
    if (!comparison.differs()) return;
    out_.changed.push_back({entry.path, there.path, entry.inode, there.inode, comparison.fields,
                            comparison.content, comparison.ranges});
  }

  // The comparison of two inodes, made once however many paths pair them.
  const Comparison& compared(const TreeInode& a, const TreeInode& b, const std::string& path) {
    const auto key = std::pair(a.record.id, b.record.id);
    auto found = comparisons_.find(key);
    if (found == comparisons_.end()) {
      found = comparisons_.emplace(key, compare_inodes(sides_, a, b, options_.ranges, path, damage_))
                  .first;
    }
    return found->second;
  }

  static OnlyIn only_in(const ImageTree& tree, const TreeEntry& entry) {
    const TreeInode* inode = tree.inode(entry.inode);
    return {entry.path, entry.inode,
            inode ? std::string(ostrel_fs_sfs::type_name(inode->record.disk.file_type)) : ""};
  }

  const Sides& sides_;
  const TreeDiffOptions options_;
  std::vector<SideDamage>& damage_;
  std::vector<bool> claimed_;
  std::unordered_map<std::string, std::string> renamed_;
  std::map<std::pair<uint64_t, uint64_t>, Comparison> comparisons_;
  TreeChanges out_;
};

}  // namespace

TreeChanges diff_trees(const ImageTree& one, const ImageTree& two, const ContentComparer& content,
                       TreeDiffOptions options, std::vector<SideDamage>& damage) {
  const Sides sides{one, two, content};
  return TreeDiff(sides, options, damage).run();
}

}  // namespace tamblet::diff
