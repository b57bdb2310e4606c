#pragma once
// The inodes the kernel knows, by FUSE inode number.
//
// FUSE inode numbers are the volume's own inode numbers, except that the root
// directory is always number 1 for the kernel: the root's number and 1 trade
// places (for SFS, whose root is inode 1, nothing changes). The kernel counts
// how often it was handed each number (its lookups) and gives them back with
// `forget`; while the count is above 0 the table holds a shared reference to
// the inode, so an unlinked file that is still open stays alive, and its
// number cannot be reused for another inode until the kernel forgot it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ostrel-fs/src/vfs.hpp"

namespace ostrel_fs_fuse {

using Ino = uint64_t;

// One inode the kernel knows.
struct Node {
  Node(std::shared_ptr<ostrel_fs::vfs::INode> inode, Ino ino) : inode(std::move(inode)), ino(ino) {}
  const std::shared_ptr<ostrel_fs::vfs::INode> inode;
  const Ino ino;
  // Held across each change of the content or the times: `write_at` and
  // `resize` of one inode from several threads must not overlap, and times
  // are read, changed and stored back.
  std::mutex change;
};

class NodeTable {
 public:
  // The root is always known (it is never forgotten).
  NodeTable(std::shared_ptr<ostrel_fs::vfs::INode> root, ostrel_fs::vfs::INodeId root_id);

  // The FUSE number of the volume's inode `id`, and back.
  Ino ino_of(ostrel_fs::vfs::INodeId id) const noexcept;
  ostrel_fs::vfs::INodeId id_of(Ino ino) const noexcept;

  // The node of `ino`, or nullptr when the kernel holds no lookup of it.
  std::shared_ptr<Node> find(Ino ino);
  // Counts one more lookup of `inode` (whose number is `id`) and returns its
  // FUSE number. The first lookup enters it.
  Ino remember(const std::shared_ptr<ostrel_fs::vfs::INode>& inode, ostrel_fs::vfs::INodeId id);
  // Drops `count` lookups of `ino`. The node of a number with none left is
  // taken out and returned, so that the caller releases the inode outside the
  // table's lock (its end may write to the device).
  std::shared_ptr<Node> forget(Ino ino, uint64_t count);
  // Takes every node but the root out.
  std::unordered_map<Ino, std::shared_ptr<Node>> take_all();

 private:
  struct Entry {
    std::shared_ptr<Node> node;
    uint64_t lookups = 0;
  };
  const ostrel_fs::vfs::INodeId root_id_;
  const std::shared_ptr<Node> root_;
  std::mutex mutex_;
  std::unordered_map<Ino, Entry> entries_;
};

}  // namespace ostrel_fs_fuse
