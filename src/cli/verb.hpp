#pragma once
// What the verbs other than `create` and `read` share: how a verb joins the
// command line, its error lines and its JSON output. The read-only opening of
// an image for the inspecting verbs is in src/view/image_open.hpp.
//
//   tamblet VERB [OPTIONS] IMAGE [ARGS]
//
// A verb's options and arguments belong to its own subcommand and come after
// the verb. Every verb lives in its own folder under src/ with one
// registration function, listed in src/cli/verbs.hpp and called by the
// command line.

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "src/cli/exit_status.hpp"

namespace tamblet {

// The groups of the overview (`tamblet` without a verb, `tamblet --help`), in
// the order it shows them.
enum class VerbGroup {
  Build,    // make a new image
  View,  // look at an image without changing it
  Change,   // change an image in place
  Mount,    // serve an image to the kernel
  Other,    // a verb that has not said where it belongs
};

// A verb on the command line: its subcommand (owned by the application) and
// what runs when it was chosen, after a successful parse; `run` returns the
// exit status. `settle`, when given, runs first and takes what the parser
// cannot judge (a value it does not understand, the last of two settings); it
// returns the one-line reason when the command line is to be rejected (a
// usage error, EXIT_USAGE). `group` and `example` (one command line, without
// the leading "tamblet ") place the verb in the overview and the manual.
struct Verb {
  CLI::App* command = nullptr;
  std::function<int()> run;
  std::function<std::optional<std::string>()> settle;
  VerbGroup group = VerbGroup::Other;
  std::string example;
};

// Error and warning lines of one verb on standard error, "VERB: MESSAGE",
// each one line: control characters in the message are escaped as in listings.
// Any error or warning makes the verb's status EXIT_FAILED.
class Report {
 public:
  explicit Report(std::string verb) : verb_(std::move(verb)) {}

  void error(std::string_view message);
  // "VERB: warning: MESSAGE"
  void warning(std::string_view message);
  // An image fault met at `path` (shown escaped): "VERB: PATH: FAULT".
  void fault(std::string_view path, const ostrel_fs_sfs::ImageFault& fault);

  bool failed() const noexcept { return failed_; }
  int status() const noexcept { return failed_ ? EXIT_FAILED : EXIT_OK; }

 private:
  std::string verb_;
  bool failed_ = false;
};

// Prints `doc` on standard output as one JSON document (indented by two
// spaces) and a newline. Text that is not UTF-8 is replaced by U+FFFD rather
// than failing.
void print_json(const nlohmann::ordered_json& doc);

// "IMAGE: cannot open: REASON", what every verb says when the host refuses to
// open its image.
std::string cannot_open_text(std::string_view image, const std::error_code& error);

// A JSON array printed one element at a time, exactly as print_json prints
// the whole array, so that a long listing is never held in memory.
class JsonArrayPrinter {
 public:
  void add(const nlohmann::ordered_json& element);
  // Closes the array ("[]" when it got nothing) and counts it as the verb's
  // document.
  void end();

 private:
  bool started_ = false;
};

// Adds the positional IMAGE argument every verb takes first.
CLI::Option* add_image_argument(CLI::App& command, std::string& path);

}  // namespace tamblet
