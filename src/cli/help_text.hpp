#pragma once
// The tool's own help texts, made from the verb table so that every verb
// appears in them: the overview (`tamblet --help`, and the message of
// `tamblet` run without arguments), the help of the classic interface
// (`create` and `read`) and the help of one verb.

#include <span>
#include <string>
#include <string_view>

#include "src/cli/verb.hpp"

namespace tamblet {

// The invocation of the classic interface.
inline constexpr std::string_view CLASSIC_USAGE =
    "tamblet -s SOURCE -t TARGET -n NAME create|read";

// What the tool is, every verb under its group with its summary and one
// example, the classic interface, and where to read more.
std::string overview_text(std::span<const Verb> verbs);

// The classic interface in full: its three options, what `create` and `read`
// do, and that the options come before the verb. `verb` is "create", "read"
// or empty for both.
std::string classic_help_text(std::string_view verb);

// A verb's usage line, summary, arguments, options and example.
std::string verb_help_text(const Verb& verb);

// "pack [OPTIONS] SRC IMAGE": the verb's name with its options and arguments.
std::string verb_synopsis(const CLI::App& command);

}  // namespace tamblet
