#include "src/pack/pack_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs/src/util/utf8.hpp"
#include "src/pack/host_walk.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::structs::DIR_ENTRY_SIZE;
using ostrel_fs_sfs::structs::MAX_FILE_SIZE;

// The longest name a directory entry holds.
constexpr size_t MAX_NAME_LENGTH = 255;
// The most names one inode can have, as many as its link count can count.
constexpr uint64_t MAX_LINKS =
    std::numeric_limits<decltype(ostrel_fs_sfs::structs::DiskInode::nlinks)>::max();
// The most entries besides "." and ".." a directory's content can hold.
constexpr uint64_t MAX_DIR_ENTRIES = MAX_FILE_SIZE / DIR_ENTRY_SIZE - 2;

HostError refusal(const std::string& path, std::string_view why) {
  return {fmt::format("cannot pack {}: {}", path, why)};
}

// What a skipped entry is, for its warning.
std::string_view special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a file, directory or symbolic link";
}

}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

namespace {

struct ScanState {
  const ScanWarning& warn;
  Tree& tree;
  // The folders from the source down to the one being scanned, so that a
  // folder mounted inside itself cannot lead the walk round forever.
  std::set<HostFileId, HostFileIdLess> ancestors;
  // Host inodes with more than one name, once their first name is seen.
  std::set<HostFileId, HostFileIdLess> seen;
};

// The names in the open directory `dir_fd`, in bytewise order.
HostResult<std::vector<std::string>> sorted_names(int dir_fd, const HostDirPath& at) {
  // The listing gets a descriptor of its own; `dir_fd` stays open.
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return std::unexpected(host_error("cannot list directory", at.path(), errno));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(list_fd), ::closedir);
  if (!dir) {
    const int error = errno;
    ::close(list_fd);
    return std::unexpected(host_error("cannot list directory", at.path(), error));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  if (errno != 0) return std::unexpected(host_error("cannot list directory", at.path(), errno));
  // std::string compares its characters as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

HostResult<std::string> read_link_target(int dir_fd, const std::string& name,
                                         const HostDirPath& at, uint64_t length_hint) {
  std::string target(static_cast<size_t>(length_hint) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(host_error("cannot read link", at.path_of(name), errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// What scanning one entry asks of the walk.
enum class Next : uint8_t { Sibling, Descend };

// Records entry `name` of the open directory of `at` into `dir`, or skips it
// with a warning. A subdirectory is recorded and left for the walk to enter.
HostResult<Next> scan_entry(const HostDirPath& at, const std::string& name, TreeEntry& dir,
                            ScanState& state) {
  struct stat status{};
  if (::fstatat(at.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(host_error("cannot read", at.path_of(name), errno));
  }
  const mode_t mode = status.st_mode;
  if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode)) {
    state.tree.counts.skipped += 1;
    state.warn(fmt::format("warning: skipping {}: {}", at.path_of(name), special_kind(mode)));
    return Next::Sibling;
  }
  if (name.size() > MAX_NAME_LENGTH) {
    return std::unexpected(refusal(at.path_of(name), "name longer than 255 bytes"));
  }
  if (!ostrel_fs::util::is_valid_utf8(name)) {
    return std::unexpected(refusal(at.path_of(name), "name is not valid UTF-8"));
  }
  if (dir.children.size() == MAX_DIR_ENTRIES) {
    return std::unexpected(refusal(at.path(), "too many entries for one directory"));
  }
  TreeEntry& entry = dir.children.emplace_back();
  entry.name = name;
  entry.id = file_id_of(status);
  entry.mtime = mtime_of(status);
  TreeCounts& counts = state.tree.counts;
  if (!S_ISDIR(mode) && status.st_nlink > 1 && !state.seen.insert(entry.id).second) {
    uint64_t& extra = state.tree.extra_names[entry.id];
    if (extra + 1 >= MAX_LINKS) {
      return std::unexpected(refusal(
          at.path_of(name),
          fmt::format("a file named more than {} times (the most links an inode holds)",
                      MAX_LINKS)));
    }
    entry.kind = TreeEntryKind::HardLink;
    counts.hard_links += 1;
    extra += 1;
    return Next::Sibling;
  }
  if (S_ISDIR(mode)) {
    if (state.ancestors.contains(entry.id)) {
      return std::unexpected(refusal(at.path_of(name), "directory loop"));
    }
    entry.kind = TreeEntryKind::Dir;
    counts.directories += 1;
    return Next::Descend;
  }
  if (S_ISLNK(mode)) {
    auto target = read_link_target(at.fd(), name, at, static_cast<uint64_t>(status.st_size));
    if (!target) return std::unexpected(target.error());
    entry.kind = TreeEntryKind::SymLink;
    entry.size = target->size();
    entry.target = std::move(*target);
    counts.symlinks += 1;
  } else {
    entry.size = static_cast<uint64_t>(status.st_size);
    if (entry.size > MAX_FILE_SIZE) {
      return std::unexpected(refusal(at.path_of(name), "a file of 4 GiB or more"));
    }
    counts.files += 1;
  }
  state.tree.content_bytes += entry.size;
  return Next::Sibling;
}

// A folder on the scan's path: its entry and the names still to scan in it.
struct ScanFrame {
  TreeEntry* dir;
  std::vector<std::string> names;
  size_t next = 0;
};

// Scans the tree below the open source folder of `at` into `tree.root`, depth
// first without recursion: one frame per folder on the path.
HostResult<void> scan_walk(HostDirPath& at, ScanState& state) {
  std::vector<ScanFrame> path;
  auto names = sorted_names(at.fd(), at);
  if (!names) return std::unexpected(names.error());
  // Each folder's entries are made in place, without the copies and the
  // spare room of a growing list.
  state.tree.root.children.reserve(names->size());
  path.push_back({&state.tree.root, std::move(*names)});
  while (!path.empty()) {
    ScanFrame& top = path.back();
    if (top.next == top.names.size()) {
      state.ancestors.erase(top.dir->id);
      path.pop_back();
      if (path.empty()) break;
      if (auto up = at.leave(); !up) return up;
      continue;
    }
    const std::string& name = top.names[top.next++];
    const auto next = scan_entry(at, name, *top.dir, state);
    if (!next) return std::unexpected(next.error());
    if (*next == Next::Sibling) continue;
    TreeEntry& sub = top.dir->children.back();
    if (auto down = at.enter(name, sub.id); !down) return down;
    state.ancestors.insert(sub.id);
    auto sub_names = sorted_names(at.fd(), at);
    if (!sub_names) return std::unexpected(sub_names.error());
    sub.children.reserve(sub_names->size());
    path.push_back({&sub, std::move(*sub_names)});
  }
  return {};
}

// Marks every inode that a later entry names again.
void mark_linked(Tree& tree) {
  std::vector<TreeEntry*> dirs = {&tree.root};
  while (!dirs.empty()) {
    TreeEntry* dir = dirs.back();
    dirs.pop_back();
    for (TreeEntry& entry : dir->children) {
      if (entry.kind == TreeEntryKind::Dir) dirs.push_back(&entry);
      if (entry.kind == TreeEntryKind::File || entry.kind == TreeEntryKind::SymLink) {
        entry.linked = tree.extra_names.contains(entry.id);
      }
    }
  }
}

}  // namespace

HostFileId file_id_of(const struct stat& status) noexcept {
  return HostFileId{status.st_dev, status.st_ino};
}

ostrel_fs::vfs::Timestamp mtime_of(const struct stat& status) noexcept {
  return {static_cast<int64_t>(status.st_mtim.tv_sec),
          static_cast<int32_t>(status.st_mtim.tv_nsec)};
}

HostResult<Tree> scan_tree(const std::string& source, const ScanWarning& warn) {
  struct stat status{};
  auto at = HostDirPath::open(source, status);
  if (!at) return std::unexpected(at.error());
  Tree tree;
  tree.root.kind = TreeEntryKind::Dir;
  tree.root.id = file_id_of(status);
  tree.root.mtime = mtime_of(status);
  ScanState state{warn, tree, {tree.root.id}, {}};
  if (auto scanned = scan_walk(*at, state); !scanned) return std::unexpected(scanned.error());
  mark_linked(tree);
  return tree;
}

Tree::~Tree() {
  // Entries hold their children, so destroying the root as it is would go
  // down the tree one call per level. Each list of children is taken out of
  // its entry before the entry goes, so no entry destroyed holds any.
  std::vector<std::vector<TreeEntry>> lists;
  lists.push_back(std::move(root.children));
  while (!lists.empty()) {
    std::vector<TreeEntry> list = std::move(lists.back());
    lists.pop_back();
    for (TreeEntry& entry : list) {
      if (!entry.children.empty()) lists.push_back(std::move(entry.children));
    }
  }
}

}  // namespace tamblet
