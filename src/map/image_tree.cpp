#include "src/map/image_tree.hpp"

#include <unordered_set>

namespace tamblet::map {

namespace {

using ostrel_fs_sfs::ImageReader;
using ostrel_fs_sfs::InodeRecord;

// A directory whose entries are still to be listed, with its node.
struct Pending {
  InodeRecord dir;
  int64_t node;
};

}  // namespace

std::vector<TreeNode> walk_tree(const ImageReader& reader) {
  const auto root = reader.root();
  if (!root || root->disk.file_type != ostrel_fs_sfs::structs::DiskFileType::Dir) return {};
  std::vector<TreeNode> nodes{{-1, static_cast<uint32_t>(root->id), "/"}};
  std::unordered_set<uint64_t> entered{root->id};
  // A stack gives depth-first order; children are pushed in reverse so that
  // each directory is listed in entry order.
  std::vector<Pending> stack{{*root, 0}};
  while (!stack.empty()) {
    const Pending top = std::move(stack.back());
    stack.pop_back();
    const auto entries = reader.entries(top.dir);
    if (!entries) continue;
    std::vector<Pending> below;
    for (const auto& entry : *entries) {
      if (entry.fault || entry.index < 2) continue;
      const auto inode = reader.inode(entry.id);
      if (!inode) continue;
      nodes.push_back({top.node, entry.id, entry.name});
      if (inode->disk.file_type == ostrel_fs_sfs::structs::DiskFileType::Dir &&
          entered.insert(inode->id).second) {
        below.push_back({*inode, static_cast<int64_t>(nodes.size() - 1)});
      }
    }
    stack.insert(stack.end(), std::make_move_iterator(below.rbegin()),
                 std::make_move_iterator(below.rend()));
  }
  return nodes;
}

std::string node_path(const std::vector<TreeNode>& nodes, size_t index) {
  if (index == 0) return "/";
  std::vector<const std::string*> names;
  for (int64_t i = static_cast<int64_t>(index); i > 0; i = nodes[static_cast<size_t>(i)].parent) {
    names.push_back(&nodes[static_cast<size_t>(i)].name);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + **it;
  return path;
}

}  // namespace tamblet::map
