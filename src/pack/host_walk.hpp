#pragma once
// Where a walk of a host tree stands: one open directory, and the names and
// identities of the folders from the walk's source down to it. Going down
// opens the child relative to the open directory; going up opens ".."; each
// step checks that it reached the folder the scan saw, so a folder moved
// meanwhile stops the walk instead of leading it elsewhere. So a walk holds
// one descriptor whatever its depth, memory grows with the names on the path
// only, and a path is spelled out only for a message.

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "src/host/host_file.hpp"

namespace tamblet {

class HostDirPath {
 public:
  // Opens the folder `source` (a symbolic link to a folder is followed
  // there, and only there) and returns its status in `status`.
  static HostResult<HostDirPath> open(const std::string& source, struct stat& status);

  ~HostDirPath();
  HostDirPath(HostDirPath&& other) noexcept;
  HostDirPath& operator=(HostDirPath&&) = delete;
  HostDirPath(const HostDirPath&) = delete;

  // The open directory.
  int fd() const noexcept { return fd_; }
  // Folders below the source.
  size_t depth() const noexcept { return names_.size(); }
  // The identity of the open directory.
  const HostFileId& id() const noexcept { return ids_.back(); }

  // Goes down into subfolder `name` of the open directory, which must be
  // the folder `expected` and must not lie MAX_TREE_DEPTH folders deep.
  HostResult<void> enter(const std::string& name, const HostFileId& expected);
  // Goes back up to the parent; not at the source.
  HostResult<void> leave();

  // The path of the open directory, and of its entry `name`.
  std::string path() const;
  std::string path_of(const std::string& name) const;

 private:
  HostDirPath(std::string source, int fd, HostFileId id) : source_(std::move(source)), fd_(fd) {
    ids_.push_back(id);
  }
  // Makes `fd` the open directory if it is the folder `expected`; `shown`
  // spells out its path for a message.
  HostResult<void> move_to(int fd, const HostFileId& expected,
                           const std::function<std::string()>& shown);

  std::string source_;
  int fd_;
  // The folders' names below the source, and the identities from the source
  // down (one more).
  std::vector<std::string> names_;
  std::vector<HostFileId> ids_;
};

// "cannot pack PATH: changed while packing".
HostError changed(const std::string& path);

}  // namespace tamblet
