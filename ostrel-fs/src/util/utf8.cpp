#include "ostrel-fs/src/util/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace ostrel_fs::util {

namespace {
bool is_continuation(uint8_t byte) { return (byte & 0xC0U) == 0x80U; }

// Length of the sequence starting at `lead` and the allowed range of its
// second byte, which rules out overlong forms, surrogates and values above
// U+10FFFF. Returns 0 for a byte that cannot start a sequence.
size_t sequence_length(uint8_t lead, uint8_t& low, uint8_t& high) {
  low = 0x80;
  high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    return 4;
  }
  return 0;
}
}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  size_t i = 0;
  while (i < text.size()) {
    uint8_t low = 0;
    uint8_t high = 0;
    const size_t length = sequence_length(static_cast<uint8_t>(text[i]), low, high);
    if (length == 0 || i + length > text.size()) return false;
    if (length > 1) {
      const auto second = static_cast<uint8_t>(text[i + 1]);
      if (second < low || second > high) return false;
      for (size_t k = 2; k < length; ++k) {
        if (!is_continuation(static_cast<uint8_t>(text[i + k]))) return false;
      }
    }
    i += length;
  }
  return true;
}

}  // namespace ostrel_fs::util
