/*
 * Stores bits in bytes, lowest bit first, and finds the first set one without rescanning from the
 * start. first_set relies on no set bit lying below search_hint_: set lowers the hint when it sets
 * an earlier bit, and first_set moves it to what it found. An index out of range goes to fatal
 * before a byte is touched.
 */
#include "ostrel-fs/src/util/bitvec.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs::util {

BitVec BitVec::zeros(size_t bit_count) {
  BitVec bits;
  // Rounds up to whole bytes: 10 bits take (10 + 7) / 8 = 2.
  bits.bytes_.assign((bit_count + 7) / 8, 0);
  return bits;
}

BitVec BitVec::from_bytes(std::vector<uint8_t> bytes) {
  BitVec bits;
  bits.bytes_ = std::move(bytes);
  return bits;
}

void BitVec::check_index(size_t index) const {
  if (index >= size()) {
    fatal("bit index " + std::to_string(index) + " out of range for a bit vector of " +
          std::to_string(size()) + " bits");
  }
}

bool BitVec::get(size_t index) const {
  check_index(index);
  return (bytes_[index / 8] >> (index % 8)) & 1U;
}

void BitVec::set(size_t index, bool value) {
  check_index(index);
  const auto mask = static_cast<uint8_t>(1U << (index % 8));
  if (value) {
    bytes_[index / 8] |= mask;
    if (index < search_hint_) search_hint_ = index;
  } else {
    bytes_[index / 8] &= static_cast<uint8_t>(~mask);
  }
}

std::optional<size_t> BitVec::first_set() {
  size_t byte = search_hint_ / 8;
  // Whole 64-bit words first; the byte order of the word does not matter for
  // finding a non-zero one, only for locating the bit inside it below.
  while (byte + 8 <= bytes_.size()) {
    uint64_t word = 0;
    std::memcpy(&word, bytes_.data() + byte, sizeof word);
    if (word != 0) break;
    byte += 8;
  }
  for (; byte < bytes_.size(); ++byte) {
    if (bytes_[byte] != 0) {
      // Byte 2 holding 0x08 gives 2 * 8 + 3 = 19.
      search_hint_ = byte * 8 + static_cast<size_t>(std::countr_zero(bytes_[byte]));
      return search_hint_;
    }
  }
  // Later calls have nothing to scan until set lowers the hint again.
  search_hint_ = size();
  return std::nullopt;
}

size_t BitVec::count_ones() const {
  size_t ones = 0;
  for (uint8_t b : bytes_) ones += static_cast<size_t>(std::popcount(b));
  return ones;
}

}  // namespace ostrel_fs::util
