#pragma once
// One image as `diff` compares it: every path reached from the root with the
// inode it names, and each inode's record and block map, gathered by one walk
// of the directory tree through the validating reader. Damage met on the way
// is kept (path and fault) and the walk goes on where it can: a damaged entry
// is left out, a name whose inode cannot be read is kept without it, a block map that
// cannot be read leaves the inode without one, a directory met a second time
// is not entered again, so the walk ends on every image.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrel-fs-sfs/src/image_reader.hpp"

namespace tamblet::diff {

// A name reached from the root: its path ("/" for the root) and its inode.
struct TreeEntry {
  std::string path;
  uint64_t inode = 0;
};

// What the walk learnt of one inode.
struct TreeInode {
  ostrel_fs_sfs::InodeRecord record;
  // Nothing when the block map is damaged (the fault is among the damage).
  std::optional<ostrel_fs_sfs::BlockMap> map;
  // The first of its paths in path order, which names it as a block owner.
  std::string first_path;
};

// Damage met in one image: where, and what the reader said.
struct Damage {
  std::string path;
  ostrel_fs_sfs::ImageFault fault;
};

class ImageTree {
 public:
  // Walks the whole tree of `reader`'s image.
  static ImageTree read(const ostrel_fs_sfs::ImageReader& reader);

  const ostrel_fs_sfs::ImageReader& reader() const noexcept { return reader_; }
  // Every path reached, sorted bytewise; an inode with several names appears
  // once per name. The inode of an entry may be unreadable (inode() is null).
  const std::vector<TreeEntry>& entries() const noexcept { return entries_; }
  // The entry at `path`, or nothing.
  const TreeEntry* find(std::string_view path) const;
  // The inode `id` as read, or nothing when no path reaches it or its record
  // could not be read.
  const TreeInode* inode(uint64_t id) const;
  // The positions in entries() of every path that names `id`, in path order.
  const std::vector<size_t>& paths_of(uint64_t id) const;
  const std::unordered_map<uint64_t, TreeInode>& inodes() const noexcept { return inodes_; }
  const std::vector<Damage>& damage() const noexcept { return damage_; }
  // Whether `path` is a directory whose entries could not all be read, or a
  // name whose inode could not be read, so that what lies below it is unknown.
  bool unlisted(const std::string& path) const;

 private:
  explicit ImageTree(const ostrel_fs_sfs::ImageReader& reader) : reader_(reader) {}
  class Walk;

  ostrel_fs_sfs::ImageReader reader_;
  std::vector<TreeEntry> entries_;
  std::unordered_map<uint64_t, TreeInode> inodes_;
  std::unordered_map<uint64_t, std::vector<size_t>> paths_by_inode_;
  std::vector<Damage> damage_;
  std::unordered_set<std::string> unlisted_;
};

// The path of `path`'s parent ("/" for a child of the root and for the root).
std::string_view parent_of(std::string_view path);
// The last component of `path` ("" for the root).
std::string_view name_of(std::string_view path);

}  // namespace tamblet::diff
