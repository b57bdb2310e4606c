/*
 * Keeps one stretch of a file in memory along with its known and its unwritten ranges. After
 * open_at and loaded, put widens both ranges. The copies in put and get have no bounds check and
 * rely on the caller having asked holds or can_serve.
 */
#include "ostrel-fs/src/dev/write_run.hpp"

#include <algorithm>
#include <cstring>

namespace ostrel_fs::dev {

std::span<uint8_t> WriteRun::open_at(uint64_t base) {
  if (bytes_.empty()) {
    bytes_.assign(CAPACITY, 0);
  } else {
    // Needs the old valid_, so it has to run before the reset below.
    std::fill_n(bytes_.begin(), valid_, uint8_t{0});
  }
  base_ = base;
  valid_ = 0;
  mark_clean();
  open_ = true;
  return bytes_;
}

void WriteRun::loaded(uint64_t count) { valid_ = std::min(count, CAPACITY); }

bool WriteRun::holds(uint64_t offset, uint64_t length) const {
  // Subtracting avoids the wrap that offset + length could cause; the tests before it keep both
  // differences from going below zero.
  return open_ && offset >= base_ && length <= CAPACITY && offset - base_ <= CAPACITY - length;
}

bool WriteRun::overlaps(uint64_t offset, uint64_t length) const {
  if (!open_ || length == 0) return false;
  const uint64_t end = base_ + CAPACITY;
  return offset < end && (offset >= base_ || base_ - offset < length);
}

bool WriteRun::can_serve(uint64_t offset, uint64_t length) const {
  return holds(offset, length) && offset - base_ + length <= valid_;
}

void WriteRun::put(uint64_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return;
  const uint64_t begin = offset - base_;
  const uint64_t end = begin + data.size();
  std::memcpy(bytes_.data() + begin, data.data(), data.size());
  if (!is_dirty()) {
    dirty_begin_ = begin;
    dirty_end_ = end;
  } else {
    // One range covers the gap as well: puts at 0 to 9 and 100 to 109 leave [0, 110) dirty.
    dirty_begin_ = std::min(dirty_begin_, begin);
    dirty_end_ = std::max(dirty_end_, end);
  }
  valid_ = std::max(valid_, end);
}

void WriteRun::get(uint64_t offset, std::span<uint8_t> buf) const {
  if (!buf.empty()) std::memcpy(buf.data(), bytes_.data() + (offset - base_), buf.size());
}

std::span<const uint8_t> WriteRun::dirty_bytes() const {
  return std::span<const uint8_t>(bytes_).subspan(dirty_begin_, dirty_end_ - dirty_begin_);
}

}  // namespace ostrel_fs::dev
