#pragma once
#include <string_view>

namespace ostrel_fs::util {

// Whether `text` is well-formed UTF-8: no stray continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace ostrel_fs::util
