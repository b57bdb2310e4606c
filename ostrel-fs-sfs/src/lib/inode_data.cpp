// Inode content, metadata, device forwarding and link-count decrement.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs/src/util.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/log.hpp"

namespace ostrel_fs_sfs {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::Metadata;
using ostrel_fs::vfs::PollStatus;
using structs::DiskFileType;

namespace {
// A directory answers false although its entries are stored as content too, so read_at, write_at
// and resize refuse it with NotFile instead of exposing raw entries.
bool has_content(DiskFileType type) {
  return type == DiskFileType::File || type == DiskFileType::SymLink;
}
}  // namespace

// Shared by _read_at and _write_at: clips the range to the current size and leaves the mapping to
// disk blocks to walk_runs. With size 1000, offset 900 and length 300 it walks bytes 900 to 1000
// and returns 100.
FsResult<uint64_t> INodeImpl::transfer(uint64_t offset, uint64_t length,
                                       const RunVisitor& move_run) {
  const uint64_t size = disk_inode.read()->get().size;
  // Must come first, since `size - offset` below would wrap around for an offset past the end.
  if (offset >= size) return 0;
  return walk_runs(offset, offset + std::min(length, size - offset), move_run);
}

namespace {
// The type is a number read from the device, so the enum can hold a value that none of its names
// stands for.
bool is_known(DiskFileType type) {
  const auto code = static_cast<uint16_t>(type);
  return code >= 1 && code <= 5;
}
}  // namespace

FsResult<uint64_t> INodeImpl::_read_at(uint64_t offset, std::span<uint8_t> buf) {
  // `pos` counts from the start of the walk, which is `offset`, so it indexes the caller's buffer
  // directly.
  return transfer(offset, buf.size(),
                  [&](BlockId block, uint64_t start, uint64_t pos, uint64_t length) {
                    ostrel_fs::dev::read_block_run(fs_->device_ref(), block, start,
                                                   buf.subspan(pos, length));
                  });
}

// Never grows the content: bytes past the size are left out and the returned count is short, so
// callers resize first.
FsResult<uint64_t> INodeImpl::_write_at(uint64_t offset, std::span<const uint8_t> data) {
  return transfer(offset, data.size(),
                  [&](BlockId block, uint64_t start, uint64_t pos, uint64_t length) {
                    ostrel_fs::dev::write_block_run(fs_->device_ref(), block, start,
                                                    data.subspan(pos, length));
                  });
}

FsResult<uint64_t> INodeImpl::read_at(uint64_t offset, std::span<uint8_t> buf) {
  // The type never changes after an inode is made.
  const DiskFileType type = disk_inode.read()->get().file_type;
  if (has_content(type)) {
    // The record guard used to fetch the type was a temporary and is already released; keeping it
    // would take `disk_inode` before the content lock, against the lock order.
    std::shared_lock content(content_mutex);
    return _read_at(offset, buf);
  }
  if (type != DiskFileType::CharDevice) return std::unexpected(FsError::NotFile);
  const auto record = disk_inode.read();
  // Held until the forwarded call returns, so the entry found stays in the map meanwhile.
  const auto registry = fs_->device_registry.read();
  const auto device = registry->find(device_inode_id);
  if (device == registry->end()) return std::unexpected(FsError::DeviceError);
  return device->second->read_at(offset, buf);
}

FsResult<uint64_t> INodeImpl::write_at(uint64_t offset, std::span<const uint8_t> data) {
  const DiskFileType type = disk_inode.read()->get().file_type;
  if (has_content(type)) {
    // Written without `offset + data.size()`, which could overflow; the first test keeps the
    // subtraction from wrapping. For 10 bytes the highest offset accepted is 4294967285.
    if (data.size() > structs::MAX_FILE_SIZE || offset > structs::MAX_FILE_SIZE - data.size()) {
      return std::unexpected(FsError::InvalidParam);
    }
    // The bytes the write covers are not zeroed first: nobody reads them
    // before they are written, under the content lock.
    std::lock_guard content(content_mutex);
    const uint64_t end = offset + data.size();
    // An empty write past the end still grows the file to `offset`.
    if (end > disk_inode.read()->get().size) {
      // Only the gap before `offset` is zeroed: 50 bytes written at 200 into a file of 100 grow it
      // to 250, with 100 to 200 zeroed.
      if (auto grown = resize_to(end, offset); !grown) return std::unexpected(grown.error());
    }
    return _write_at(offset, data);
  }
  if (type != DiskFileType::CharDevice) return std::unexpected(FsError::NotFile);
  // Taken exclusively, so a forwarded write never overlaps another forwarded call on this volume.
  const auto registry = fs_->device_registry.write();
  const auto device = registry->find(device_inode_id);
  if (device == registry->end()) return std::unexpected(FsError::DeviceError);
  return device->second->write_at(offset, data);
}

// One step for other threads: the growth, every piece and a cut-back all run
// under the content lock, so the bytes the pieces cover are not zeroed first.
// Should the source stop early, what the growth exposed and no piece covered
// is zeroed, so the device ends up as after a zeroing growth; a source that
// ended then has the growth cut back. The source must not use this inode.
FsResult<uint64_t> INodeImpl::write_from(uint64_t offset, uint64_t length,
                                         const ostrel_fs::vfs::ContentSource& source) {
  const DiskFileType type = disk_inode.read()->get().file_type;
  // The qualified name calls the base version directly; a plain call would come back here.
  if (!has_content(type)) return ostrel_fs::vfs::INode::write_from(offset, length, source);
  if (length > structs::MAX_FILE_SIZE || offset > structs::MAX_FILE_SIZE - length) {
    return std::unexpected(FsError::InvalidParam);
  }
  std::lock_guard content(content_mutex);
  // Stays valid for the whole call, because a file's size changes only under the content lock.
  const uint64_t old_size = disk_inode.read()->get().size;
  const uint64_t end = offset + length;
  if (end > old_size) {
    if (auto grown = resize_to(end, offset); !grown) return std::unexpected(grown.error());
  }
  std::vector<uint8_t> piece(std::min(length, ostrel_fs::vfs::WRITE_FROM_CHUNK));
  uint64_t done = 0;
  FsResult<uint64_t> got = 0;
  while (done < length) {
    const auto want = std::min<uint64_t>(piece.size(), length - done);
    got = source(std::span<uint8_t>(piece.data(), want));
    // Leaves on an error and at the source's end alike; `got` tells the two apart after the loop.
    if (!got || *got == 0) break;
    // A source that reports more than it was offered is cut to the piece, so nothing past the
    // buffer is written.
    const auto filled = std::min<uint64_t>(*got, want);
    const auto written = _write_at(offset + done, std::span<const uint8_t>(piece.data(), filled));
    if (!written) return std::unexpected(written.error());
    done += filled;
  }
  if (done < length && end > old_size) {
    // Bytes below the old size are earlier content and must survive, hence the maximum. With old
    // size 100, offset 80 and length 100, a source stopping after 10 bytes has 100 to 180 zeroed
    // and the size cut to 100; after 50 bytes, 130 to 180 and 130.
    if (auto zeroed = zero_content(std::max(old_size, offset + done), end); !zeroed) {
      return std::unexpected(zeroed.error());
    }
    // When the source failed, the file keeps its grown size with a zeroed tail, and the error is
    // returned below.
    if (got) {
      if (auto cut = _resize(std::max(old_size, offset + done)); !cut) {
        return std::unexpected(cut.error());
      }
    }
  }
  if (!got) return std::unexpected(got.error());
  return done;
}

FsResult<PollStatus> INodeImpl::poll() {
  return PollStatus{.readable = true, .writable = true, .error = false};
}

FsResult<Metadata> INodeImpl::metadata() {
  const auto record = disk_inode.read();
  const DiskInode& d = record->get();
  // Has to precede the conversion at the end, which subtracts 1 from the stored code to get the
  // vfs type.
  if (!is_known(d.file_type)) ostrel_fs::util::fatal("Unknown file type");
  const bool sized = static_cast<uint16_t>(d.file_type) <= 3;
  return Metadata{
      .device_id = 0,
      .inode_id = id,
      .size = sized ? d.size : 0,
      .block_size = structs::BLOCK_SIZE,
      .block_count = d.blocks,
      .atime = {d.atime_seconds, d.atime_nanoseconds},
      .mtime = {d.mtime_seconds, d.mtime_nanoseconds},
      .ctime = {d.ctime_seconds, d.ctime_nanoseconds},
      .link_count = d.nlinks,
      .uid = 0,
      .gid = 0,
      .special_device_id = device_inode_id,
      .mode = 0777,
      .file_type = static_cast<FileType>(static_cast<uint16_t>(d.file_type) - 1),
  };
}

// Other fields of the argument, such as size and link count, are ignored. The times reach the
// device with the record's next write-back.
FsResult<void> INodeImpl::set_metadata(const Metadata& metadata) {
  auto record = disk_inode.write();
  DiskInode& d = record->get_mut();
  d.atime_seconds = metadata.atime.seconds;
  d.atime_nanoseconds = metadata.atime.nanoseconds;
  d.mtime_seconds = metadata.mtime.seconds;
  d.mtime_nanoseconds = metadata.mtime.nanoseconds;
  d.ctime_seconds = metadata.ctime.seconds;
  d.ctime_nanoseconds = metadata.ctime.nanoseconds;
  return {};
}

FsResult<void> INodeImpl::resize(uint64_t len) {
  const DiskFileType type = disk_inode.read()->get().file_type;
  if (!has_content(type)) return std::unexpected(FsError::NotFile);
  std::lock_guard content(content_mutex);
  return _resize(len);
}

FsResult<uint64_t> INodeImpl::io_control(uint32_t cmd, uint64_t data) {
  // The record lock is released again when metadata() returns, so it is not held during the
  // forwarded call.
  const auto info = metadata();
  if (!info || info->file_type != FileType::CharDevice) {
    return std::unexpected(FsError::IOCTLError);
  }
  const auto registry = fs_->device_registry.read();
  const auto device = registry->find(device_inode_id);
  if (device == registry->end()) {
    ostrel_fs::util::log::warn("ostrel_fs_sfs", "cannot find corresponding device inode in call_inoctl");
    return std::unexpected(FsError::IOCTLError);
  }
  return device->second->io_control(cmd, data);
}

FsResult<void> INodeImpl::mmap(const ostrel_fs::vfs::MMapArea&) {
  return std::unexpected(FsError::NotSupported);
}

void INodeImpl::nlinks_dec() {
  // One exclusive guard spans the check and the decrement, so two threads cannot both pass the
  // check on the last link.
  auto record = disk_inode.write();
  // Callers check the links first; two unlinks of one damaged inode (two
  // entries, one link) racing in two directories can still get here.
  if (record->get().nlinks == 0) {
    ostrel_fs::util::damaged("assertion failed: disk_inode.nlinks > 0");
  }
  // Reaching 0 frees nothing yet: the destructor gives the blocks back, so holders of an unlinked
  // file can go on using it.
  record->get_mut().nlinks -= 1;
}

}  // namespace ostrel_fs_sfs
