#pragma once
// The command line of `tamblet`: its definition, its parsing and the hand-over
// to the chosen flow.
//
//   tamblet -s <source> -t <target> -n <name> <create|read>
//   tamblet pack [--size SIZE] [--progress|--quiet] [--keep-times] SRC IMAGE
//   tamblet check [--json] IMAGE
//   tamblet mount [-f] [-o ro] [-s] IMAGE MOUNTPOINT
//   tamblet VERB [OPTIONS] IMAGE [ARGS]
//
// The three options belong to the top level and come before `create` or
// `read`; every other verb (src/cli/verbs.hpp) takes its options and arguments
// after its name and refuses the three top-level ones.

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
  // `info`, ...), plus help (-h/--help and `help`) and version (-V/--version).
  CommandLine();

  // Parses the process arguments. When the parser deals with the command line
  // itself (help, version, a rejected command line) its output is printed and
  // the exit status is returned: 0 for help and version, 1 for a rejection.
  // Nothing is returned when a subcommand (or none) is to be dispatched.
  std::optional<int> parse(int argc, const char* const* argv);

  // Runs the chosen verb and returns its status. Otherwise fetches source,
  // target and name (in that order; a missing or non-UTF-8 value is a fatal
  // error), then runs the flow of the chosen subcommand with the image path
  // target + "/" + name. Returns the exit status; fatal errors leave as
  // `FatalError`. Standard output is flushed at the end: a verb that cannot
  // write it fails, and so do `create` and `read`, with their fatal error.
  int dispatch() const;

 private:
  // What `help` prints: the top level's help, or that of the subcommand named
  // after it.
  std::string help_text() const;
  // The verb of the table that was parsed, if any.
  const Verb* chosen_verb() const;
  // Checks what the parser cannot for `verb`: no top-level option, then the
  // verb's own `settle`. Prints the reason and returns the rejection's exit
  // status.
  std::optional<int> settle(const Verb& verb) const;
  // Runs `verb` and ends its run through src/cli/outcome.hpp (standard
  // output flushed, the JSON error document). An exception that leaves the
  // verb ends it with the fatal status, its reason reported.
  int run_verb(const Verb& verb) const;
  // The classic flows, after the three options are fetched.
  int run_classic() const;

  // Whether the command line asks for JSON (`--json` anywhere in it).
  bool json_ = false;

  CLI::App app_;
  std::string source_;
  std::string target_;
  std::string name_;
  std::string help_topic_;
  CLI::Option* source_option_;
  CLI::Option* target_option_;
  CLI::Option* name_option_;
  CLI::App* create_command_;
  CLI::App* read_command_;
  CLI::App* help_command_;
  // Every verb of src/cli/verbs.hpp, in the order of the help.
  std::vector<Verb> verbs_;
};

}  // namespace tamblet
