#pragma once
// A device over a host file: one positioned transfer per call, serialised by a
// blocking mutex.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "ostrel-fs/src/dev.hpp"

namespace ostrel_fs::dev {

class HostFileDevice final : public Device {
 public:
  // Takes ownership of the open file descriptor `fd`; it is closed when the
  // device is destroyed.
  explicit HostFileDevice(int fd) noexcept : fd_(fd) {}
  ~HostFileDevice() override;
  HostFileDevice(const HostFileDevice&) = delete;
  HostFileDevice& operator=(const HostFileDevice&) = delete;

  // Opens an existing file for reading and writing, without creating or
  // truncating it.
  static std::expected<std::shared_ptr<HostFileDevice>, std::error_code> open_existing(
      const std::string& path);
  // Opens an existing file for reading only; every write to the device fails.
  static std::expected<std::shared_ptr<HostFileDevice>, std::error_code> open_read_only(
      const std::string& path);

  // One pread at `offset`: the full length inside the file, fewer bytes where
  // the file ends, 0 at or beyond its end.
  DevResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) override;
  // One pwrite at `offset`; the count is returned as the host gives it.
  DevResult<uint64_t> write_at(uint64_t offset, std::span<const uint8_t> data) override;
  // fsync of the file's data and metadata.
  DevResult<void> sync() override;

 private:
  std::mutex mutex_;
  int fd_;
};

}  // namespace ostrel_fs::dev
