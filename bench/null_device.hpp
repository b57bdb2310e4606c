/*
 * Serves reads and writes byte by byte from a map of 4096-byte blocks keyed by block number, with
 * one mutex taken in `read_at` and `write_at` on behalf of the two private helpers, which do not
 * lock.
 */
#pragma once
// A device that keeps only the blocks written to it, in memory, for
// benchmarks that should not measure the host's disk.

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ostrel-fs/src/dev.hpp"

namespace tamblet_bench {

class NullDevice final : public ostrel_fs::dev::Device {
 public:
  ostrel_fs::dev::DevResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    std::lock_guard lock(mutex_);
    for (uint64_t i = 0; i < buf.size(); ++i) buf[i] = byte_at(offset + i);
    return buf.size();
  }
  ostrel_fs::dev::DevResult<uint64_t> write_at(uint64_t offset,
                                               std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    for (uint64_t i = 0; i < data.size(); ++i) block(offset + i)[(offset + i) % 4096] = data[i];
    return data.size();
  }
  ostrel_fs::dev::DevResult<void> sync() override { return {}; }

 private:
  uint8_t byte_at(uint64_t offset) {
    // Looks up with `find`, since `[]` would add an entry for every block merely read. Offset 8195
    // is byte 3 of block 2.
    const auto found = blocks_.find(offset / 4096);
    return found == blocks_.end() ? 0 : found->second[offset % 4096];
  }
  std::vector<uint8_t>& block(uint64_t offset) {
    auto& b = blocks_[offset / 4096];
    // `[]` has just made an empty vector if the block is new; it needs its 4096 bytes before the
    // caller indexes it.
    if (b.empty()) b.assign(4096, 0);
    return b;
  }

  std::mutex mutex_;
  std::unordered_map<uint64_t, std::vector<uint8_t>> blocks_;
};

}  // namespace tamblet_bench
