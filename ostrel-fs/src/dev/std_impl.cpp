#include "ostrel-fs/src/dev/std_impl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (!offset_fits(offset + done)) return std::unexpected(DevError{});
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

HostFileDevice::~HostFileDevice() { ::close(fd_); }

std::expected<std::shared_ptr<HostFileDevice>, std::error_code> HostFileDevice::open_existing(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return std::make_shared<HostFileDevice>(fd);
}

std::expected<std::shared_ptr<HostFileDevice>, std::error_code> HostFileDevice::open_read_only(
    const std::string& path) {
  // O_NONBLOCK only keeps the open of a FIFO from waiting for a writer; it is
  // cleared again for the reads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
  return transfer_fully(offset, buf.size(), [&](uint64_t done) {
    return calls_.pread(fd_, buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset + done));
  });
}

DevResult<uint64_t> HostFileDevice::write_at(uint64_t offset, std::span<const uint8_t> data) {
  if (read_only_) return std::unexpected(DevError{});
  std::lock_guard lock(mutex_);
  if (!offset_fits(offset)) return std::unexpected(DevError{});
  const auto written = transfer_fully(offset, data.size(), [&](uint64_t done) {
    return calls_.pwrite(fd_, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
  });
  // A host that accepts no byte of what is left would be asked forever.
  if (written && *written != data.size()) return std::unexpected(DevError{});
  if (written && *written != 0) start_write_back(offset, *written);
  return written;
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
  if (::fsync(fd_) != 0) return std::unexpected(DevError{});
  return {};
}

}  // namespace ostrel_fs::dev
