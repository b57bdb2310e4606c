#pragma once
// Command lines the parser rejects, told in one line that names the problem
// in the user's words (never the parser's own names), and the typo hint for
// an unknown verb.

#include <CLI/CLI.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamblet {

// The first word of the command line that is neither an option nor the value
// of -s, -t or -n: the verb the user meant, known or not.
std::optional<std::string> verb_word(int argc, const char* const* argv);

// The name among `names` that `word` most likely misspells (at most two
// letters changed, added, dropped or swapped, and fewer than half of it),
// if any.
std::optional<std::string> closest_name(std::string_view word, std::span<const std::string> names);

// "unknown verb 'chek' (did you mean 'check'?)".
std::string unknown_verb_text(std::string_view word, std::span<const std::string> names);

// The problem `error` names, as one line without a prefix: "missing argument
// IMAGE", "unknown option '-n'", "option -s needs a value", ... `command` is
// the subcommand the words were given to (the verb, `create`, `read`), or
// null when no known verb was named; `names` are the known verbs.
std::string rejection_text(const CLI::ParseError& error, const CLI::App& app,
                           const CLI::App* command, std::span<const std::string> names);

}  // namespace tamblet
