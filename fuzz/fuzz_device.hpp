#pragma once
// The device the fuzz harness mounts: a read-only base image shared by every
// run, with the run's own blocks laid over it (copy on write), so a run costs
// only the blocks it touches. It behaves as an image file of `length` bytes:
// reads past the end come back short, writes past it extend the file.
//
// Blocks near the base image are found through a flat table; a write to a far
// block number (a damaged image can name any) goes to a hash map instead, so
// the table never grows with a number read from the image.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "ostrel-fs/src/dev.hpp"

namespace tamblet_fuzz {

inline constexpr uint64_t BLOCK = 4096;
using Block = std::array<uint8_t, BLOCK>;

// An image as the library left it: every block of the file, and its length.
struct BaseImage {
  std::vector<Block> blocks;
  uint64_t length = 0;
};

class FuzzDevice final : public ostrel_fs::dev::Device {
 public:
  // Blocks past the base image's end that still go into the flat table.
  static constexpr uint64_t NEAR_BLOCKS = 256;

  explicit FuzzDevice(const BaseImage* base)
      : base_(base),
        length_(base ? base->length : 0),
        near_((base ? base->blocks.size() : 0) + NEAR_BLOCKS, nullptr) {}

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
  void patch(uint64_t offset, std::span<const uint8_t> bytes) { (void)write_at(offset, bytes); }

  uint64_t length() const { return length_; }

 private:
  const Block* find(uint64_t index) const {
    if (index < near_.size()) {
      if (near_[index] != nullptr) return near_[index];
    } else if (const auto far = far_.find(index); far != far_.end()) {
      return &far->second;
    }
    if (base_ != nullptr && index < base_->blocks.size()) return &base_->blocks[index];
    return nullptr;
  }

  Block& own(uint64_t index) {
    if (index >= near_.size()) {
      const auto [entry, made] = far_.try_emplace(index);
      if (made) entry->second.fill(0);
      return entry->second;
    }
    if (near_[index] == nullptr) {
      Block& copy = pages_.emplace_back();
      if (const Block* block = find(index)) {
        copy = *block;
      } else {
        copy.fill(0);
      }
      near_[index] = &copy;
    }
    return *near_[index];
  }

  std::mutex mutex_;
  const BaseImage* base_;
  uint64_t length_;
  // The run's own copies of blocks: near ones point into `pages_` (a deque,
  // so the pointers stay valid), far ones live in `far_`.
  std::vector<Block*> near_;
  std::deque<Block> pages_;
  std::unordered_map<uint64_t, Block> far_;
};

}  // namespace tamblet_fuzz
