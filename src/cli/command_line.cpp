#include "src/cli/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/utf8.hpp"
#include "src/classic/flows.hpp"
#include "src/cli/completion.hpp"
#include "src/cli/help_text.hpp"
#include "src/cli/outcome.hpp"
#include "src/cli/usage_error.hpp"
#include "src/cli/verbs.hpp"

namespace tamblet {

namespace {

// Exit status of a classic command line (or one naming no verb at all) that
// is rejected, as the parser has always given it.
constexpr int REJECTED_EXIT_STATUS = 1;

// Every verb besides `create` and `read`, in the order the overview lists
// them within their groups.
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

bool is_classic(std::string_view name) { return name == "create" || name == "read"; }

}  // namespace

CommandLine::CommandLine() : app_("", "Tamblet") {
  source_option_ = app_.add_option("-s,--source", source_, "Source filesystem dir");
  target_option_ = app_.add_option("-t,--target", target_, "Filesystem target dir");
  name_option_ = app_.add_option("-n,--name", name_, "Filesystem img name");
  create_command_ = app_.add_subcommand("create", "Create a new fs img");
  read_command_ = app_.add_subcommand("read", "Read a exists fs image");
  for (const auto add_verb : VERB_REGISTRATIONS) verbs_.push_back(add_verb(app_));
  verbs_.push_back(add_completion_verb(app_, verbs_));
  help_command_ = app_.add_subcommand("help", "Print the overview or the help of a verb");
  help_command_->add_option("VERB", help_topic_, "The verb to describe")
      ->check(CLI::IsMember(verb_names()));
  app_.set_version_flag("-V,--version", "tamblet " TAMBLET_VERSION, "Print the version");
  app_.require_subcommand(0, 1);
}

const Verb* CommandLine::find_verb(std::string_view name) const {
  for (const Verb& verb : verbs_) {
    if (verb.command->get_name() == name) return &verb;
  }
  return nullptr;
}

const Verb* CommandLine::chosen_verb() const {
  for (const Verb& verb : verbs_) {
    if (verb.command->parsed()) return &verb;
  }
  return nullptr;
}

std::vector<std::string> CommandLine::verb_names() const {
  std::vector<std::string> names{"create", "read"};
  for (const Verb& verb : verbs_) names.push_back(verb.command->get_name());
  return names;
}

int CommandLine::reject(const std::string& problem, const std::optional<std::string>& word) const {
  const Verb* verb = word ? find_verb(*word) : nullptr;
  std::fflush(stdout);
  if (verb != nullptr) {
    fmt::print(stderr, "{}: {}\nsee 'tamblet help {}'\n", *word, problem, *word);
    return outcome::finish_rejected(problem, json_, EXIT_USAGE);
  }
  const bool classic = word && is_classic(*word);
  fmt::print(stderr, "tamblet: {}\nsee 'tamblet help{}'\n", problem,
             classic ? " " + *word : std::string());
  // A first word that names no verb is a verb's usage error; a command line
  // that starts with options is the classic interface's, which keeps its 1.
  const bool verb_usage = word && !classic && !starts_with_option_;
  return outcome::finish_rejected(problem, json_, verb_usage ? EXIT_USAGE : REJECTED_EXIT_STATUS);
}

std::optional<int> CommandLine::settle(const Verb& verb) const {
  const std::string name = verb.command->get_name();
  // The top-level options belong to `create` and `read` only.
  for (const CLI::Option* option : {source_option_, target_option_, name_option_}) {
    if (option->count() != 0) {
      return reject(fmt::format("{} belongs to create and read, not to {}", display_name(*option),
                                name),
                    name);
    }
  }
  if (!verb.settle) return std::nullopt;
  if (const auto rejected = verb.settle()) return reject(*rejected, name);
  return std::nullopt;
}

int CommandLine::handle_parse_error(const CLI::ParseError& error,
                                    const std::optional<std::string>& word) {
  if (dynamic_cast<const CLI::CallForHelp*>(&error) != nullptr ||
      dynamic_cast<const CLI::CallForAllHelp*>(&error) != nullptr) {
    const bool known = word && (find_verb(*word) != nullptr || is_classic(*word));
    // Handed to standard output in one piece, so that a failure to write it
    // keeps the host's reason.
    std::fputs(help_text(known ? *word : std::string()).c_str(), stdout);
    return outcome::finish_output("tamblet", 0);
  }
  if (dynamic_cast<const CLI::CallForVersion*>(&error) != nullptr) {
    fmt::print("tamblet {}\n", TAMBLET_VERSION);
    return outcome::finish_output("tamblet", 0);
  }
  const std::vector<std::string> names = verb_names();
  if (word == "help" && dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    // `tamblet help bogus`: the topic is a verb the tool does not have.
    const auto at = std::find(args_.begin(), args_.end(), "help");
    if (at != args_.end() && at + 1 != args_.end()) {
      return reject(unknown_verb_text(*(at + 1), names), word);
    }
  }
  const CLI::App* command = nullptr;
  if (word && (find_verb(*word) != nullptr || is_classic(*word) || *word == "help")) {
    command = app_.get_subcommand(*word);
  } else if (word) {
    // The first word names no verb, whatever else the parser found wrong.
    return reject(unknown_verb_text(*word, names), word);
  }
  return reject(rejection_text(error, app_, command, names), word);
}

std::optional<int> CommandLine::parse(int argc, const char* const* argv) {
  no_arguments_ = argc <= 1;
  starts_with_option_ = argc > 1 && argv[1][0] == '-';
  args_.assign(argv + std::min(argc, 1), argv + argc);
  for (int i = 1; i < argc; ++i) json_ = json_ || std::string_view(argv[i]) == "--json";
  const std::optional<std::string> word = verb_word(argc, argv);
  try {
    app_.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return handle_parse_error(error, word);
  }
  if (help_command_->parsed()) {
    std::fputs(help_text(help_topic_).c_str(), stdout);
    return outcome::finish_output("tamblet", 0);
  }
  if (const Verb* verb = chosen_verb()) return settle(*verb);
  return std::nullopt;
}

std::string CommandLine::help_text(const std::string& topic) const {
  if (topic.empty()) return overview_text(verbs_);
  if (is_classic(topic)) return classic_help_text(topic);
  return verb_help_text(*find_verb(topic));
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
  if (no_arguments_) {
    // What the tool is and how to use it, as the message of the fatal error
    // every invocation without -s ends with.
    std::string overview = overview_text(verbs_);
    overview.pop_back();
    ostrel_fs::util::fatal(overview);
  }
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
