// `tamblet check [--json] IMAGE`: a read-only consistency check of the whole
// image (the library's `check_volume`), in the manner of `e2fsck -n`.
//
// The image is opened read-only and never written. Violations are printed as
// the checker finds them, so nothing is held: text output is one violation
// per line on standard output, nothing for a clean image. `--json`: one
// document {"violations": [{"message": ..., "code": ..., "inode": N,
// "block": N}, ...], "omitted": {CODE: N, ...}, "ok": bool} on standard
// output, "inode" and "block" present where the violation names one. At most
// SHOWN_PER_KIND violations of one kind (one fault code) are printed; how
// many more were found is said at the end, as a line "and N more violations
// of kind CODE (not shown)" or in "omitted". When the image cannot be used at
// all (it cannot be opened or is neither a regular file nor a block device,
// it is shorter than its super block, or its magic is wrong, so it is not an
// SFS image and nothing else can be checked) the reason is one line
// "check: IMAGE: ..." on standard error, as every verb words it, and nothing
// goes to standard output (with --json, the command line's error document,
// src/cli/outcome.hpp); status 2. Damage found ends with status 4, as
// e2fsck's "errors left uncorrected".
//
// Its registration, `add_check_verb`, is declared in src/cli/verbs.hpp.

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "src/cli/exit_status.hpp"
#include "src/cli/outcome.hpp"
#include "src/cli/verbs.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::check::Violation;
using ostrel_fs_sfs::format::FaultCode;
using ostrel_fs_sfs::format::fault_name;

// The most violations of one kind printed; the rest are counted.
constexpr uint64_t SHOWN_PER_KIND = 100;

struct CheckOptions {
  std::string image;
  bool json = false;
};

// "check: MESSAGE" on standard error.
void error_line(std::string_view message) {
  std::fflush(stdout);
  fmt::print(stderr, "check: {}\n", message);
  outcome::note_error(message);
}

bool makes_unusable(FaultCode code) {
  return code == FaultCode::SuperBlockUnreadable || code == FaultCode::NotSfs;
}

// Prints violations as they come, SHOWN_PER_KIND of each kind, in text or
// as the JSON document; `finish` closes the output.
class ViolationPrinter {
 public:
  ViolationPrinter(std::string image, bool json) : image_(std::move(image)), json_(json) {}

  void take(const Violation& violation) {
    if (makes_unusable(violation.code)) {
      error_line(fmt::format("{}: {}", image_, violation.message));
      return;
    }
    if (++seen_[violation.code] > SHOWN_PER_KIND) return;
    if (!json_) {
      fmt::print("{}\n", violation.message);
      return;
    }
    nlohmann::ordered_json item;
    item["message"] = violation.message;
    item["code"] = fault_name(violation.code);
    if (violation.inode) item["inode"] = *violation.inode;
    if (violation.block) item["block"] = *violation.block;
    // Messages are valid UTF-8 (names from the image are escaped in them);
    // the replacement only guards against a fault there.
    fmt::print("{}    {}", printed_ == 0 ? "{\n  \"violations\": [\n" : ",\n",
               item.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    ++printed_;
  }

  void finish(bool ok) {
    if (!json_) {
      for (const auto& [code, count] : seen_) {
        if (count <= SHOWN_PER_KIND) continue;
        fmt::print("and {} more violations of kind {} (not shown)\n", count - SHOWN_PER_KIND,
                   fault_name(code));
      }
      return;
    }
    fmt::print("{}", printed_ == 0 ? "{\n  \"violations\": [],\n" : "\n  ],\n");
    nlohmann::ordered_json omitted = nlohmann::ordered_json::object();
    for (const auto& [code, count] : seen_) {
      if (count > SHOWN_PER_KIND) omitted[std::string(fault_name(code))] = count - SHOWN_PER_KIND;
    }
    fmt::print("  \"omitted\": {},\n  \"ok\": {}\n}}\n", omitted.dump(), ok ? "true" : "false");
    outcome::note_json_document();
  }

 private:
  std::string image_;
  bool json_;
  std::map<FaultCode, uint64_t> seen_;
  uint64_t printed_ = 0;
};

int run_check(const CheckOptions& options) {
  // Read-only: the check works on a file the user cannot write, and the
  // device could not write it even by mistake.
  const auto device = ostrel_fs::dev::HostFileDevice::open_read_only(options.image);
  if (!device) {
    error_line(cannot_open_text(options.image, device.error()));
    return EXIT_UNUSABLE;
  }
  // An image that cannot be used at all is told in the words every verb uses.
  if (auto reader = ostrel_fs_sfs::ImageReader::open(*device); !reader) {
    error_line(fmt::format("{}: {}", options.image, reader.error().message));
    return EXIT_UNUSABLE;
  }
  ViolationPrinter printer(options.image, options.json);
  const auto summary = ostrel_fs_sfs::check::check_volume(
      **device, [&printer](const Violation& violation) { printer.take(violation); });
  if (!summary.usable) return EXIT_UNUSABLE;
  printer.finish(summary.ok());
  return summary.ok() ? EXIT_OK : EXIT_DAMAGE_LEFT;
}

}  // namespace

Verb add_check_verb(CLI::App& app) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* command = app.add_subcommand(
      "check", "Check an image's consistency without changing it (status 4: damage found)");
  command->add_flag("--json", options->json, "Print one JSON document instead of text");
  add_image_argument(*command, options->image);
  return {command, [options] { return run_check(*options); }, {}, VerbGroup::View,
          "check rootfs.img"};
}

}  // namespace tamblet
