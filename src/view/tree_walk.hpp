#pragma once
// The walk `extract` and `verify` share: the image's tree, depth first, beside
// a host directory tree that mirrors it. Each directory on the way is a Frame
// holding its entries and a host directory descriptor, so open descriptors
// grow with the depth of the tree only. A directory met a second time (a
// cycle, or a second link to a directory) is reported and not entered again,
// so every walk ends.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel-fs-sfs/src/format/tree_walk.hpp"

#include "src/host/host_fd.hpp"
#include "src/cli/verb.hpp"
#include "src/view/image_open.hpp"

namespace tamblet {

// What a walk says in its error lines: "PATH: directory inode N is DONE
// already (...)SKIPPED", and SKIPPED also after the fault of a damaged entry.
struct WalkWords {
  std::string_view done;     // "extracted", "compared"
  std::string_view skipped;  // appended, e.g. "; skipped", or ""
};

// `Extra` is what the verb keeps with each directory besides the common part.
template <class Extra>
class TreeWalk {
 public:
  // One directory being walked.
  struct Frame {
    std::string path;  // in the image
    HostFd fd;         // its host counterpart
    std::vector<ostrel_fs_sfs::DirEntry> entries;
    size_t next = 0;  // the first entry not visited yet
    Extra extra{};
  };

  // An entry to visit: its path in the image and its inode's record.
  struct Child {
    std::string path;
    ostrel_fs_sfs::InodeRecord inode;
  };

  TreeWalk(const ostrel_fs_sfs::ImageReader& reader, Report& report, WalkWords words)
      : reader_(reader), report_(report), words_(words) {}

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

  // Puts directory `dir`, found at `path` and opened on the host as `fd`, on
  // top of the walk and returns its frame (valid until the next push or
  // pop); nothing (the fault reported) when its entries cannot be read.
  Frame* push(std::string path, HostFd fd, const ostrel_fs_sfs::InodeRecord& dir) {
    auto entries = reader_.entries(dir);
    if (!entries) {
      report_.fault(path, entries.error());
      return nullptr;
    }
    tree_.push(dir.id, Frame{std::move(path), std::move(fd), std::move(*entries), 0, {}});
    return &tree_.top();
  }

  // Takes the frame on top off the walk.
  void pop() { tree_.pop(); }

  // Visits the entries of the frame on top, one at a time, until no frame is
  // left: `visit(frame, entry)` for each entry in entry order (it may push a
  // subdirectory's frame, which is then walked first), `leave(frame)` once its
  // last entry was visited, just before the frame goes.
  template <class Visit, class Leave>
  void walk(Visit visit, Leave leave) {
    tree_.run([&](Frame& frame) {
      if (frame.next == frame.entries.size()) {
        leave(frame);
        return false;
      }
      const ostrel_fs_sfs::DirEntry entry = frame.entries[frame.next++];
      visit(frame, entry);
      return true;
    });
  }

  // What `entry` of `frame` names, or nothing: for "." and "..", and for a
  // damaged entry or an inode record that cannot be read (both reported).
  std::optional<Child> child_of(const Frame& frame, const ostrel_fs_sfs::DirEntry& entry) {
    if (entry.fault) {
      report_.error(entry_fault_text(frame.path, entry) + std::string(words_.skipped));
      return std::nullopt;
    }
    if (entry.index < 2) return std::nullopt;  // "." and ".."
    std::string path = child_path(frame.path, entry.name);
    auto inode = reader_.inode(entry.id);
    if (!inode) {
      report_.fault(path, inode.error());
      return std::nullopt;
    }
    return Child{std::move(path), std::move(*inode)};
  }

  // Whether directory `dir`, found at `path`, is met for the first time; a
  // second meeting is reported.
  bool first_meeting(const std::string& path, const ostrel_fs_sfs::InodeRecord& dir) {
    if (tree_.meet(dir.id) == ostrel_fs_sfs::format::Met::First) return true;
    report_.error(met_again_text(path, dir.id, words_.done) + std::string(words_.skipped));
    return false;
  }

  // The frame of the walk's top directory (the first pushed); the walk must
  // not be empty.
  const Frame& top_frame() const { return tree_.bottom(); }

 private:
  const ostrel_fs_sfs::ImageReader& reader_;
  Report& report_;
  const WalkWords words_;
  ostrel_fs_sfs::format::TreeWalk<Frame> tree_;
};

}  // namespace tamblet
