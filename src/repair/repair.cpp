// `tamblet repair [--dry-run] [--undo FILE | --no-undo] [--json] [--quiet]
// IMAGE`: mends a damaged image (the library's `plan_repair`), in the manner
// of `e2fsck -y`, after saving the old bytes of every block it changes into
// an undo file (IMAGE.undo by default) that `tamblet undo` applies.
//
// Text output: one line per action on standard output, then what is left
// ("left: FAULT", one per fault the repair could not mend), then a summary
// line "repair: ...". --quiet drops the action lines and the summary.
// --json: one document {"status", "dry_run", "written", "undo", "actions":
// [{"action", "code", "message", "inode", "block", "path"}], "left":
// [{"code", "message", "inode", "block"}]}, "code" being the fault code (as
// `check --json` gives it) of the damage an action mends or that is left.
//
// Exit status: 0 the image was clean (not written); 1 repaired, and it now
// passes check; 2 unusable (cannot be opened or locked, not an SFS image, or
// the undo file cannot be saved); 4 damage is left, each fault listed. A dry
// run writes nothing and ends with the status the real run would.
//
// Its registration, `add_repair_verb`, is declared in src/cli/verbs.hpp.

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "ostrel-fs-sfs/src/repair/repair.hpp"
#include "src/cli/escape.hpp"
#include "src/cli/verbs.hpp"
#include "src/repair/image_update.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::repair::RepairPlan;

struct RepairOptions {
  std::string image;
  bool dry_run = false;
  std::string undo;
  bool no_undo = false;
  bool json = false;
  bool quiet = false;
};

// What the run did, for the summary and the status.
struct Outcome {
  int status = EXIT_OK;
  bool written = false;
  std::optional<std::string> undo;
  std::string summary;
};

// "repair: MESSAGE" on standard error, escaped as every verb's error lines are.
void error_line(std::string_view message) { Report("repair").error(message); }

const std::vector<ostrel_fs_sfs::check::Violation>& left_of(const RepairPlan& plan,
                                                            const Outcome& outcome) {
  return outcome.written || !plan.refused ? plan.after.violations : plan.before.violations;
}

nlohmann::ordered_json to_json(const RepairPlan& plan, const Outcome& outcome, bool dry_run) {
  nlohmann::ordered_json doc;
  doc["status"] = outcome.status == EXIT_OK       ? "clean"
                  : outcome.status == EXIT_FAILED ? "repaired"
                                                  : "damage_left";
  doc["dry_run"] = dry_run;
  doc["written"] = outcome.written;
  doc["undo"] = outcome.undo ? nlohmann::ordered_json(*outcome.undo) : nlohmann::ordered_json();
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const auto& action : plan.actions) {
    nlohmann::ordered_json item;
    item["action"] = std::string(code_name(action.code));
    item["code"] = std::string(ostrel_fs_sfs::format::fault_name(action.mends));
    item["message"] = action.message;
    if (action.inode) item["inode"] = *action.inode;
    if (action.block) item["block"] = *action.block;
    if (action.path) item["path"] = *action.path;
    actions.push_back(std::move(item));
  }
  doc["actions"] = std::move(actions);
  nlohmann::ordered_json left = nlohmann::ordered_json::array();
  for (const auto& violation : left_of(plan, outcome)) {
    nlohmann::ordered_json item;
    item["code"] = std::string(ostrel_fs_sfs::format::fault_name(violation.code));
    item["message"] = violation.message;
    if (violation.inode) item["inode"] = *violation.inode;
    if (violation.block) item["block"] = *violation.block;
    left.push_back(std::move(item));
  }
  doc["left"] = std::move(left);
  return doc;
}

void print_text(const RepairPlan& plan, const Outcome& outcome, bool quiet) {
  if (!quiet) {
    for (const auto& action : plan.actions) fmt::print("{}\n", escape_text(action.message));
  }
  for (const auto& violation : left_of(plan, outcome)) {
    fmt::print("left: {}\n", escape_text(violation.message));
  }
  if (!quiet) fmt::print("repair: {}\n", escape_text(outcome.summary));
}

std::string count_text(size_t n, std::string_view what) {
  return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
}

// Decides and, unless it is a dry run, carries out the plan.
Outcome carry_out(const RepairPlan& plan, const RepairOptions& options,
                  ostrel_fs::dev::Device& device) {
  Outcome outcome;
  if (plan.clean()) {
    outcome.summary = "the image is clean; nothing written";
    return outcome;
  }
  const size_t left = plan.after.violations.size();
  const bool better = !plan.changes.empty() && left < plan.before.violations.size();
  outcome.status = better && left == 0 ? EXIT_FAILED : EXIT_DAMAGE_LEFT;
  const std::string done = fmt::format("{} taken", count_text(plan.actions.size(), "action"));
  if (plan.refused || !better) {
    outcome.summary = fmt::format("{}; nothing written, {} left",
                                  plan.refused ? *plan.refused : "no repair lessens the damage",
                                  count_text(plan.before.violations.size(), "fault"));
    return outcome;
  }
  const std::string result = left == 0 ? "the image now passes check"
                                       : fmt::format("{} left", count_text(left, "fault"));
  if (options.dry_run) {
    outcome.summary = fmt::format("dry run: {} would be taken; {}; nothing written",
                                  count_text(plan.actions.size(), "action"), result);
    return outcome;
  }
  if (!options.no_undo) outcome.undo = options.undo.empty() ? options.image + ".undo" : options.undo;
  if (const auto written = write_changes(device, options.image, plan.changes, outcome.undo);
      !written) {
    error_line(written.error());
    outcome.status = EXIT_UNUSABLE;
    outcome.undo.reset();
    return outcome;
  }
  outcome.written = true;
  outcome.summary = fmt::format("{}, {} written; {}{}", done,
                                count_text(plan.changes.size(), "block"), result,
                                outcome.undo ? fmt::format("; undo file {}", *outcome.undo) : "");
  return outcome;
}

int run_repair(const RepairOptions& options) {
  const auto device = open_image_for_update(options.image, options.dry_run);
  if (!device) {
    error_line(device.error());
    return EXIT_UNUSABLE;
  }
  // An image that cannot be used at all is told in the words every verb uses.
  if (auto reader = ostrel_fs_sfs::ImageReader::open(*device); !reader) {
    error_line(fmt::format("{}: {}", options.image, reader.error().message));
    return EXIT_UNUSABLE;
  }
  const RepairPlan plan = ostrel_fs_sfs::repair::plan_repair(**device);
  if (!plan.before.usable) {
    for (const auto& violation : plan.before.violations) {
      error_line(fmt::format("{}: {}", options.image, violation.message));
    }
    return EXIT_UNUSABLE;
  }
  const Outcome outcome = carry_out(plan, options, **device);
  if (outcome.status == EXIT_UNUSABLE) return outcome.status;
  if (options.json) {
    print_json(to_json(plan, outcome, options.dry_run));
  } else {
    print_text(plan, outcome, options.quiet);
  }
  return outcome.status;
}

}  // namespace

Verb add_repair_verb(CLI::App& app) {
  auto options = std::make_shared<RepairOptions>();
  CLI::App* command = app.add_subcommand(
      "repair",
      "Mend a damaged image, saving an undo file first (status 1: repaired, 4: damage left)");
  command->add_flag("--dry-run", options->dry_run, "Print what would be done; write nothing");
  auto* undo = command->add_option("--undo", options->undo,
                                   "Save the undo file here (default: IMAGE.undo)");
  command->add_flag("--no-undo", options->no_undo, "Save no undo file")->excludes(undo);
  command->add_flag("--json", options->json, "Print one JSON document instead of text");
  command->add_flag("--quiet", options->quiet, "Print only the damage left");
  add_image_argument(*command, options->image);
  return {command, [options] { return run_repair(*options); }, {}, VerbGroup::Change,
          "repair rootfs.img"};
}

}  // namespace tamblet
