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
  // The directories from the root down to the one being scanned, so that a
  // folder mounted inside itself cannot lead the walk round forever.
  std::set<HostFileId, HostFileIdLess> ancestors;
  // Host inodes with more than one name, once their first name is seen.
  std::set<HostFileId, HostFileIdLess> seen;
};

// The names of the open directory `dir`, in bytewise order.
HostResult<std::vector<std::string>> sorted_names(DIR* dir, const std::string& path) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  if (errno != 0) return std::unexpected(host_error("cannot list directory", path, errno));
  // std::string compares its characters as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

HostResult<std::string> read_link_target(int dir_fd, const std::string& name,
                                         const std::string& path, uint64_t length_hint) {
  std::string target(static_cast<size_t>(length_hint) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(host_error("cannot read link", path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

HostResult<void> scan_dir(int dir_fd, const std::string& path, TreeEntry& dir, ScanState& state);

// Opens and scans subdirectory `entry` of `dir_fd`.
HostResult<void> scan_subdir(int dir_fd, const std::string& path, TreeEntry& entry,
                             ScanState& state) {
  if (state.ancestors.contains(entry.id)) return std::unexpected(refusal(path, "directory loop"));
  const int fd =
      ::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(host_error("cannot open directory", path, errno));
  state.ancestors.insert(entry.id);
  auto scanned = scan_dir(fd, path, entry, state);
  state.ancestors.erase(entry.id);
  return scanned;
}

// Records entry `name` of `dir_fd` into `dir`, or skips it with a warning.
HostResult<void> scan_entry(int dir_fd, const std::string& dir_path, const std::string& name,
                            TreeEntry& dir, ScanState& state) {
  const std::string path = join_path(dir_path, name);
  struct stat status{};
  if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(host_error("cannot read", path, errno));
  }
  const mode_t mode = status.st_mode;
  if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode)) {
    state.tree.counts.skipped += 1;
    state.warn(fmt::format("warning: skipping {}: {}", path, special_kind(mode)));
    return {};
  }
  if (name.size() > MAX_NAME_LENGTH) {
    return std::unexpected(refusal(path, "name longer than 255 bytes"));
  }
  if (!ostrel_fs::util::is_valid_utf8(name)) {
    return std::unexpected(refusal(path, "name is not valid UTF-8"));
  }
  if (dir.children.size() == MAX_DIR_ENTRIES) {
    return std::unexpected(refusal(dir_path, "too many entries for one directory"));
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
          path, fmt::format("a file named more than {} times (the most links an inode holds)",
                            MAX_LINKS)));
    }
    entry.kind = TreeEntryKind::HardLink;
    counts.hard_links += 1;
    extra += 1;
    return {};
  }
  if (S_ISDIR(mode)) {
    entry.kind = TreeEntryKind::Dir;
    counts.directories += 1;
    return scan_subdir(dir_fd, path, entry, state);
  }
  if (S_ISLNK(mode)) {
    auto target = read_link_target(dir_fd, name, path, static_cast<uint64_t>(status.st_size));
    if (!target) return std::unexpected(target.error());
    entry.kind = TreeEntryKind::SymLink;
    entry.size = target->size();
    entry.target = std::move(*target);
    counts.symlinks += 1;
  } else {
    entry.size = static_cast<uint64_t>(status.st_size);
    if (entry.size > MAX_FILE_SIZE) return std::unexpected(refusal(path, "a file of 4 GiB or more"));
    counts.files += 1;
  }
  state.tree.content_bytes += entry.size;
  return {};
}

// Scans the directory open as `fd` (taken over and closed) into `dir`.
HostResult<void> scan_dir(int fd, const std::string& path, TreeEntry& dir, ScanState& state) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::fdopendir(fd), ::closedir);
  if (!handle) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(host_error("cannot list directory", path, error));
  }
  auto names = sorted_names(handle.get(), path);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (auto scanned = scan_entry(::dirfd(handle.get()), path, name, dir, state); !scanned) {
      return scanned;
    }
  }
  return {};
}

// Marks every inode that a later entry names again.
void mark_linked(TreeEntry& dir, const Tree& tree) {
  for (TreeEntry& entry : dir.children) {
    if (entry.kind == TreeEntryKind::Dir) mark_linked(entry, tree);
    if (entry.kind == TreeEntryKind::File || entry.kind == TreeEntryKind::SymLink) {
      entry.linked = tree.extra_names.contains(entry.id);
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
  const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(host_error("cannot open directory", source, errno));
  struct stat status{};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(host_error("cannot read", source, error));
  }
  Tree tree;
  tree.root.kind = TreeEntryKind::Dir;
  tree.root.id = file_id_of(status);
  tree.root.mtime = mtime_of(status);
  ScanState state{warn, tree, {tree.root.id}, {}};
  if (auto scanned = scan_dir(fd, source, tree.root, state); !scanned) {
    return std::unexpected(scanned.error());
  }
  mark_linked(tree.root, tree);
  return tree;
}

}  // namespace tamblet
