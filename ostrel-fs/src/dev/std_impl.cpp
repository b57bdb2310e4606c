#include "ostrel-fs/src/dev/std_impl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace ostrel_fs::dev {

namespace {
// Offsets above what the host's off_t can express cannot be positioned.
bool offset_fits(uint64_t offset) {
  return offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}
}  // namespace

HostFileDevice::~HostFileDevice() { ::close(fd_); }

std::expected<std::shared_ptr<HostFileDevice>, std::error_code> HostFileDevice::open_existing(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return std::make_shared<HostFileDevice>(fd);
}

std::expected<std::shared_ptr<HostFileDevice>, std::error_code> HostFileDevice::open_read_only(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return std::make_shared<HostFileDevice>(fd);
}

DevResult<uint64_t> HostFileDevice::read_at(uint64_t offset, std::span<uint8_t> buf) {
  std::lock_guard lock(mutex_);
  if (!offset_fits(offset)) return std::unexpected(DevError{});
  const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(DevError{});
  return static_cast<uint64_t>(n);
}

DevResult<uint64_t> HostFileDevice::write_at(uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (!offset_fits(offset)) return std::unexpected(DevError{});
  const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(DevError{});
  return static_cast<uint64_t>(n);
}

DevResult<void> HostFileDevice::sync() {
  std::lock_guard lock(mutex_);
  if (::fsync(fd_) != 0) return std::unexpected(DevError{});
  return {};
}

}  // namespace ostrel_fs::dev
