#pragma once
// Where the bytes of an archive's files wait while the image is built.
//
// The image is written in the tree's order, not the archive's, so every file
// is read a second time. A plain (uncompressed) archive in a regular file is
// read again where its members lie; the content of any other archive (a
// pipe, a compressed stream) is copied once, as it streams past, into a spool
// file beside the image, which is unlinked as soon as it is made, so that it
// never outlives the run, and read from there. Memory stays one buffer.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "ostrel-fs/src/vfs.hpp"
#include "src/host/host_fd.hpp"
#include "src/host/host_file.hpp"

namespace tamblet {

// Fills the start of its buffer with the next bytes; 0 at the end; an error
// message when the stream fails.
using StreamPiece = std::function<std::expected<size_t, std::string>(std::span<uint8_t>)>;

class ArchiveContent {
 public:
  // Content read at offsets of `fd` (borrowed; it must outlive the object).
  static ArchiveContent in_place(int fd, std::string name);
  // A new spool file in the folder of `image`, already unlinked.
  static HostResult<ArchiveContent> spool_beside(const std::string& image);

  ArchiveContent(ArchiveContent&&) noexcept = default;
  ArchiveContent& operator=(ArchiveContent&&) noexcept = default;

  bool spooled() const noexcept { return owned_.valid(); }

  // Copies `length` bytes from `stream` to the end of the spool; returns the
  // offset they start at. `member` names the stream in messages.
  HostResult<uint64_t> spool(const StreamPiece& stream, uint64_t length,
                             const std::string& member);

  // Writes `length` bytes found at `offset` into the empty `inode`.
  std::expected<uint64_t, CopyError> copy_into(ostrel_fs::vfs::INode& inode, uint64_t offset,
                                               uint64_t length,
                                               const CopyProgress& progress) const;

 private:
  ArchiveContent(int fd, HostFd owned, std::string name)
      : fd_(fd), owned_(std::move(owned)), name_(std::move(name)) {}

  int fd_;
  HostFd owned_;
  // The archive or the spool, for messages.
  std::string name_;
  uint64_t end_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace tamblet
