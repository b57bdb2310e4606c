#pragma once
// A fixed-length vector of bits stored in bytes, least-significant bit first:
// bit n lives in byte n / 8 under the mask 1 << (n % 8). The byte array is the
// exact on-disk image of the SFS free map.
//
// An index at or beyond `size()` is a fatal error, never undefined behaviour.
// `first_set` returns the lowest set bit; it keeps a hint below which no bit is
// set, so a run of searches from a mostly full map stays cheap.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostrel_fs::util {

class BitVec {
 public:
  BitVec() = default;
  // A vector of `bit_count` clear bits, rounded up to whole bytes.
  static BitVec zeros(size_t bit_count);
  // Takes the bytes as they are: 8 bits per byte.
  static BitVec from_bytes(std::vector<uint8_t> bytes);

  size_t size() const noexcept { return bytes_.size() * 8; }
  bool get(size_t index) const;
  void set(size_t index, bool value);
  // The lowest set bit, or nothing when every bit is clear. Not const: it
  // moves the search hint.
  std::optional<size_t> first_set();
  // The number of set bits.
  size_t count_ones() const;
  std::span<const uint8_t> bytes() const noexcept { return bytes_; }

 private:
  void check_index(size_t index) const;

  std::vector<uint8_t> bytes_;
  // No bit below this index is set.
  size_t search_hint_ = 0;
};

}  // namespace ostrel_fs::util
