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
// `read`; `pack`, `check`, `mount` and every verb of src/verbs.hpp take their
// options and arguments after the verb, and the verbs refuse the three
// top-level ones.

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/mount.hpp"
#include "src/verb.hpp"

#include "src/check.hpp"
#include "src/pack.hpp"

namespace tamblet {

class CommandLine {
 public:
  // Builds the definition: options -s/-t/-n, then the subcommands `create`,
  // `read`, `pack`, `check` and `mount`, then every verb of src/verbs.hpp,
  // plus help (-h/--help and `help`) and version (-V/--version).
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
  // `FatalError`.
  int dispatch() const;

 private:
  // What `help` prints: the top level's help, or that of the subcommand named
  // after it.
  std::string help_text() const;
  // Checks what the parser cannot for `pack`: no top-level option, and a
  // --size value it understands. Returns the rejection's exit status.
  std::optional<int> check_pack();
  // The exit status of a rejection when -s, -t or -n was given with `verb`.
  std::optional<int> reject_top_level_options(std::string_view verb) const;
  void add_pack_command();
  // The same for `mount`: no top-level option; settles -o.
  std::optional<int> check_mount();
  void add_mount_command();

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
  CLI::App* pack_command_;
  PackOptions pack_options_;
  std::string pack_size_ = "auto";
  bool pack_progress_ = false;
  bool pack_quiet_ = false;
  CLI::App* check_command_;
  CheckOptions check_options_;
  CLI::App* help_command_;
  CLI::App* mount_command_;
  MountArgs mount_args_;
  std::vector<std::string> mount_options_;
  std::vector<Verb> verbs_;
};

}  // namespace tamblet
