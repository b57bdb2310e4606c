#pragma once
// The walk `extract` and `verify` share (and `extract -`, without a host
// side): the image's tree, depth first, beside a host directory tree that
// mirrors it. Each directory on the way is a Frame holding its entries; a
// directory met a second time (a cycle, or a second link to a directory) is
// reported and not entered again, so every walk ends.
//
// Memory grows with the tree, never with the square of its depth: the walk
// keeps one path string (that of the directory on top) and, per directory
// entered, its name and its parent. Only the HELD_DIRS directories nearest
// the top, and the walk's top folder, keep a host descriptor open. When the
// walk goes back up to a directory whose descriptor was closed, it reopens it
// as ".." of the child it leaves, or, failing that, by name from the nearest
// directory still open; either way it must be the very directory it opened
// the first time (same device and inode), so a folder moved or swapped
// meanwhile never leads the walk elsewhere: the rest of it is skipped with
// an error instead.

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel-fs-sfs/src/format/tree_walk.hpp"

#include "src/cli/verb.hpp"
#include "src/host/host_fd.hpp"
#include "src/host/host_file.hpp"
#include "src/view/image_open.hpp"

namespace tamblet {

// What a walk says in its error lines: "PATH: directory inode N is DONE
// already (...)SKIPPED", and SKIPPED also after the fault of a damaged entry.
struct WalkWords {
  std::string_view done;     // "extracted", "compared"
  std::string_view skipped;  // appended, e.g. "; skipped", or ""
};

// How a walk reaches host directories by name.
struct WalkHost {
  bool follow_links = false;  // follow symbolic links to directories (verify -L)
  size_t max_depth = MAX_TREE_DEPTH;  // directories below the top it enters
};

// Host directories besides the top one that a walk keeps open at most.
inline constexpr size_t HELD_DIRS = 64;

// `Extra` is what the verb keeps with each directory besides the common part.
template <class Extra>
class TreeWalk {
 public:
  // A directory entered, kept for as long as the walk: its entry name ("" for
  // the top) and the place of its parent among them.
  using DirId = uint32_t;

  // One directory being walked.
  struct Frame {
    HostFd fd;  // its host counterpart, while it is near the top
    HostFileId host;
    DirId dir = 0;
    size_t path_size = 0;  // the length of its path in the image
    std::vector<ostrel_fs_sfs::DirEntry> entries;
    size_t next = 0;  // the first entry not visited yet
    Extra extra{};
  };

  // An entry to visit: its path in the image and its inode's record.
  struct Child {
    std::string path;
    ostrel_fs_sfs::InodeRecord inode;
  };

  TreeWalk(const ostrel_fs_sfs::ImageReader& reader, Report& report, WalkWords words,
           WalkHost host = {})
      : reader_(reader), report_(report), words_(words), host_(host) {}

  // The root's record, counted as met; nothing (the fault reported) when it
  // cannot be read.
  std::optional<ostrel_fs_sfs::InodeRecord> root() {
    auto root = reader_.root();
    if (!root) {
      report_.fault("/", root.error());
      return std::nullopt;
    }
    tree_.meet(root->id);
    return std::move(*root);
  }

  // Puts directory `dir`, found at `path` and opened on the host as `fd`
  // (none for a walk without a host side), on top of the walk and returns its
  // frame (valid until the next push or pop); nothing (the fault reported)
  // when its entries cannot be read.
  Frame* push(const std::string& path, HostFd fd, const ostrel_fs_sfs::InodeRecord& dir) {
    auto entries = reader_.entries(dir);
    if (!entries) {
      report_.fault(path, entries.error());
      return nullptr;
    }
    Frame frame{std::move(fd), {}, add_dir(path), path.size(), std::move(*entries), 0, {}};
    struct stat status{};
    if (frame.fd.valid() && ::fstat(frame.fd.get(), &status) == 0) {
      frame.host = {status.st_dev, status.st_ino};
    }
    path_ = path;
    tree_.push(dir.id, std::move(frame));
    if (tree_.size() > HELD_DIRS + 1) tree_.at(tree_.size() - 1 - HELD_DIRS).fd = HostFd();
    return &tree_.top();
  }

  // Takes the frame on top off the walk.
  void pop() {
    reopen_parent();
    tree_.pop();
  }

  // Visits the entries of the frame on top, one at a time, until no frame is
  // left: `visit(frame, entry)` for each entry in entry order (it may push a
  // subdirectory's frame, which is then walked first), `leave(frame)` once its
  // last entry was visited, just before the frame goes. A frame whose host
  // directory could not be reopened is left without visiting the rest.
  template <class Visit, class Leave>
  void walk(Visit visit, Leave leave) {
    tree_.run([&](Frame& frame) {
      path_.resize(frame.path_size);
      const bool lost = hosted() && !frame.fd.valid();
      if (lost || frame.next == frame.entries.size()) {
        if (!lost) leave(frame);
        reopen_parent();
        return false;
      }
      const ostrel_fs_sfs::DirEntry entry = frame.entries[frame.next++];
      visit(frame, entry);
      return true;
    });
  }

  // The path in the image of the directory on top.
  const std::string& path() const noexcept { return path_; }

  // What `entry` of `frame` names, or nothing: for "." and "..", and for a
  // damaged entry or an inode record that cannot be read (both reported).
  std::optional<Child> child_of(const Frame& /*frame*/, const ostrel_fs_sfs::DirEntry& entry) {
    if (entry.fault) {
      report_.error(entry_fault_text(path_, entry) + std::string(words_.skipped));
      return std::nullopt;
    }
    if (entry.index < 2) return std::nullopt;  // "." and ".."
    std::string path = child_path(path_, entry.name);
    auto inode = reader_.inode(entry.id);
    if (!inode) {
      report_.fault(path, inode.error());
      return std::nullopt;
    }
    return Child{std::move(path), std::move(*inode)};
  }

  // Whether directory `dir`, found at `path`, is met for the first time and
  // may be entered; a second meeting, and a directory deeper than the walk
  // goes, are reported.
  bool first_meeting(const std::string& path, const ostrel_fs_sfs::InodeRecord& dir) {
    if (tree_.size() > host_.max_depth) {
      report_.error(fmt::format("{}: more than {} folders deep; not {}", path, host_.max_depth,
                                words_.done));
      return false;
    }
    if (tree_.meet(dir.id) == ostrel_fs_sfs::format::Met::First) return true;
    report_.error(met_again_text(path, dir.id, words_.done) + std::string(words_.skipped));
    return false;
  }

  // The frame of the walk's top directory (the first pushed); the walk must
  // not be empty.
  const Frame& top_frame() const { return tree_.bottom(); }

  // The directory on top, to find a name in it again later (names_of).
  DirId top_dir() { return tree_.top().dir; }
  // The names from the top directory down to `dir` and then `name`.
  std::vector<std::string> names_of(DirId dir, const std::string& name) const {
    std::vector<std::string> names{name};
    for (; dir != 0; dir = dirs_[dir].parent) names.push_back(dirs_[dir].name);
    return {names.rbegin(), names.rend()};
  }
  // The path in the image of `name` in `dir`.
  std::string path_of(DirId dir, const std::string& name) const {
    std::string path;
    for (const std::string& part : names_of(dir, name)) path += "/" + part;
    return path;
  }

 private:
  struct Dir {
    DirId parent;
    std::string name;
  };

  bool hosted() const { return !tree_.empty() && tree_.bottom().fd.valid(); }

  DirId add_dir(const std::string& path) {
    const auto id = static_cast<DirId>(dirs_.size());
    if (tree_.empty()) {
      dirs_.push_back({0, ""});
    } else {
      dirs_.push_back({tree_.top().dir, path.substr(path.rfind('/') + 1)});
    }
    return id;
  }

  int open_flags() const {
    return O_RDONLY | O_DIRECTORY | O_CLOEXEC | (host_.follow_links ? 0 : O_NOFOLLOW);
  }

  static bool is(const HostFd& fd, const HostFileId& id) {
    struct stat status{};
    return fd.valid() && ::fstat(fd.get(), &status) == 0 &&
           HostFileId{status.st_dev, status.st_ino} == id;
  }

  // Before the frame on top goes: gives the frame under it its host
  // directory back when it was closed, as ".." of the top one or by name from
  // the nearest one still open, and only when it is the directory it was.
  void reopen_parent() {
    const size_t depth = tree_.size();
    if (!hosted() || depth < 2 || tree_.at(depth - 2).fd.valid()) return;
    Frame& top = tree_.at(depth - 1);
    Frame& parent = tree_.at(depth - 2);
    if (top.fd.valid()) {
      HostFd up(::openat(top.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (is(up, parent.host)) {
        parent.fd = std::move(up);
        return;
      }
    }
    size_t open = depth - 2;
    while (!tree_.at(open).fd.valid()) --open;
    HostFd fd(::openat(tree_.at(open).fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t k = open + 1; k <= depth - 2 && fd.valid(); ++k) {
      fd = HostFd(::openat(fd.get(), dirs_[tree_.at(k).dir].name.c_str(), open_flags()));
    }
    if (is(fd, parent.host)) {
      parent.fd = std::move(fd);
      return;
    }
    path_.resize(parent.path_size);
    report_.error(fmt::format("{}: the host directory was moved or replaced meanwhile; the rest of "
                              "it is not {}",
                              path_, words_.done));
  }

  const ostrel_fs_sfs::ImageReader& reader_;
  Report& report_;
  const WalkWords words_;
  const WalkHost host_;
  ostrel_fs_sfs::format::TreeWalk<Frame> tree_;
  std::vector<Dir> dirs_;
  std::string path_;
};

}  // namespace tamblet
