/*
 * Keeps one Node per inode number, so requests for the same inode share one change mutex. Lookups
 * raise a count, and the forget that uses it up hands the node back. The root sits outside the
 * map, found without the lock and never counted.
 */
#include "ostrel-fs-fuse/src/node_table.hpp"

#include <fuse_lowlevel.h>

#include <utility>

namespace ostrel_fs_fuse {

using ostrel_fs::vfs::INode;
using ostrel_fs::vfs::INodeId;

NodeTable::NodeTable(std::shared_ptr<INode> root, INodeId root_id)
    : root_id_(root_id), root_(std::make_shared<Node>(std::move(root), FUSE_ROOT_ID)) {}

Ino NodeTable::ino_of(INodeId id) const noexcept {
  if (id == root_id_) return FUSE_ROOT_ID;
  // With root 2, inode 2 becomes 1 and inode 1 becomes 2, so numbers stay unique.
  if (id == FUSE_ROOT_ID) return root_id_;
  return id;
}

INodeId NodeTable::id_of(Ino ino) const noexcept {
  // The swap is its own inverse.
  return ino_of(ino);
}

std::shared_ptr<Node> NodeTable::find(Ino ino) {
  if (ino == FUSE_ROOT_ID) return root_;
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(ino);
  return found == entries_.end() ? nullptr : found->second.node;
}

Ino NodeTable::remember(const std::shared_ptr<INode>& inode, INodeId id) {
  const Ino ino = ino_of(id);
  if (ino == FUSE_ROOT_ID) return ino;
  std::lock_guard lock(mutex_);
  auto& entry = entries_[ino];
  if (!entry.node) entry.node = std::make_shared<Node>(inode, ino);
  entry.lookups += 1;
  return ino;
}

std::shared_ptr<Node> NodeTable::forget(Ino ino, uint64_t count) {
  if (ino == FUSE_ROOT_ID) return nullptr;
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(ino);
  if (found == entries_.end()) return nullptr;
  // Of 3 lookups, forgetting 2 leaves 1; forgetting 3 or more drops the entry, so the count never
  // wraps.
  if (found->second.lookups > count) {
    found->second.lookups -= count;
    return nullptr;
  }
  auto node = std::move(found->second.node);
  entries_.erase(found);
  return node;
}

std::unordered_map<Ino, std::shared_ptr<Node>> NodeTable::take_all() {
  std::unordered_map<Ino, std::shared_ptr<Node>> taken;
  std::lock_guard lock(mutex_);
  // Counts are ignored; a later forget finds no entry and returns nullptr.
  for (auto& [ino, entry] : entries_) taken.emplace(ino, std::move(entry.node));
  entries_.clear();
  return taken;
}

}  // namespace ostrel_fs_fuse
