#pragma once
// The times `pack` stores. By default every time is 0, so that an image
// depends on the tree's names and bytes only. `--keep-times` keeps each
// entry's modification time (stored as all three times), clamped to
// SOURCE_DATE_EPOCH when that is set, so that a build stamped with a date
// never stores a later one; `--time EPOCH` stores EPOCH everywhere.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/pack/pack_tree.hpp"

namespace tamblet {

struct DatePolicy {
  // Every time becomes this.
  std::optional<int64_t> fixed;
  // No time is later than this.
  std::optional<int64_t> latest;
};

// A count of seconds since 1970 (decimal, no sign); the error says what is
// wrong, naming `what`.
std::expected<int64_t, std::string> parse_epoch(std::string_view text, std::string_view what);

// Sets or clamps the modification time of every entry, the root included.
void apply_dates(Tree& tree, const DatePolicy& policy);

}  // namespace tamblet
