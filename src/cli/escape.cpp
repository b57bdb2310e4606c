/*
 * Turns arbitrary bytes into text that fits on one terminal line. escape_text walks the input one
 * UTF-8 character at a time and asks character_length how many bytes each step takes. Control
 * characters without a short escape, and bytes that form no valid character, go through
 * append_octal.
 */
#include "src/cli/escape.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "ostrel-fs/src/util/utf8.hpp"

namespace tamblet {

namespace {

// The length of the well-formed UTF-8 character starting at `at`, or 0.
size_t character_length(std::string_view text, size_t at) {
  const auto lead = static_cast<uint8_t>(text[at]);
  // A stray continuation byte such as 0x80 lands in the two-byte case here; the validity check
  // below then rejects it.
  const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (at + length > text.size()) return 0;
  return ostrel_fs::util::is_valid_utf8(text.substr(at, length)) ? length : 0;
}

void append_octal(std::string& out, std::string_view bytes) {
  for (const char byte : bytes) out += fmt::format("\\{:03o}", static_cast<uint8_t>(byte));
}

}  // namespace

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const char byte = text[at];
    const size_t length = character_length(text, at);
    if (length == 0) {
      // Only one byte is consumed, so valid text right after a broken character is still
      // recognised: 0xE9 followed by 'a' gives \351a.
      append_octal(out, text.substr(at, 1));
      at += 1;
      continue;
    }
    if (length == 1) {
      switch (byte) {
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (static_cast<uint8_t>(byte) < 0x20 || byte == 0x7F) {
            append_octal(out, text.substr(at, 1));
          } else {
            out += byte;
          }
      }
    } else if (length == 2 && static_cast<uint8_t>(byte) == 0xC2 &&
               static_cast<uint8_t>(text[at + 1]) < 0xA0) {
      // U+0085, bytes C2 85, becomes \302\205, while U+00A0 is kept.
      append_octal(out, text.substr(at, 2));  // C1 control character
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace tamblet
