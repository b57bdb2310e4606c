#include "ostrel-fs/src/dev/std_impl.hpp"

#include "ostrel-fs/src/dev/commit_journal.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

namespace ostrel_fs::dev {

namespace {
class OpenRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "host file open"; }
  std::string message(int value) const override {
    switch (static_cast<OpenRefusal>(value)) {
      case OpenRefusal::NotFileOrBlockDevice: return "not a regular file or block device";
    }
    return "refused";
  }
};

// The host's errno as an error code.
std::error_code host_error() { return std::error_code(errno, std::system_category()); }

// Offsets above what the host's off_t can express cannot be positioned.
bool offset_fits(uint64_t offset) {
  return offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}

// Repeats `call(done)`, one pread or pwrite of the bytes from `done` on, until
// all `length` bytes moved, and returns how many did: fewer only when a call
// moves nothing (the end of the file, for a read). EINTR is retried; any other
// error, and an offset the host cannot position, is DevError.
template <class Call>
DevResult<uint64_t> transfer_fully(uint64_t offset, uint64_t length, Call&& call) {
  uint64_t done = 0;
  while (done < length) {
    if (!offset_fits(offset + done)) {
      errno = EOVERFLOW;
      return std::unexpected(DevError{});
    }
    const ssize_t n = call(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DevError{});
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}
}  // namespace

const std::error_category& open_refusal_category() noexcept {
  static const OpenRefusalCategory category;
  return category;
}

std::error_code make_error_code(OpenRefusal refusal) noexcept {
  return {static_cast<int>(refusal), open_refusal_category()};
}

HostFileDevice::~HostFileDevice() {
  if (gathering_) {
    // Nobody is left to tell of a failure here; whoever needs to know calls
    // write_out or sync first.
    (void)flush_run();
    release_reserve();
  }
  ::close(fd_);
}

std::expected<std::shared_ptr<HostFileDevice>, std::error_code> HostFileDevice::open_existing(
    const std::string& path, ImageLock lock) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (const auto refused = lock_image(fd, lock)) {
    ::close(fd);
    return std::unexpected(refused);
  }
  auto device = std::make_shared<HostFileDevice>(fd);
  // A writer starts from a whole commit: one a mount could not finish (it was
  // killed, or the machine stopped) is finished first.
  if (lock == ImageLock::Exclusive && !finish_pending_commit(*device, fd, path)) {
    return std::unexpected(std::error_code(EIO, std::system_category()));
  }
  return device;
}

std::expected<std::shared_ptr<HostFileDevice>, std::error_code> HostFileDevice::open_read_only(
    const std::string& path, ImageLock lock) {
  // O_NONBLOCK only keeps the open of a FIFO from waiting for a writer; it is
  // cleared again for the reads. O_NOATIME keeps the reads from changing the
  // file's access time; the host allows it only to the file's owner (and to
  // a privileged caller), so anyone else opens without it.
  constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(path.c_str(), open_flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), open_flags);
  if (fd < 0) return std::unexpected(host_error());
  struct stat status{};
  std::error_code refused;
  if (::fstat(fd, &status) != 0) {
    refused = host_error();
  } else if (S_ISDIR(status.st_mode)) {
    refused = std::error_code(EISDIR, std::system_category());
  } else if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
    refused = make_error_code(OpenRefusal::NotFileOrBlockDevice);
  } else if (const int flags = ::fcntl(fd, F_GETFL);
             flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    refused = host_error();
  } else {
    refused = lock_image(fd, lock == ImageLock::Exclusive ? ImageLock::Shared : lock);
  }
  if (refused) {
    ::close(fd);
    return std::unexpected(refused);
  }
  return std::shared_ptr<HostFileDevice>(new HostFileDevice(fd, ReadOnly{}));
}

DevResult<uint64_t> HostFileDevice::read_at(uint64_t offset, std::span<uint8_t> buf) {
  std::lock_guard lock(mutex_);
  if (!offset_fits(offset)) return std::unexpected(DevError{});
  if (run_.can_serve(offset, buf.size())) {
    run_.get(offset, buf);
    return buf.size();
  }
  // The window's bytes also decide where the file ends, so a read past the
  // host's end of the file waits for them as well as one that meets them.
  if (run_.is_dirty() && (run_.overlaps(offset, buf.size()) || offset + buf.size() > file_size_)) {
    if (auto flushed = flush_run(); !flushed) return std::unexpected(flushed.error());
  }
  return transfer_fully(offset, buf.size(), [&](uint64_t done) {
    return calls_.pread(fd_, buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset + done));
  });
}

DevResult<uint64_t> HostFileDevice::write_at(uint64_t offset, std::span<const uint8_t> data) {
  if (read_only_) return std::unexpected(DevError{});
  std::lock_guard lock(mutex_);
  if (!offset_fits(offset)) return std::unexpected(DevError{});
  if (gathering_ && !data.empty()) {
    const auto gathered = gather(offset, data);
    if (!gathered) return std::unexpected(gathered.error());
    if (*gathered) return data.size();
  }
  return write_through(offset, data);
}

DevResult<uint64_t> HostFileDevice::write_through(uint64_t offset,
                                                  std::span<const uint8_t> data) {
  const auto written = transfer_fully(offset, data.size(), [&](uint64_t done) {
    return calls_.pwrite(fd_, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
  });
  if (!written) write_errno_ = errno;
  // A host that accepts no byte of what is left would be asked forever.
  if (written && *written != data.size()) {
    write_errno_ = EIO;
    return std::unexpected(DevError{});
  }
  if (written && *written != 0) {
    file_size_ = std::max(file_size_, offset + *written);
    start_write_back(offset, *written);
  }
  return written;
}

bool HostFileDevice::gather_writes() {
  std::lock_guard lock(mutex_);
  if (read_only_) return false;
  struct stat status{};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return false;
  file_size_ = static_cast<uint64_t>(status.st_size);
  reserved_end_ = file_size_;
  gathering_ = true;
  return true;
}

DevResult<bool> HostFileDevice::gather(uint64_t offset, std::span<const uint8_t> data) {
  if (run_.holds(offset, data.size())) {
    run_.put(offset, data);
    return true;
  }
  // A write wholly before the window leaves it as it is.
  if (run_.is_open() && offset < run_.base() && data.size() <= run_.base() - offset) return false;
  if (auto closed = close_run(); !closed) return std::unexpected(closed.error());
  // Large writes gain nothing from being copied first.
  if (offset < run_floor_ || data.size() > WriteRun::CAPACITY / 2) return false;
  if (!open_run(offset)) return false;
  run_.put(offset, data);
  return true;
}

// Opens the window at `offset`'s page, with the bytes the file holds there
// loaded, once the room past the file's end is reserved.
bool HostFileDevice::open_run(uint64_t offset) {
  const uint64_t base = offset - offset % PAGE_BYTES;
  const uint64_t end = base + WriteRun::CAPACITY;
  if (!offset_fits(end)) return false;
  // Asking again for every write would cost a call each.
  if (!reserve(base, end)) {
    gathering_ = false;
    return false;
  }
  const std::span<uint8_t> bytes = run_.open_at(base);
  const uint64_t held = file_size_ > base ? std::min(file_size_ - base, WriteRun::CAPACITY) : 0;
  // A hole reads as the zeros the window starts with; reading it would only
  // make the host fill pages with zeros.
  if (held != 0 && is_hole(base, held)) {
    run_.loaded(held);
    return true;
  }
  const auto loaded = transfer_fully(base, held, [&](uint64_t done) {
    return calls_.pread(fd_, bytes.data() + done, held - done, static_cast<off_t>(base + done));
  });
  if (!loaded) {
    run_.close();
    gathering_ = false;
    return false;
  }
  run_.loaded(*loaded);
  return true;
}

// Whether the host says [offset, offset + length) holds no data. A host that
// cannot tell reports data everywhere.
bool HostFileDevice::is_hole(uint64_t offset, uint64_t length) const {
  const off_t data = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) return errno == ENXIO;
  return static_cast<uint64_t>(data) >= offset + length;
}

bool HostFileDevice::reserve(uint64_t begin, uint64_t end) {
  begin = std::max(begin, reserved_end_);
  if (begin >= end) return true;
  if (calls_.fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(begin),
                       static_cast<off_t>(end - begin)) != 0) {
    return false;
  }
  reserved_end_ = end;
  return true;
}

DevResult<void> HostFileDevice::flush_run() {
  if (!run_.is_dirty()) return {};
  const uint64_t offset = run_.dirty_offset();
  const auto written = write_through(offset, run_.dirty_bytes());
  run_.mark_clean();
  if (!written) {
    refused_offset_ = offset;
    run_.close();
    gathering_ = false;
    return std::unexpected(written.error());
  }
  return {};
}

DevResult<void> HostFileDevice::close_run() {
  if (!run_.is_open()) return {};
  const auto flushed = flush_run();
  run_floor_ = std::max(run_floor_, run_.base() + WriteRun::CAPACITY);
  run_.close();
  return flushed;
}

DevResult<void> HostFileDevice::write_out() {
  std::lock_guard lock(mutex_);
  return flush_run();
}

// Truncating to the length the file already has frees what was reserved past
// its end without touching a byte of it.
void HostFileDevice::release_reserve() {
  if (reserved_end_ <= file_size_) return;
  struct stat status{};
  if (::fstat(fd_, &status) == 0 && static_cast<uint64_t>(status.st_size) == file_size_) {
    (void)::ftruncate(fd_, status.st_size);
  }
  reserved_end_ = file_size_;
}

// The host keeps written pages in memory until they are flushed; left alone,
// a whole image's pages would go to the disk only at `sync`, after all the
// work. Starting their write-out every WRITE_BACK_STEP bytes of pages lets
// the disk work while the volume is still being written. Nothing observable
// changes (it is a hint; its failure is ignored).
void HostFileDevice::start_write_back(uint64_t offset, uint64_t length) {
  const uint64_t pages = (offset + length - 1) / PAGE_BYTES - offset / PAGE_BYTES + 1;
  pages_written_ += pages * PAGE_BYTES;
  if (pages_written_ < WRITE_BACK_STEP) return;
  pages_written_ = 0;
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

DevResult<void> HostFileDevice::sync() {
  if (read_only_) return {};
  std::lock_guard lock(mutex_);
  if (auto flushed = flush_run(); !flushed) return flushed;
  if (::fsync(fd_) != 0) {
    write_errno_ = errno;
    return std::unexpected(DevError{});
  }
  return {};
}

}  // namespace ostrel_fs::dev
