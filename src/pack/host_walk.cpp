/*
 * Moves a single open directory descriptor down and up a host tree while packing. Both enter and
 * leave open the next folder relative to the current one and hand the descriptor to move_to, which
 * compares its identity with the expected one before it replaces the old. Names and identities are
 * kept as two stacks, with the source's identity at the bottom, so there is one more identity than
 * names.
 */
#include "src/pack/host_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "src/pack/pack_tree.hpp"

namespace tamblet {

HostError changed(const std::string& path) {
  return {fmt::format("cannot pack {}: changed while packing", path)};
}

HostResult<HostDirPath> HostDirPath::open(const std::string& source, struct stat& status) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(host_error("cannot open directory", source, errno));
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(host_error("cannot read", source, error));
  }
  return HostDirPath(source, fd, file_id_of(status));
}

HostDirPath::~HostDirPath() {
  if (fd_ >= 0) ::close(fd_);
}

// The source of the move is left with -1, so its destructor does not close the descriptor now
// owned here.
HostDirPath::HostDirPath(HostDirPath&& other) noexcept
    : source_(std::move(other.source_)),
      fd_(std::exchange(other.fd_, -1)),
      names_(std::move(other.names_)),
      ids_(std::move(other.ids_)) {}

// Takes ownership of fd in every case: it is closed on failure, with fd_ left as it was, or it
// replaces fd_, whose old descriptor is closed.
HostResult<void> HostDirPath::move_to(int fd, const HostFileId& expected,
                                      const std::function<std::string()>& shown) {
  struct stat status{};
  const bool known = ::fstat(fd, &status) == 0;
  const int error = errno;
  if (!known || file_id_of(status) != expected) {
    ::close(fd);
    return std::unexpected(known ? changed(shown()) : host_error("cannot read", shown(), error));
  }
  ::close(std::exchange(fd_, fd));
  return {};
}

HostResult<void> HostDirPath::enter(const std::string& name, const HostFileId& expected) {
  if (depth() == MAX_TREE_DEPTH) {
    return std::unexpected(HostError{fmt::format(
        "cannot pack {}: more than {} folders deep", path_of(name), MAX_TREE_DEPTH)});
  }
  // O_NOFOLLOW makes the open fail if a symbolic link has taken the folder's place.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(host_error("cannot open directory", path_of(name), errno));
  if (auto moved = move_to(fd, expected, [&] { return path_of(name); }); !moved) return moved;
  names_.push_back(name);
  ids_.push_back(expected);
  return {};
}

HostResult<void> HostDirPath::leave() {
  const HostFileId parent = ids_[ids_.size() - 2];
  // Dropped before the move so that path() names the parent in messages.
  names_.pop_back();
  const int fd = ::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(host_error("cannot open directory", path(), errno));
  if (auto moved = move_to(fd, parent, [&] { return path(); }); !moved) return moved;
  ids_.pop_back();
  return {};
}

std::string HostDirPath::path() const {
  std::string path = source_;
  for (const std::string& name : names_) {
    if (!path.ends_with('/')) path += '/';
    path += name;
  }
  return path;
}

std::string HostDirPath::path_of(const std::string& name) const { return join_path(path(), name); }

}  // namespace tamblet
