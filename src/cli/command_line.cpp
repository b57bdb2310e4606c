#include "src/cli/command_line.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string_view>

#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/utf8.hpp"
#include "src/classic/flows.hpp"
#include "src/cli/outcome.hpp"
#include "src/cli/verbs.hpp"

namespace tamblet {

namespace {

// Exit status for every command line the parser rejects, whatever its own
// error code.
constexpr int REJECTED_EXIT_STATUS = 1;

// Every verb besides `create` and `read`, in the order the help lists them.
constexpr Verb (*const VERB_REGISTRATIONS[])(CLI::App&) = {
    add_pack_verb,
    add_check_verb,
    add_mount_verb,
    add_umount_verb,
    add_info_verb,
    add_ls_verb,
    add_stat_verb,
    add_cat_verb,
    add_extract_verb,
    add_verify_verb,
    add_put_verb,
    add_mkdir_verb,
    add_rm_verb,
    add_mv_verb,
    add_ln_verb,
    add_map_verb,
    add_diff_verb,
    add_repair_verb,
    add_undo_verb,
};

// "-s/--source" for the option -s,--source.
std::string display_name(const CLI::Option& option) {
  return fmt::format("-{}/--{}", option.get_snames().front(), option.get_lnames().front());
}

// The value of a top-level option that every invocation needs.
std::string_view fetch(const CLI::Option& option, const std::string& value) {
  if (option.count() == 0) {
    ostrel_fs::util::fatal(fmt::format("missing option {}", display_name(option)));
  }
  if (!ostrel_fs::util::is_valid_utf8(value)) {
    ostrel_fs::util::fatal(
        fmt::format("the value of option {} is not valid UTF-8", display_name(option)));
  }
  return value;
}

}  // namespace

CommandLine::CommandLine() : app_("", "Tamblet") {
  source_option_ = app_.add_option("-s,--source", source_, "Source filesystem dir");
  target_option_ = app_.add_option("-t,--target", target_, "Filesystem target dir");
  name_option_ = app_.add_option("-n,--name", name_, "Filesystem img name");
  create_command_ = app_.add_subcommand("create", "Create a new fs img");
  read_command_ = app_.add_subcommand("read", "Read a exists fs image");
  std::vector<std::string> topics{"create", "read"};
  for (const auto add_verb : VERB_REGISTRATIONS) {
    Verb verb = add_verb(app_);
    topics.push_back(verb.command->get_name());
    verbs_.push_back(std::move(verb));
  }
  help_command_ = app_.add_subcommand("help", "Print this message or the help of a subcommand");
  help_command_->add_option("subcommand", help_topic_, "Subcommand to describe")
      ->check(CLI::IsMember(topics));
  app_.set_version_flag("-V,--version", "Tamblet", "Print version information");
  app_.require_subcommand(0, 1);
  app_.failure_message(CLI::FailureMessage::help);
}

const Verb* CommandLine::chosen_verb() const {
  for (const Verb& verb : verbs_) {
    if (verb.command->parsed()) return &verb;
  }
  return nullptr;
}

std::optional<int> CommandLine::settle(const Verb& verb) const {
  // The top-level options belong to `create` and `read` only.
  for (const CLI::Option* option : {source_option_, target_option_, name_option_}) {
    if (option->count() != 0) {
      const std::string message = fmt::format("{} belongs to create and read, not to {}",
                                              display_name(*option), verb.command->get_name());
      fmt::print(stderr, "{}\n", message);
      return outcome::finish_rejected(message, json_, REJECTED_EXIT_STATUS);
    }
  }
  if (!verb.settle) return std::nullopt;
  if (const auto rejected = verb.settle()) {
    fmt::print(stderr, "{}\n", *rejected);
    return outcome::finish_rejected(*rejected, json_, REJECTED_EXIT_STATUS);
  }
  return std::nullopt;
}

std::optional<int> CommandLine::parse(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) json_ = json_ || std::string_view(argv[i]) == "--json";
  try {
    app_.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version text is handed to standard output in one piece, so
    // that a failure to write it keeps the host's reason.
    std::ostringstream help;
    const int status = app_.exit(error, help);
    std::fputs(help.str().c_str(), stdout);
    if (status == 0) return outcome::finish_output("tamblet", 0);
    return outcome::finish_rejected(error.what(), json_, REJECTED_EXIT_STATUS);
  }
  if (help_command_->parsed()) {
    std::fputs(help_text().c_str(), stdout);
    return outcome::finish_output("tamblet", 0);
  }
  if (const Verb* verb = chosen_verb()) return settle(*verb);
  return std::nullopt;
}

std::string CommandLine::help_text() const {
  // `help()` on the top level would describe the selected subcommand, which is
  // `help` itself, so the top level's text is made directly.
  if (help_topic_.empty()) {
    return app_.get_formatter()->make_help(&app_, app_.get_name(), CLI::AppFormatMode::Normal);
  }
  return app_.get_subcommand(help_topic_)->help(app_.get_name());
}

int CommandLine::dispatch() const {
  if (const Verb* verb = chosen_verb()) return run_verb(*verb);
  const int status = run_classic();
  // The classic flows end in their fatal error when their output is lost.
  if (const auto failure = outcome::output_failure()) ostrel_fs::util::fatal(*failure);
  return status;
}

int CommandLine::run_verb(const Verb& verb) const {
  const std::string name = verb.command->get_name();
  const CLI::Option* json_option = verb.command->get_option_no_throw("--json");
  const bool json = json_option != nullptr && json_option->count() > 0;
  int status = ostrel_fs::util::FATAL_EXIT_STATUS;
  try {
    status = verb.run();
  } catch (const ostrel_fs::util::FatalError& error) {
    // Already printed.
    outcome::note_error(error.what());
  } catch (const std::exception& error) {
    std::fflush(stdout);
    fmt::print(stderr, "unexpected error: {}\n", error.what());
    outcome::note_error(fmt::format("unexpected error: {}", error.what()));
  }
  return outcome::finish(name, json, status);
}

int CommandLine::run_classic() const {
  FlowArgs args;
  args.source = fetch(*source_option_, source_);
  args.target = fetch(*target_option_, target_);
  args.name = fetch(*name_option_, name_);
  args.image_path = fmt::format("{}/{}", args.target, args.name);

  if (create_command_->parsed()) {
    run_create(args);
  } else if (read_command_->parsed()) {
    run_read(args);
  } else {
    fmt::print("Subcommands not match\n");
    return 0;
  }
  return ostrel_fs::util::fatal_pending() ? ostrel_fs::util::FATAL_EXIT_STATUS : 0;
}

}  // namespace tamblet
