#pragma once
// A device over a host file: positioned transfers, serialised by a blocking
// mutex.

#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "ostrel-fs/src/dev.hpp"
#include "ostrel-fs/src/dev/image_lock.hpp"
#include "ostrel-fs/src/dev/write_run.hpp"

namespace ostrel_fs::dev {

// The host's positioned transfer calls; tests put in calls that transfer less
// than asked or are interrupted.
struct HostCalls {
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset) = ::pread;
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset) = ::pwrite;
  int (*fallocate)(int fd, int mode, off_t offset, off_t length) = ::fallocate;
};

// Why `HostFileDevice::open_read_only` refused a file it could open; its
// error codes belong to `open_refusal_category()` and read as the text below.
enum class OpenRefusal : int {
  // "not a regular file or block device"
  NotFileOrBlockDevice = 1,
};
const std::error_category& open_refusal_category() noexcept;
std::error_code make_error_code(OpenRefusal refusal) noexcept;

class HostFileDevice final : public Device {
 public:
  // Takes ownership of the open file descriptor `fd`; it is closed when the
  // device is destroyed.
  explicit HostFileDevice(int fd, HostCalls calls = {}) noexcept
      : fd_(fd), calls_(calls), read_only_(false) {}
  ~HostFileDevice() override;
  HostFileDevice(const HostFileDevice&) = delete;
  HostFileDevice& operator=(const HostFileDevice&) = delete;

  // Opens an existing file for reading and writing, without creating or
  // truncating it, and takes `lock` on it (see image_lock.hpp): exclusive by
  // default, as every program that changes an image must; the lock lasts as
  // long as the file is open, in this process or a child it forks. A lock
  // held elsewhere is refused at once with an `image_in_use_category` error
  // ("the image is in use by process 1234") and the file is closed again.
  static std::expected<std::shared_ptr<HostFileDevice>, std::error_code> open_existing(
      const std::string& path, ImageLock lock = ImageLock::Exclusive);
  // Opens an existing regular file or block device for reading only
  // (O_RDONLY), so it works on a file the caller may not write; reading it
  // leaves its access time as it was where the host lets the caller open
  // with O_NOATIME (the file's owner). Anything else
  // is refused before a byte is read: a folder with EISDIR, any other kind of
  // file (a FIFO, a socket, a character device) with
  // `OpenRefusal::NotFileOrBlockDevice`; the open itself does not block, so a
  // FIFO without a writer is refused rather than waited on. The device never
  // writes or flushes the file: `write_at` fails with DevError without
  // touching it, and `sync` succeeds without a host call, since nothing was
  // written. The file is locked shared (or not at all, with ImageLock::None):
  // a writer holding it refuses the open as for `open_existing`.
  static std::expected<std::shared_ptr<HostFileDevice>, std::error_code> open_read_only(
      const std::string& path, ImageLock lock = ImageLock::Shared);

  // The host file descriptor (for the image lock's and a caller's queries).
  int fd() const noexcept { return fd_; }

  // Reads at `offset` until `buf` is full or the file ends: the full length
  // inside the file, fewer bytes where the file ends, 0 at or beyond its end.
  // A short or interrupted (EINTR) pread is continued; any other host error
  // is DevError.
  DevResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) override;
  // Writes all of `data` at `offset` and returns its length: a short or
  // interrupted (EINTR) pwrite is continued with the rest. DevError when the
  // host fails (a full disk, a file-size limit) or accepts no byte at all;
  // the bytes written before stay written. Always DevError, without a host
  // call, on a device opened read-only.
  DevResult<uint64_t> write_at(uint64_t offset, std::span<const uint8_t> data) override;
  // fsync of the file's data and metadata, after the gathered writes are
  // written out; nothing on a device opened read-only.
  DevResult<void> sync() override;

  // From now on, small writes that follow one another are gathered in memory
  // (a window of up to WriteRun::CAPACITY bytes) and reach the host in one
  // pwrite per window, instead of one per write. Reads through the device see
  // them at once; another reader of the file sees them after `write_out`,
  // `sync` or the device's end. Space for a window past the file's end is
  // reserved on the host before anything is gathered into it, so that the
  // host cannot refuse the window for want of room later; once it cannot be
  // reserved (a full disk, a host that cannot reserve), writes go to the host
  // one by one as before, for good. Only for a regular
  // file opened for writing, and only when the host puts no limit on the
  // size of the files this process writes (that limit is met on the exact
  // write that crosses it). Returns whether writes are gathered.
  bool gather_writes();
  // Hands the gathered writes to the host now. DevError when the host
  // refuses them: the bytes of the window are then dropped and writes are no
  // longer gathered. The offset of the first byte it could not write is
  // `refused_offset()`.
  DevResult<void> write_out();
  uint64_t refused_offset() const { return refused_offset_; }
  // The host's error number for the last write or flush it refused (a full
  // disk is ENOSPC, a file-size limit EFBIG); 0 while none was refused. A
  // host that accepted no byte of a write without an error counts as EIO.
  int write_errno() const {
    std::lock_guard lock(mutex_);
    return write_errno_;
  }

 private:
  struct ReadOnly {};
  HostFileDevice(int fd, ReadOnly) noexcept : fd_(fd), read_only_(true) {}

  // One write handed straight to the host (under mutex_).
  DevResult<uint64_t> write_through(uint64_t offset, std::span<const uint8_t> data);
  // Takes a write into the window, opening one for it where it may; false
  // when it is to go to the host as it is (under mutex_).
  DevResult<bool> gather(uint64_t offset, std::span<const uint8_t> data);
  bool open_run(uint64_t offset);
  bool is_hole(uint64_t offset, uint64_t length) const;
  bool reserve(uint64_t begin, uint64_t end);
  DevResult<void> flush_run();
  DevResult<void> close_run();
  // Gives back the space reserved past the file's end (under mutex_).
  void release_reserve();
  // Starts the host's write-out of written pages now and then (under mutex_).
  void start_write_back(uint64_t offset, uint64_t length);
  static constexpr uint64_t PAGE_BYTES = 4096;
  static constexpr uint64_t WRITE_BACK_STEP = uint64_t{8} << 20;

  mutable std::mutex mutex_;
  int fd_;
  HostCalls calls_;
  const bool read_only_;
  // Bytes of the pages written since the last start of write-out.
  uint64_t pages_written_ = 0;

  // Gathering (see `gather_writes`). A window opens only at or past
  // run_floor_, the end of the last one, so windows move through the file
  // in one direction and a write behind them goes to the host directly.
  bool gathering_ = false;
  WriteRun run_;
  uint64_t run_floor_ = 0;
  // The file's length as this device has left it, and the end of the space
  // reserved past it.
  uint64_t file_size_ = 0;
  uint64_t reserved_end_ = 0;
  uint64_t refused_offset_ = 0;
  int write_errno_ = 0;
};

}  // namespace ostrel_fs::dev
