/*
 * Judges a directory entry's name by its text and its position, and cuts out a name's raw bytes so
 * that even one that fails the text checks can still be shown.
 */
#include "ostrel-fs-sfs/src/format/rules.hpp"

#include <algorithm>

namespace ostrel_fs_sfs::format {

std::optional<NameProblem> entry_name_problem(uint64_t index, const structs::Str256& name) {
  const auto text = name.as_ref();
  if (!text) {
    return text.error() == structs::StrError::NoTerminator ? NameProblem::NoTerminator
                                                           : NameProblem::InvalidUtf8;
  }
  const bool dot = *text == ".";
  const bool dotdot = *text == "..";
  // Entries 0 and 1 are settled here whatever they hold, so an empty entry 0 is NotDot, not Empty.
  if (index == 0) return dot ? std::nullopt : std::optional(NameProblem::NotDot);
  if (index == 1) return dotdot ? std::nullopt : std::optional(NameProblem::NotDotDot);
  if (dot || dotdot) return NameProblem::DotOutOfPlace;
  if (text->empty()) return NameProblem::Empty;
  if (text->find('/') != std::string_view::npos) return NameProblem::HoldsSlash;
  return std::nullopt;
}

std::string_view raw_name(const structs::Str256& name) noexcept {
  const auto end = std::find(name.bytes.begin(), name.bytes.end(), uint8_t{0});
  return {reinterpret_cast<const char*>(name.bytes.data()),
          static_cast<size_t>(end - name.bytes.begin())};
}

}  // namespace ostrel_fs_sfs::format
