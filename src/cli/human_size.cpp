/*
 * Picks a unit by growing a scale in steps of 1024, then rounds up in integer arithmetic only.
 */
#include "src/cli/human_size.hpp"

#include <fmt/format.h>

namespace tamblet {

std::string human_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{}", bytes);
  constexpr const char* UNITS = "KMGTPE";
  int unit = 0;
  // The 128-bit type keeps bytes + scale - 1 from wrapping near the 64-bit limit.
  unsigned __int128 scale = 1024;
  while (bytes / scale >= 1024 && unit < 5) {
    scale *= 1024;
    ++unit;
  }
  // Tenths of the unit, rounded up.
  unsigned __int128 tenths = (static_cast<unsigned __int128>(bytes) * 10 + scale - 1) / scale;
  // 10241 bytes give 101 tenths, so they skip this and become 11K.
  if (tenths < 100) {
    return fmt::format("{}.{}{}", static_cast<uint64_t>(tenths / 10),
                       static_cast<uint64_t>(tenths % 10), UNITS[unit]);
  }
  uint64_t whole = static_cast<uint64_t>((bytes + scale - 1) / scale);
  // Rounding up can reach the next unit: 1023 * 1024 + 1 bytes give a whole of 1024, shown as
  // 1.0M.
  if (whole >= 1024 && unit < 5) return fmt::format("1.0{}", UNITS[unit + 1]);
  return fmt::format("{}{}", whole, UNITS[unit]);
}

}  // namespace tamblet
