#include "src/map/image_tree.hpp"

#include "ostrel-fs-sfs/src/format/tree_walk.hpp"

namespace tamblet::map {

namespace {

using ostrel_fs_sfs::ImageReader;
using ostrel_fs_sfs::structs::DiskFileType;

// A directory on the walk's path: its entries and the next one to list.
struct Frame {
  std::vector<ostrel_fs_sfs::DirEntry> entries;
  size_t next = 0;
  int64_t node = 0;
};

// Pushes directory `dir` (node `node`) with its entries; one whose entries
// cannot be read is listed without them.
void push(ostrel_fs_sfs::format::TreeWalk<Frame>& walk, const ImageReader& reader,
          const ostrel_fs_sfs::InodeRecord& dir, int64_t node) {
  auto entries = reader.entries(dir);
  walk.push(dir.id, Frame{entries ? std::move(*entries) : std::vector<ostrel_fs_sfs::DirEntry>{},
                          0, node});
}

}  // namespace

std::vector<TreeNode> walk_tree(const ImageReader& reader) {
  const auto root = reader.root();
  if (!root || root->disk.file_type != DiskFileType::Dir) return {};
  std::vector<TreeNode> nodes{{-1, static_cast<uint32_t>(root->id), "/"}};
  ostrel_fs_sfs::format::TreeWalk<Frame> walk;
  walk.meet(root->id);
  push(walk, reader, *root, 0);
  walk.run([&](Frame& frame) {
    while (frame.next < frame.entries.size()) {
      const auto entry = frame.entries[frame.next++];
      if (entry.fault || entry.index < 2) continue;
      const auto inode = reader.inode(entry.id);
      if (!inode) continue;
      const int64_t parent = frame.node;
      nodes.push_back({parent, entry.id, entry.name});
      if (inode->disk.file_type == DiskFileType::Dir &&
          walk.meet(inode->id) == ostrel_fs_sfs::format::Met::First) {
        push(walk, reader, *inode, static_cast<int64_t>(nodes.size() - 1));
        return true;  // `frame` is no longer valid: the walk goes on in the child
      }
    }
    return false;
  });
  return nodes;
}

}  // namespace tamblet::map
