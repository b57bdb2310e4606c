/*
 * Serves device calls from a byte vector and injects faults into them. Reads, writes and syncs are
 * logged first and then shown to the predicates, so the log also holds the calls that failed. One
 * mutex covers the bytes, the log and the predicates, which run while it is held: a predicate must
 * not call back into the device.
 */
#include "support/mem_device.hpp"

#include <algorithm>

namespace tamblet_test {

using ostrel_fs::dev::DevError;
using ostrel_fs::dev::DevResult;

// nullopt means the call fails. Failure is asked first, so it wins when both predicates hold; the
// minimum keeps a short count from exceeding the request.
std::optional<uint64_t> MemDevice::transfer_length(const DevCall& call) const {
  if (fail_ && fail_(call)) return std::nullopt;
  if (shorten_ && shorten_(call)) return std::min(call.length, short_count_);
  return call.length;
}

DevResult<uint64_t> MemDevice::read_at(uint64_t offset, std::span<uint8_t> buf) {
  std::lock_guard lock(mutex_);
  const DevCall call{DevOp::Read, offset, buf.size()};
  calls_.push_back(call);
  const auto length = transfer_length(call);
  if (!length) return std::unexpected(DevError{});
  // Reading at or past the end is no error but returns 0. This also keeps the subtraction below
  // from wrapping. With 10 bytes stored, a read of 4 at offset 8 returns 2.
  if (offset >= bytes_.size()) return 0;
  const uint64_t n = std::min<uint64_t>(*length, bytes_.size() - offset);
  std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(offset), n, buf.begin());
  return n;
}

DevResult<uint64_t> MemDevice::write_at(uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  const DevCall call{DevOp::Write, offset, data.size()};
  calls_.push_back(call);
  const auto length = transfer_length(call);
  if (!length) return std::unexpected(DevError{});
  // Growth follows the shortened length, not the requested one, and zeroes any gap: with 10 bytes
  // stored, writing 4 at offset 12 gives 16 bytes, of which 10 and 11 are zero.
  if (offset + *length > bytes_.size()) bytes_.resize(offset + *length, 0);
  std::copy_n(data.begin(), *length, bytes_.begin() + static_cast<ptrdiff_t>(offset));
  return *length;
}

DevResult<void> MemDevice::sync() {
  std::lock_guard lock(mutex_);
  const DevCall call{DevOp::Sync, 0, 0};
  calls_.push_back(call);
  if (fail_ && fail_(call)) return std::unexpected(DevError{});
  return {};
}

void MemDevice::fail_when(std::function<bool(const DevCall&)> predicate) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(predicate);
}

void MemDevice::shorten_when(std::function<bool(const DevCall&)> predicate, uint64_t count) {
  std::lock_guard lock(mutex_);
  shorten_ = std::move(predicate);
  short_count_ = count;
}

void MemDevice::clear_faults() {
  std::lock_guard lock(mutex_);
  fail_ = nullptr;
  shorten_ = nullptr;
}

std::vector<DevCall> MemDevice::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MemDevice::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

size_t MemDevice::count(DevOp op) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(calls_.begin(), calls_.end(), [op](const DevCall& c) { return c.op == op; }));
}

std::vector<uint8_t> MemDevice::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::vector<uint8_t> MemDevice::bytes(uint64_t offset, uint64_t length) const {
  std::lock_guard lock(mutex_);
  // The result has exactly `length` bytes, with zeros for what lies past the end, so callers can
  // decode a record of fixed size from it.
  std::vector<uint8_t> out(length, 0);
  for (uint64_t i = 0; i < length && offset + i < bytes_.size(); ++i) out[i] = bytes_[offset + i];
  return out;
}

uint64_t MemDevice::size() const {
  std::lock_guard lock(mutex_);
  return bytes_.size();
}

void MemDevice::poke(uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (offset + data.size() > bytes_.size()) bytes_.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<ptrdiff_t>(offset));
}

}  // namespace tamblet_test
