/*
 * Passes reads, writes and syncs to the host file device and keeps the error number of the first
 * refusal, after which writes and syncs no longer reach the host. The mutex guards that number
 * alone and is not held during host calls.
 */
#include "src/pack/image_device.hpp"

#include <cerrno>

namespace tamblet {

using ostrel_fs::dev::DevResult;

ostrel_fs::dev::DevResult<uint64_t> PackImageDevice::read_at(uint64_t offset,
                                                            std::span<uint8_t> buf) {
  const auto read = host_->read_at(offset, buf);
  // A read can hand gathered writes to the host first, and fail with them.
  if (!read && host_->write_errno() != 0) refused();
  return read;
}

DevResult<uint64_t> PackImageDevice::write_at(uint64_t offset, std::span<const uint8_t> data) {
  if (failed()) return data.size();
  const auto written = host_->write_at(offset, data);
  // A short write counts as a refusal as well.
  if (!written || *written != data.size()) refused();
  return data.size();
}

DevResult<void> PackImageDevice::sync() {
  if (failed()) return {};
  if (!host_->sync()) refused();
  return {};
}

bool PackImageDevice::failed() const {
  std::lock_guard lock(mutex_);
  return error_number_ != 0;
}

int PackImageDevice::error_number() const {
  std::lock_guard lock(mutex_);
  return error_number_;
}

void PackImageDevice::refused() {
  const int host_errno = host_->write_errno();
  std::lock_guard lock(mutex_);
  // Later refusals do not replace the first; EIO stands in when the host recorded no error number.
  if (error_number_ == 0) error_number_ = host_errno != 0 ? host_errno : EIO;
}

}  // namespace tamblet
