#pragma once
// The command line of `tamblet`: its definition, its parsing and the hand-over
// to the chosen flow.
//
//   tamblet -s <source> -t <target> -n <name> <create|read>
//   tamblet VERB [OPTIONS] IMAGE [ARGS]
//
// The three options belong to the top level and come before `create` or
// `read`; every other verb (src/cli/verbs.hpp) takes its options and arguments
// after its name and refuses the three top-level ones. Help, version and
// rejected command lines are told in the tool's own words (help_text.hpp,
// usage_error.hpp).

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/cli/verb.hpp"

namespace tamblet {

class CommandLine {
 public:
  // Builds the definition: options -s/-t/-n, the subcommands `create` and
  // `read`, then every verb of src/cli/verbs.hpp (`pack`, `check`, `mount`,
  // `info`, ...) and `completion`, plus help (-h/--help and `help`) and
  // version (-V/--version).
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Parses the process arguments. When the command line is dealt with here
  // (help, version, a rejected command line) its output is printed and the
  // exit status is returned: 0 for help and version, 1 for a rejected classic
  // command line (one that starts with an option, or names create or read),
  // EXIT_USAGE for a rejected verb's, an unknown first word's included. Nothing is returned when a subcommand (or none) is to be
  // dispatched.
  std::optional<int> parse(int argc, const char* const* argv);

  // Runs the chosen verb and returns its status. Otherwise fetches source,
  // target and name (in that order; a missing or non-UTF-8 value is a fatal
  // error, whose message is the overview when the command line was empty),
  // then runs the flow of the chosen subcommand with the image path target +
  // "/" + name. Returns the exit status; fatal errors leave as `FatalError`.
  // Standard output is flushed at the end: a verb that cannot write it fails,
  // and so do `create` and `read`, with their fatal error.
  int dispatch() const;

  // Every verb besides `create` and `read`, in the order of the overview.
  const std::vector<Verb>& verbs() const noexcept { return verbs_; }

 private:
  // The help `tamblet help TOPIC`, `tamblet TOPIC --help` prints: the
  // overview for an empty topic.
  std::string help_text(const std::string& topic) const;
  // The verb of the table named `name`, if any.
  const Verb* find_verb(std::string_view name) const;
  // The verb of the table that was parsed, if any.
  const Verb* chosen_verb() const;
  // Every name a user may give as a verb, for the typo hint.
  std::vector<std::string> verb_names() const;
  // Tells a rejected command line in one line and "see 'tamblet help ...'",
  // and returns its exit status.
  int reject(const std::string& problem, const std::optional<std::string>& word) const;
  int handle_parse_error(const CLI::ParseError& error, const std::optional<std::string>& word);
  // Checks what the parser cannot for `verb`: no top-level option, then the
  // verb's own `settle`. Returns the rejection's exit status.
  std::optional<int> settle(const Verb& verb) const;
  // Runs `verb` and ends its run through src/cli/outcome.hpp (standard
  // output flushed, the JSON error document). An exception that leaves the
  // verb ends it with the fatal status, its reason reported.
  int run_verb(const Verb& verb) const;
  // The classic flows, after the three options are fetched.
  int run_classic() const;

  // Whether the command line asks for JSON (`--json` anywhere in it).
  bool json_ = false;
  // Whether the first argument is an option: the top-level options are the
  // classic interface's (-s, -t, -n).
  bool starts_with_option_ = false;

  CLI::App app_;
  std::string source_;
  std::string target_;
  std::string name_;
  std::string help_topic_;
  bool no_arguments_ = false;
  // The arguments after the program's name.
  std::vector<std::string> args_;
  CLI::Option* source_option_;
  CLI::Option* target_option_;
  CLI::Option* name_option_;
  CLI::App* create_command_;
  CLI::App* read_command_;
  CLI::App* help_command_;
  // Every verb of src/cli/verbs.hpp and `completion`, in the order of the
  // overview.
  std::vector<Verb> verbs_;
};

}  // namespace tamblet
