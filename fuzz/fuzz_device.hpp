#pragma once
// The device the fuzz harness mounts: a read-only base image shared by every
// run, with the run's own blocks laid over it (copy on write), so a run costs
// only the blocks it touches. It behaves as an image file of `length` bytes:
// reads past the end come back short, writes past it extend the file.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "ostrel-fs/src/dev.hpp"

namespace tamblet_fuzz {

inline constexpr uint64_t BLOCK = 4096;
using Block = std::array<uint8_t, BLOCK>;

// An image as the library left it: the blocks it wrote, and the file length.
struct BaseImage {
  std::unordered_map<uint64_t, Block> blocks;
  uint64_t length = 0;
};

class FuzzDevice final : public ostrel_fs::dev::Device {
 public:
  explicit FuzzDevice(const BaseImage* base) : base_(base), length_(base ? base->length : 0) {}

  ostrel_fs::dev::DevResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    std::lock_guard lock(mutex_);
    if (offset >= length_) return 0;
    const uint64_t n = std::min<uint64_t>(buf.size(), length_ - offset);
    for (uint64_t done = 0; done < n;) {
      const uint64_t at = offset + done;
      const uint64_t in_block = std::min(n - done, BLOCK - at % BLOCK);
      if (const Block* block = find(at / BLOCK)) {
        std::memcpy(buf.data() + done, block->data() + at % BLOCK, in_block);
      } else {
        std::memset(buf.data() + done, 0, in_block);
      }
      done += in_block;
    }
    return n;
  }

  ostrel_fs::dev::DevResult<uint64_t> write_at(uint64_t offset,
                                               std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    for (uint64_t done = 0; done < data.size();) {
      const uint64_t at = offset + done;
      const uint64_t in_block = std::min<uint64_t>(data.size() - done, BLOCK - at % BLOCK);
      std::memcpy(own(at / BLOCK).data() + at % BLOCK, data.data() + done, in_block);
      done += in_block;
    }
    length_ = std::max<uint64_t>(length_, offset + data.size());
    return data.size();
  }

  ostrel_fs::dev::DevResult<void> sync() override { return {}; }

  // Lays `bytes` over the image at `offset` (not counted as a write).
  void patch(uint64_t offset, std::span<const uint8_t> bytes) {
    (void)write_at(offset, bytes);
  }

  // The run's own blocks, for a harness that wants to look at what changed.
  const std::unordered_map<uint64_t, Block>& written() const { return own_; }

 private:
  const Block* find(uint64_t index) const {
    if (const auto mine = own_.find(index); mine != own_.end()) return &mine->second;
    if (base_ != nullptr) {
      if (const auto shared = base_->blocks.find(index); shared != base_->blocks.end()) {
        return &shared->second;
      }
    }
    return nullptr;
  }

  Block& own(uint64_t index) {
    if (const auto mine = own_.find(index); mine != own_.end()) return mine->second;
    Block copy{};
    if (const Block* block = find(index)) copy = *block;
    return own_.emplace(index, copy).first->second;
  }

  std::mutex mutex_;
  const BaseImage* base_;
  std::unordered_map<uint64_t, Block> own_;
  uint64_t length_;
};

}  // namespace tamblet_fuzz
