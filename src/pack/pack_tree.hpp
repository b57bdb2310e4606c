#pragma once
// The host tree `pack` packs, as scanned before anything is written.
//
// The scan walks the source folder depth first and records, per directory,
// its entries in bytewise name order: regular files (their length), symbolic
// links (their target text, never followed), subdirectories (scanned in
// turn) and second names of a host inode seen before (hard links). FIFOs,
// sockets and device nodes are never opened: each is reported once through
// the warning callback and left out. Everything a packed image could refuse
// is checked here, so that a tree that scans is known to fit its volume:
// names (at most 255 bytes, valid UTF-8), file lengths (below 4 GiB),
// directory sizes and the names of one file (at most 65535, as many links as
// an inode counts).

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ostrel-fs/src/vfs.hpp"
#include "src/host/host_file.hpp"

namespace tamblet {

// CharDevice entries come from a device table (src/pack/device_table.hpp),
// never from a scan.
enum class TreeEntryKind : uint8_t { File, Dir, SymLink, HardLink, CharDevice };

// The fields are ordered so that none leaves padding behind it: a tree of
// 100,000 entries holds this record 100,000 times.
struct TreeEntry {
  std::string name;
  // SymLink: the target text.
  std::string target;
  // Dir: the entries, in bytewise name order.
  std::vector<TreeEntry> children;
  // The host inode. For a HardLink, the inode an earlier entry packs.
  HostFileId id;
  ostrel_fs::vfs::Timestamp mtime;
  // File: its length; SymLink: the target's length; otherwise 0.
  uint64_t size = 0;
  // CharDevice: the id of the device it stands for.
  uint64_t device = 0;
  TreeEntryKind kind = TreeEntryKind::File;
  // File or SymLink named again by a later HardLink entry.
  bool linked = false;
};

struct TreeCounts {
  // Inodes the tree packs (the root directory is not counted).
  uint64_t files = 0;
  uint64_t directories = 0;
  uint64_t symlinks = 0;
  // Names beyond the first of a host inode.
  uint64_t hard_links = 0;
  uint64_t skipped = 0;
  uint64_t devices = 0;
};

// Compares host file identities, for maps keyed by them.
struct HostFileIdLess {
  bool operator()(const HostFileId& a, const HostFileId& b) const noexcept {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  }
};

struct Tree {
  Tree() = default;
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;
  // Without a call per level of the tree.
  ~Tree();

  // Kind Dir; its name is empty.
  TreeEntry root;
  TreeCounts counts;
  // Bytes of file and symlink content, for progress displays.
  uint64_t content_bytes = 0;
  // How many HardLink entries name each linked inode.
  std::map<HostFileId, uint64_t, HostFileIdLess> extra_names;
};

// Receives one line (without a newline) per skipped entry.
using ScanWarning = std::function<void(const std::string&)>;

// Scans the folder `source` (a symbolic link to a folder is followed there,
// and only there). Errors name the host path.
HostResult<Tree> scan_tree(const std::string& source, const ScanWarning& warn);

// `dir` + "/" + `name`, without doubling a slash `dir` ends with.
std::string join_path(const std::string& dir, const std::string& name);

// The identity and modification time of a host inode.
HostFileId file_id_of(const struct stat& status) noexcept;
ostrel_fs::vfs::Timestamp mtime_of(const struct stat& status) noexcept;

}  // namespace tamblet
