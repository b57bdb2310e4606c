/*
 * Turns a CLI11 parse exception into one line about what the user typed. rejection_text picks a
 * branch by the exception's type: leftover words go to extras_text, which tells misplaced options,
 * unknown options, unknown verbs and surplus arguments apart, and missing input goes to
 * required_text. Where no branch finds something better, the parser's own message is returned.
 * verb_word reads the raw argv instead, so it does not depend on a successful parse.
 */
#include "src/cli/usage_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "src/cli/help_text.hpp"

namespace tamblet {

namespace {

constexpr std::array<std::string_view, 6> CLASSIC_OPTIONS = {"-s", "-t", "-n", "--source",
                                                             "--target", "--name"};

bool is_classic_option(std::string_view word) {
  // --source=dir is compared as --source; without an equals sign find gives npos and the whole
  // word is kept.
  const std::string_view name = word.substr(0, word.find('='));
  return std::find(CLASSIC_OPTIONS.begin(), CLASSIC_OPTIONS.end(), name) != CLASSIC_OPTIONS.end();
}

bool is_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// Letters changed, added, dropped or swapped (neighbours) to turn `a` into `b`.
size_t edit_distance(std::string_view a, std::string_view b) {
  // Cell d[i][j] holds the distance between the first i letters of a and the first j letters of b,
  // so the answer ends up in the last cell. Row and column 0 stand for the empty prefix.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Two swapped neighbours count as one step: 'sl' against 'ls' costs 1 rather than 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The option a "-s: 1 required TEXT missing" message is about.
std::string option_of(std::string_view message) {
  return std::string(message.substr(0, message.find(':')));
}

// The first name the user gave to `command` (or to the top level) that
// nothing takes.
std::optional<std::string> first_extra(const CLI::App& app, const CLI::App* command) {
  // The verb's own leftovers are looked at before those of the top level; command may be null.
  for (const CLI::App* from : {command, &app}) {
    if (from == nullptr) continue;
    const auto extras = from->remaining(false);
    if (!extras.empty()) return extras.front();
  }
  return std::nullopt;
}

std::string extras_text(const CLI::ExtrasError& error, const CLI::App& app,
                        const CLI::App* command, std::span<const std::string> names) {
  const auto extra = first_extra(app, command);
  if (!extra) return error.what();
  const bool classic =
      command != nullptr && (command->get_name() == "create" || command->get_name() == "read");
  if (classic && is_classic_option(*extra)) {
    return fmt::format("{} comes before {}: tamblet -s SOURCE -t TARGET -n NAME {}", *extra,
                       command->get_name(), command->get_name());
  }
  // An option of the verb left over was given before the verb's name.
  if (command != nullptr && !classic && is_option(*extra) &&
      command->get_option_no_throw(extra->substr(0, extra->find('='))) != nullptr) {
    return fmt::format("{} comes after {}: tamblet {}", *extra, command->get_name(),
                       verb_synopsis(*command));
  }
  // This comes after the tests for misplaced options, which would otherwise be called unknown, and
  // before the verb hint, so that a word with a dash is not taken for a misspelt verb.
  if (is_option(*extra)) return fmt::format("unknown option '{}'", *extra);
  if (command == nullptr) return unknown_verb_text(*extra, names);
  return fmt::format("unexpected argument '{}'", *extra);
}

std::string required_text(const CLI::RequiredError& error, const CLI::App* command) {
  if (command != nullptr) {
    for (const CLI::Option* option : command->get_options()) {
      // Only the first required option that was not given is named, even when several are missing.
      if (option->get_required() && option->count() == 0) {
        return option->get_positional() ? fmt::format("missing argument {}", option->get_name())
                                        : fmt::format("missing option {}", option->get_name());
      }
    }
  }
  return error.what();
}

}  // namespace

std::optional<std::string> verb_word(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // After a double dash the next word is taken as it stands, even when it starts with a dash.
    if (word == "--") return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    // Only the separate form has a value to skip: '-s dir pack' gives pack, while '--source=dir'
    // is a single word that the option test below passes over.
    if (is_classic_option(word) && word.find('=') == std::string_view::npos) {
      ++i;  // its value
      continue;
    }
    if (is_option(word)) continue;
    return std::string(word);
  }
  return std::nullopt;
}

std::optional<std::string> closest_name(std::string_view word,
                                        std::span<const std::string> names) {
  std::optional<std::string> best;
  // Starting at 3 admits distances of at most 2, and the strict comparison below keeps the earlier
  // name on a tie.
  size_t best_distance = 3;
  for (const std::string& name : names) {
    const size_t distance = edit_distance(word, name);
    // One step is near enough even for short words, so 'rn' can suggest rm. Two steps need a
    // longer word: 'mnt' against 'mount' passes because 4 < 5, while 'mv' against 'ln' fails
    // because 4 is not below 2.
    const bool near = distance <= 1 || 2 * distance < std::max(word.size(), name.size());
    if (distance < best_distance && near) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

std::string unknown_verb_text(std::string_view word, std::span<const std::string> names) {
  if (const auto near = closest_name(word, names)) {
    return fmt::format("unknown verb '{}' (did you mean '{}'?)", word, *near);
  }
  return fmt::format("unknown verb '{}'", word);
}

std::string rejection_text(const CLI::ParseError& error, const CLI::App& app,
                           const CLI::App* command, std::span<const std::string> names) {
  if (const auto* extras = dynamic_cast<const CLI::ExtrasError*>(&error)) {
    return extras_text(*extras, app, command, names);
  }
  if (const auto* required = dynamic_cast<const CLI::RequiredError*>(&error)) {
    return required_text(*required, command);
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    return fmt::format("option {} needs a value", option_of(error.what()));
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
    const std::string text = error.what();
    const size_t at = text.find(" excludes ");
    // The 10 used below is the length of " excludes " with both its spaces. If the message is
    // worded differently, it is returned unchanged at the end.
    if (at != std::string::npos) {
      return fmt::format("{} and {} cannot be used together", text.substr(0, at),
                         text.substr(at + 10));
    }
  }
  return error.what();
}

}  // namespace tamblet
