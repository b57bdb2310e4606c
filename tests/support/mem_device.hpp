#pragma once
// An in-memory Device for tests: a growable byte array that counts its calls
// and can be told to fail a chosen call or to return a short count.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ostrel-fs/src/dev.hpp"

namespace tamblet_test {

enum class DevOp { Read, Write, Sync };

struct DevCall {
  DevOp op;
  uint64_t offset;
  uint64_t length;
};

class MemDevice final : public ostrel_fs::dev::Device {
 public:
  MemDevice() = default;
  explicit MemDevice(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  ostrel_fs::dev::DevResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) override;
  ostrel_fs::dev::DevResult<uint64_t> write_at(uint64_t offset,
                                               std::span<const uint8_t> data) override;
  ostrel_fs::dev::DevResult<void> sync() override;

  // Decides, per call, whether it fails with DevError (return true). Called
  // with the call about to happen; nothing is changed by a failed call.
  void fail_when(std::function<bool(const DevCall&)> predicate);
  // Makes calls for which `predicate` holds transfer only `count` bytes.
  void shorten_when(std::function<bool(const DevCall&)> predicate, uint64_t count);
  void clear_faults();

  std::vector<DevCall> calls() const;
  void clear_calls();
  size_t count(DevOp op) const;
  // Copies of the stored bytes.
  std::vector<uint8_t> bytes() const;
  std::vector<uint8_t> bytes(uint64_t offset, uint64_t length) const;
  uint64_t size() const;
  // Direct access for setting up images; not counted as calls.
  void poke(uint64_t offset, std::span<const uint8_t> data);

 private:
  std::optional<uint64_t> transfer_length(const DevCall& call) const;

  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  std::vector<DevCall> calls_;
  std::function<bool(const DevCall&)> fail_;
  std::function<bool(const DevCall&)> shorten_;
  uint64_t short_count_ = 0;
};

}  // namespace tamblet_test
