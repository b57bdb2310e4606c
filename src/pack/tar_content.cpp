/*
 * Supplies volume inodes with content from byte ranges of one descriptor, either one handed in or
 * a temporary file made beside the image. In the second case spool appends each member and returns
 * its starting offset, which copy_into can later be given with the length. Appends follow the
 * descriptor's file position while copies use pread, so a copy does not move the place of the next
 * append.
 */
#include "src/pack/tar_content.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>

namespace tamblet {

namespace {

using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsResult;

// The piece spooled at a time.
constexpr size_t SPOOL_PIECE = size_t{1} << 20;

// A write may take fewer bytes than asked, so it goes on from where the last one stopped; an
// interrupted call is repeated.
bool write_all(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ArchiveContent ArchiveContent::in_place(int fd, std::string name) {
  return ArchiveContent(fd, HostFd(), std::move(name));
}

HostResult<ArchiveContent> ArchiveContent::spool_beside(const std::string& image) {
  // "out/a.img" gives "out/.a.img.spool-XXXXXX". Without a slash, npos + 1 wraps to 0, so the
  // folder part is empty and the whole name is kept.
  const size_t slash = image.rfind('/');
  std::string path = fmt::format("{}.{}.spool-XXXXXX", image.substr(0, slash + 1),
                                 image.substr(slash + 1));
  // Fills in the X's within path itself, so later messages carry the real name even though the
  // file is unlinked and lives only as long as its descriptor.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(host_error("cannot create", path, errno));
  ::unlink(path.c_str());
  return ArchiveContent(fd, HostFd(fd), std::move(path));
}

HostResult<uint64_t> ArchiveContent::spool(const StreamPiece& stream, uint64_t length,
                                           const std::string& member) {
  if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(SPOOL_PIECE);
  const uint64_t start = end_;
  for (uint64_t left = length; left > 0;) {
    const auto n = stream(std::span(buffer_.get(), std::min<uint64_t>(left, SPOOL_PIECE)));
    if (!n) return std::unexpected(HostError{fmt::format("member {}: {}", member, n.error())});
    // Zero bytes while some are still owed means the stream ended early; a member of length 0
    // never reaches this.
    if (*n == 0) return std::unexpected(HostError{fmt::format("member {}: truncated archive: the content ends early", member)});
    if (!write_all(fd_, buffer_.get(), *n)) {
      return std::unexpected(host_error("cannot write", name_, errno));
    }
    left -= *n;
    end_ += *n;
  }
  return start;
}

std::expected<uint64_t, CopyError> ArchiveContent::copy_into(ostrel_fs::vfs::INode& inode,
                                                             uint64_t offset, uint64_t length,
                                                             const CopyProgress& progress) const {
  // The volume's callback can return only an FsError, so the full host error is kept here and
  // checked before the result of write_from.
  std::optional<HostError> failure;
  uint64_t done = 0;
  const ostrel_fs::vfs::ContentSource source = [&](std::span<uint8_t> piece) -> FsResult<uint64_t> {
    // For 5000 bytes in pieces of 4096, the second call asks for 904. After that want is 0, and
    // reading nothing is then no error.
    const uint64_t want = std::min<uint64_t>(piece.size(), length - done);
    ssize_t n;
    do {
      n = ::pread(fd_, piece.data(), want, static_cast<off_t>(offset + done));
    } while (n < 0 && errno == EINTR);
    if (n <= 0 && want > 0) {
      failure = n < 0 ? host_error("cannot read", name_, errno)
                      : HostError{fmt::format("cannot read {}: it ended early", name_)};
      return std::unexpected(FsError::DeviceError);
    }
    done += static_cast<uint64_t>(n);
    if (progress && n > 0) progress(static_cast<uint64_t>(n));
    return static_cast<uint64_t>(n);
  };
  auto copied = inode.write_from(0, length, source);
  if (failure) return std::unexpected(CopyError{true, std::move(*failure), FsError::DeviceError});
  if (!copied) return std::unexpected(CopyError{false, {}, copied.error()});
  return *copied;
}

}  // namespace tamblet
