/*
 * Opens host files and streams their bytes into a volume's inode. The three ways of opening differ
 * in how they reach the file, but all end in `adopt`, which accepts regular files only and records
 * length and identity. Reading then goes through one counter, `consumed_`, which `prefetch` and
 * `read` both advance, so that prefetched bytes and later ones together stay within the caller's
 * limit. `copy_into` joins the two sides, with `read` as the source that the inode pulls from.
 */
#include "src/host/host_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <new>
#include <optional>
#include <system_error>

namespace tamblet {

using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsResult;

HostError host_error(std::string_view what, const std::string& path, int error) {
  return {fmt::format("{} {}: {}", what, path,
                      std::error_code(error, std::system_category()).message())};
}

HostResult<HostFile> HostFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(host_error("cannot open", path, errno));
  return adopt(fd, path);
}

HostResult<HostFile> HostFile::open_in(int dir_fd, const std::string& name,
                                       const std::string& path) {
  // The host refuses a path of PATH_MAX bytes or more, however it is reached.
  if (dir_fd < 0 || path.size() >= PATH_MAX) return open(path);
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(host_error("cannot open", path, errno));
  return adopt(fd, path);
}

HostResult<HostFile> HostFile::open_at(int dir_fd, const std::string& name,
                                       const std::string& path) {
  // With O_NOFOLLOW a symbolic link fails here with ELOOP, so it is reported as "cannot open" and
  // never reaches `adopt`.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(host_error("cannot open", path, errno));
  return adopt(fd, path);
}

// Takes over `fd`: it is closed on each refusal and otherwise belongs to the returned object, so
// callers must not close it themselves.
HostResult<HostFile> HostFile::adopt(int fd, std::string path) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) {
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(host_error("cannot read", path, error));
  }
  if (S_ISDIR(status.st_mode)) {
    ::close(fd);
    return std::unexpected(host_error("cannot read", path, EISDIR));
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::unexpected(HostError{fmt::format("cannot read {}: not a regular file", path)});
  }
  // O_NONBLOCK stays set: reads of a regular file do not heed it, and
  // clearing it would cost two more calls per file.
  return HostFile(fd, std::move(path), static_cast<uint64_t>(status.st_size),
                  HostFileId{status.st_dev, status.st_ino});
}

HostFile::~HostFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing.
HostFile::HostFile(HostFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      length_(other.length_),
      id_(other.id_),
      consumed_(other.consumed_),
      prefetched_(std::move(other.prefetched_)),
      prefetched_taken_(other.prefetched_taken_) {}

// One read() of at most `count` bytes, retried when interrupted.
HostResult<size_t> HostFile::read_file(uint8_t* into, size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd_, into, count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(host_error("cannot read", path_, errno));
  }
}

HostResult<size_t> HostFile::read(std::span<uint8_t> into, uint64_t limit) {
  // These bytes were counted in `consumed_` when prefetched, so it is not advanced again. A call
  // never mixes buffer and file: with 10 bytes held, 4 taken and room for 8, it returns 6, frees
  // the buffer, and the next call reads the file.
  if (prefetched_taken_ < prefetched_.size()) {
    const size_t n = std::min(into.size(), prefetched_.size() - prefetched_taken_);
    std::copy_n(prefetched_.begin() + static_cast<ptrdiff_t>(prefetched_taken_), n, into.begin());
    prefetched_taken_ += n;
    if (prefetched_taken_ == prefetched_.size()) {
      prefetched_.clear();
      prefetched_.shrink_to_fit();
      prefetched_taken_ = 0;
    }
    return n;
  }
  if (consumed_ >= limit) return 0;
  // With limit 100, 90 bytes consumed and room for 64, this asks for 10.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(into.size(), limit - consumed_));
  auto n = read_file(into.data(), want);
  if (n) consumed_ += *n;
  return n;
}

// Call it before the first `read`: the buffer is filled from its start, so bytes still waiting
// there would be overwritten.
HostResult<void> HostFile::prefetch(uint64_t count, uint64_t limit) {
  // The comparison keeps the unsigned subtraction from wrapping once `consumed_` has passed
  // `limit`.
  const uint64_t wanted = std::min(count, limit > consumed_ ? limit - consumed_ : 0);
  try {
    prefetched_.resize(static_cast<size_t>(wanted));
  } catch (const std::bad_alloc&) {
    return std::unexpected(host_error("cannot read", path_, ENOMEM));
  }
  size_t filled = 0;
  while (filled < prefetched_.size()) {
    const auto n = read_file(prefetched_.data() + filled, prefetched_.size() - filled);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  // Drops the zeroed tail when the file ended early; otherwise `read` would hand it out as
  // content.
  prefetched_.resize(filled);
  consumed_ += filled;
  return {};
}

void HostFile::close_if_prefetched(uint64_t limit) {
  // At `consumed_ == limit`, `read` returns 0 before it touches the descriptor, provided it is
  // given the same limit.
  if (fd_ < 0 || consumed_ < limit) return;
  ::close(std::exchange(fd_, -1));
}

std::expected<uint64_t, CopyError> copy_into(ostrel_fs::vfs::INode& inode, HostFile& file,
                                             uint64_t length, const CopyProgress& progress) {
  // The source can only return an FsError, so the host's message is kept here and tested before
  // `copied`, whose error would no longer name the path.
  std::optional<HostError> failure;
  const ostrel_fs::vfs::ContentSource source =
      [&](std::span<uint8_t> piece) -> FsResult<uint64_t> {
    auto n = file.read(piece, length);
    if (!n) {
      failure = std::move(n.error());
      return std::unexpected(FsError::DeviceError);
    }
    if (progress && *n != 0) progress(*n);
    return *n;
  };
  auto copied = inode.write_from(0, length, source);
  if (failure) return std::unexpected(CopyError{true, std::move(*failure), FsError::DeviceError});
  if (!copied) return std::unexpected(CopyError{false, {}, copied.error()});
  return *copied;
}

}  // namespace tamblet
