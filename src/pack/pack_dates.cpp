/*
 * Parses a decimal count of seconds and rewrites the modification times of a scanned tree in
 * place, a fixed time winning over an upper limit.
 */
#include "src/pack/pack_dates.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace tamblet {

std::expected<int64_t, std::string> parse_epoch(std::string_view text, std::string_view what) {
  int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars takes a minus sign and stops at the first character that is no digit, so "-5" and
  // "12x" are refused here.
  if (text.empty() || text.front() == '-' || error != std::errc() ||
      end != text.data() + text.size()) {
    return std::unexpected(
        fmt::format("{}: expected seconds since 1970 as a decimal number, got \"{}\"", what, text));
  }
  return seconds;
}

void apply_dates(Tree& tree, const DatePolicy& policy) {
  const auto settle = [&policy](ostrel_fs::vfs::Timestamp& time) {
    if (policy.fixed) {
      time = {*policy.fixed, 0};
    } else if (policy.latest && (time.seconds > *policy.latest ||
                                 (time.seconds == *policy.latest && time.nanoseconds > 0))) {
      // With a latest of 100, a time of 100 s and 1 ns becomes exactly 100 s.
      time = {*policy.latest, 0};
    }
  };
  std::vector<TreeEntry*> pending{&tree.root};
  while (!pending.empty()) {
    TreeEntry* entry = pending.back();
    pending.pop_back();
    settle(entry->mtime);
    for (TreeEntry& child : entry->children) pending.push_back(&child);
  }
}

}  // namespace tamblet
