#pragma once
// The device `pack` writes its temporary image through. The library stops
// the program on a write the host refuses; here the first refusal (a full
// disk, a file-size limit, a failed flush) is remembered with the host's
// error number instead, and every later write and flush is dropped and
// reported as done, so that the volume and its inodes can still be released
// in order without stopping anything. `pack` asks `failed()` between entries
// and, once it is set, gives up and removes the temporary file.

#include <memory>
#include <mutex>

#include "ostrel-fs/src/dev.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"

namespace tamblet {

class PackImageDevice final : public ostrel_fs::dev::Device {
 public:
  explicit PackImageDevice(std::shared_ptr<ostrel_fs::dev::HostFileDevice> host)
      : host_(std::move(host)) {}

  ostrel_fs::dev::DevResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) override;
  ostrel_fs::dev::DevResult<uint64_t> write_at(uint64_t offset,
                                               std::span<const uint8_t> data) override;
  ostrel_fs::dev::DevResult<void> sync() override;

  // Whether the host refused a write or a flush, and its error number then.
  bool failed() const;
  int error_number() const;

 private:
  void refused();

  std::shared_ptr<ostrel_fs::dev::HostFileDevice> host_;
  mutable std::mutex mutex_;
  int error_number_ = 0;
};

}  // namespace tamblet
