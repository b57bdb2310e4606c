// `tamblet check [--json] IMAGE`: a read-only consistency check of the whole
// image (the library's `check_volume`), in the manner of `e2fsck -n`.
//
// The image is opened read-only and never written. Text output: one violation
// per line on standard output, nothing for a clean image. `--json`: one
// document {"ok": bool, "violations": [{"message": ..., "inode": N, "block":
// N}, ...]} on standard output, "inode" and "block" present where the
// violation names one. When the image cannot be used at all (it cannot be
// opened or is neither a regular file nor a block device, it is shorter than
// its super block, or its magic is wrong, so it is not an SFS image and
// nothing else can be checked) the reason is one line "check: ..." on
// standard error and nothing goes to standard output (with --json, the
// command line's error document, src/cli/outcome.hpp).
//
// Its registration, `add_check_verb`, is declared in src/cli/verbs.hpp.

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "src/cli/exit_status.hpp"
#include "src/cli/outcome.hpp"
#include "src/cli/verbs.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::check::CheckReport;

struct CheckOptions {
  std::string image;
  bool json = false;
};

nlohmann::ordered_json to_json(const CheckReport& report) {
  nlohmann::ordered_json violations = nlohmann::ordered_json::array();
  for (const auto& violation : report.violations) {
    nlohmann::ordered_json item;
    item["message"] = violation.message;
    item["code"] = ostrel_fs_sfs::format::fault_name(violation.code);
    if (violation.inode) item["inode"] = *violation.inode;
    if (violation.block) item["block"] = *violation.block;
    violations.push_back(std::move(item));
  }
  nlohmann::ordered_json doc;
  doc["ok"] = report.ok();
  doc["violations"] = std::move(violations);
  return doc;
}

// "check: MESSAGE" on standard error.
void error_line(std::string_view message) {
  std::fflush(stdout);
  fmt::print(stderr, "check: {}\n", message);
  outcome::note_error(message);
}

int run_check(const CheckOptions& options) {
  // Read-only: the check works on a file the user cannot write, and the
  // device could not write it even by mistake.
  const auto device = ostrel_fs::dev::HostFileDevice::open_read_only(options.image);
  if (!device) {
    error_line(fmt::format("cannot open {}: {}", options.image, device.error().message()));
    return EXIT_UNUSABLE;
  }
  const CheckReport report = ostrel_fs_sfs::check::check_volume(**device);
  if (!report.usable) {
    for (const auto& violation : report.violations) {
      error_line(fmt::format("{}: {}", options.image, violation.message));
    }
    return EXIT_UNUSABLE;
  }
  if (options.json) {
    // Messages are valid UTF-8 (names from the image are escaped in them);
    // print_json's replacement only guards against a fault there.
    print_json(to_json(report));
  } else {
    for (const auto& violation : report.violations) fmt::print("{}\n", violation.message);
  }
  return report.ok() ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

Verb add_check_verb(CLI::App& app) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* command = app.add_subcommand(
      "check", "Check an image's consistency without changing it (status 1: violations found)");
  command->add_flag("--json", options->json, "Print one JSON document instead of text");
  add_image_argument(*command, options->image);
  return {command, [options] { return run_check(*options); }, {}};
}

}  // namespace tamblet
