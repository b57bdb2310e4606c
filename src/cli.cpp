/*
 * Defines the command line with CLI11 and runs what it asks for. The constructor ties options to
 * members of the object, parse() fills them and makes the checks the parser cannot, and dispatch()
 * reads them back along with the parsed() state of the subcommands. So parse() has to come first,
 * and dispatch() is for the case where it returned no status. `create` and `read` share the three
 * top-level options, while the other verbs refuse them.
 */
#include "src/cli.hpp"

#include <fmt/format.h>

#include <iostream>
#include <string_view>

#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/utf8.hpp"
#include "src/check.hpp"
#include "src/flows.hpp"
#include "src/pack.hpp"
#include "src/verbs.hpp"

namespace tamblet {

namespace {

// Exit status for every command line the parser rejects, whatever its own
// error code.
constexpr int REJECTED_EXIT_STATUS = 1;

// Every verb besides `create` and `read`, in the order the help lists them.
constexpr Verb (*const VERB_REGISTRATIONS[])(CLI::App&) = {
    add_info_verb,
    add_ls_verb,
    add_stat_verb,
    add_cat_verb,
    add_extract_verb,
    add_verify_verb,
};

// "-s/--source" for the option -s,--source.
std::string display_name(const CLI::Option& option) {
  // front() needs a name of each kind, so pass only options declared with both a short and a long
  // form, as the three top-level ones are.
  return fmt::format("-{}/--{}", option.get_snames().front(), option.get_lnames().front());
}

// The value of a top-level option that every invocation needs.
std::string_view fetch(const CLI::Option& option, const std::string& value) {
  // The test is whether the option was given, not whether its value is empty.
  if (option.count() == 0) {
    ostrel_fs::util::fatal(fmt::format("missing option {}", display_name(option)));
  }
  if (!ostrel_fs::util::is_valid_utf8(value)) {
    ostrel_fs::util::fatal(
        fmt::format("the value of option {} is not valid UTF-8", display_name(option)));
  }
  // The view points into the member string, so the CommandLine has to outlive the FlowArgs built
  // from it.
  return value;
}

}  // namespace

// The parser keeps references to the members named here and writes to them during parse(), so the
// object has to stay where it was built.
CommandLine::CommandLine() : app_("", "Tamblet") {
  source_option_ = app_.add_option("-s,--source", source_, "Source filesystem dir");
  target_option_ = app_.add_option("-t,--target", target_, "Filesystem target dir");
  name_option_ = app_.add_option("-n,--name", name_, "Filesystem img name");
  create_command_ = app_.add_subcommand("create", "Create a new fs img");
  read_command_ = app_.add_subcommand("read", "Read a exists fs image");
  add_pack_command();
  check_command_ = add_check_command(app_, check_options_);
  add_mount_command();
  // The topics `help` accepts. A subcommand registered by hand has to be listed here too, or
  // `help` rejects its name; those from the table are added in the loop.
  std::vector<std::string> topics{"create", "read", "pack", "check", "mount"};
  for (const auto add_verb : VERB_REGISTRATIONS) {
    Verb verb = add_verb(app_);
    // The top-level options belong to `create` and `read` only.
    verb.command->excludes(source_option_)->excludes(target_option_)->excludes(name_option_);
    topics.push_back(verb.command->get_name());
    verbs_.push_back(std::move(verb));
  }
  help_command_ = app_.add_subcommand("help", "Print this message or the help of a subcommand");
  help_command_->add_option("subcommand", help_topic_, "Subcommand to describe")
      ->check(CLI::IsMember(topics));
  app_.set_version_flag("-V,--version", "Tamblet", "Print version information");
  // Naming no subcommand is accepted here, which leaves that case to dispatch(): it first demands
  // the three options, then prints its own message.
  app_.require_subcommand(0, 1);
  app_.failure_message(CLI::FailureMessage::help);
}

void CommandLine::add_pack_command() {
  pack_command_ = app_.add_subcommand("pack", "Pack a host folder tree into a new image");
  // Bound as text, because check_pack() turns it into a size once parsing is over; without --size
  // it stays "auto".
  pack_command_->add_option("--size", pack_size_,
                            "Volume size in bytes, with an optional K, M or G suffix, or auto "
                            "(the smallest that holds the tree; the default)");
  auto* progress = pack_command_->add_flag(
      "--progress", pack_progress_,
      "Show a progress bar (the default when standard error is a terminal)");
  auto* quiet = pack_command_->add_flag("--quiet", pack_quiet_, "Print only errors");
  // Giving both flags is a parse error, so check_pack() sees at most one of them set.
  progress->excludes(quiet);
  pack_command_->add_flag("--keep-times", pack_options_.keep_times,
                          "Store the host's modification times instead of 0");
  // Positional arguments are filled in the order they are added, so SRC has to come before IMAGE.
  pack_command_->add_option("SRC", pack_options_.source, "Host folder to pack")->required();
  pack_command_->add_option("IMAGE", pack_options_.image, "Image file to write")->required();
}

// Called after parsing for `pack` and `check`, which are not in VERB_REGISTRATIONS and so miss the
// excludes() calls made for that table. `tamblet -s a pack b c` is told that -s/--source belongs
// to create and read, and ends with 1. Only the first such option is named.
std::optional<int> CommandLine::reject_top_level_options(std::string_view verb) const {
  for (const CLI::Option* option : {source_option_, target_option_, name_option_}) {
    if (option->count() != 0) {
      fmt::print(stderr, "{} belongs to create and read, not to {}\n", display_name(*option),
                 verb);
      return REJECTED_EXIT_STATUS;
    }
  }
  return std::nullopt;
}

std::optional<int> CommandLine::check_pack() {
  if (const auto rejected = reject_top_level_options("pack")) return rejected;
  const auto size = parse_size(pack_size_);
  if (!size) {
    fmt::print(stderr, "{}\n", size.error());
    return REJECTED_EXIT_STATUS;
  }
  pack_options_.size = *size;
  // With neither flag given, the display keeps the value PackOptions starts with.
  if (pack_progress_) {
    pack_options_.display = PackDisplay::Progress;
  } else if (pack_quiet_) {
    pack_options_.display = PackDisplay::Quiet;
  }
  return std::nullopt;
}

void CommandLine::add_mount_command() {
  mount_command_ = app_.add_subcommand("mount", "Mount an image as a live file system (FUSE)");
  mount_command_->add_flag("-f,--foreground", mount_args_.foreground,
                           "Stay in the foreground instead of becoming a daemon");
  // This -s is the verb's own. A -s placed before `mount` is --source instead, and check_mount()
  // refuses it.
  mount_command_->add_flag("-s,--single-thread", mount_args_.single_threaded,
                           "Serve all requests on one thread");
  // The value is split before it is checked, so `-o ro,rw` yields two entries, each tested against
  // the list.
  mount_command_->add_option("-o", mount_options_, "Mount options, comma-separated: ro, rw")
      ->delimiter(',')
      ->check(CLI::IsMember({"ro", "rw"}));
  mount_command_->add_option("IMAGE", mount_args_.image, "The image file")->required();
  mount_command_->add_option("MOUNTPOINT", mount_args_.mountpoint, "The folder to mount on")
      ->required();
}

// Each entry overwrites read_only in turn: `-o ro,rw` sets it to true, then to false. Without -o
// there are no entries and the MountArgs default stays.
std::optional<int> CommandLine::check_mount() {
  for (const CLI::Option* option : {source_option_, target_option_, name_option_}) {
    if (option->count() != 0) {
      fmt::print(stderr, "{} belongs to create and read, not to mount\n", display_name(*option));
      return REJECTED_EXIT_STATUS;
    }
  }
  // The last of -o ro and -o rw counts.
  for (const auto& option : mount_options_) mount_args_.read_only = option == "ro";
  return std::nullopt;
}

std::optional<int> CommandLine::parse(int argc, const char* const* argv) {
  try {
    app_.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // exit() prints the help, version or error text and returns CLI11's own code. Nonzero codes
    // are folded into one: a missing required argument, 106 there, ends as 1.
    const int status = app_.exit(error);
    return status == 0 ? 0 : REJECTED_EXIT_STATUS;
  }
  if (help_command_->parsed()) {
    std::cout << help_text() << std::flush;
    return 0;
  }
  if (pack_command_->parsed()) return check_pack();
  if (check_command_->parsed()) return reject_top_level_options("check");
  if (mount_command_->parsed()) return check_mount();
  return std::nullopt;
}

std::string CommandLine::help_text() const {
  // `help()` on the top level would describe the selected subcommand, which is
  // `help` itself, so the top level's text is made directly.
  if (help_topic_.empty()) {
    return app_.get_formatter()->make_help(&app_, app_.get_name(), CLI::AppFormatMode::Normal);
  }
  // The lookup throws for an unknown name, which the IsMember check on the topic has already ruled
  // out.
  return app_.get_subcommand(help_topic_)->help(app_.get_name());
}

int CommandLine::dispatch() const {
  // These verbs return before the first fetch(), which would otherwise end them with a missing -s.
  if (pack_command_->parsed()) return pack_command(pack_options_);
  if (check_command_->parsed()) return check_command(check_options_);
  if (mount_command_->parsed()) return mount_verb(mount_args_);
  for (const Verb& verb : verbs_) {
    if (verb.command->parsed()) return verb.run();
  }
  FlowArgs args;
  args.source = fetch(*source_option_, source_);
  args.target = fetch(*target_option_, target_);
  args.name = fetch(*name_option_, name_);
  // Joined without normalising: target `out/` and name `a.img` give `out//a.img`.
  args.image_path = fmt::format("{}/{}", args.target, args.name);

  if (create_command_->parsed()) {
    create_flow(args);
  } else if (read_command_->parsed()) {
    read_flow(args);
  } else {
    // Reached when all three options were given but no subcommand; the status is still 0.
    fmt::print("Subcommands not match\n");
    return 0;
  }
  // A flow that returns is not yet a success: a fatal error still pending decides the status.
  return ostrel_fs::util::fatal_pending() ? ostrel_fs::util::FATAL_EXIT_STATUS : 0;
}

}  // namespace tamblet
