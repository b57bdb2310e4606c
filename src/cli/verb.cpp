/*
 * Carries the messages and JSON of the verbs to the terminal and tells the outcome functions about
 * them. Report escapes a message, writes it to standard error and records it, which also turns its
 * status into a failure. JSON goes to standard output, either whole through print_json or in
 * pieces through JsonArrayPrinter, where end must follow the last add.
 */
#include "src/cli/verb.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include "ostrel-fs/src/dev/image_lock.hpp"
#include "src/cli/escape.hpp"
#include "src/cli/outcome.hpp"

namespace tamblet {

void Report::error(std::string_view message) {
  // Pending listing output goes out first, so that it appears before the error line when both
  // streams share a terminal.
  std::fflush(stdout);
  const std::string shown = escape_text(message);
  fmt::print(stderr, "{}: {}\n", verb_, shown);
  outcome::note_error(shown);
  failed_ = true;
}

void Report::warning(std::string_view message) {
  std::fflush(stdout);
  const std::string shown = "warning: " + escape_text(message);
  fmt::print(stderr, "{}: {}\n", verb_, shown);
  outcome::note_error(shown);
  failed_ = true;
}

void Report::fault(std::string_view path, const ostrel_fs_sfs::ImageFault& fault) {
  error(fmt::format("{}: {}", path, fault.message));
}

namespace {

std::string json_text(const nlohmann::ordered_json& doc) {
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void print_json(const nlohmann::ordered_json& doc) {
  fmt::print("{}\n", json_text(doc));
  outcome::note_json_document();
}

void JsonArrayPrinter::add(const nlohmann::ordered_json& element) {
  // Inside the array every line of the element is indented one level more;
  // strings hold no raw line breaks (they are escaped).
  std::string text = json_text(element);
  // The comma is written ahead of each later element, since add cannot know whether another will
  // follow.
  std::string indented = started_ ? ",\n  " : "[\n  ";
  indented.reserve(indented.size() + text.size() + text.size() / 8);
  for (const char c : text) {
    indented += c;
    if (c == '\n') indented += "  ";
  }
  fmt::print("{}", indented);
  started_ = true;
}

void JsonArrayPrinter::end() {
  fmt::print("{}\n", started_ ? "\n]" : "[]");
  outcome::note_json_document();
}

namespace {

// Whether process `pid` runs `tamblet mount` (or another program's `mount`
// verb), as its command line in /proc shows it.
bool runs_mount(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string arg;
  // Arguments in cmdline end in NUL bytes. If the process is gone the file does not open, the loop
  // reads nothing and the answer is false.
  while (std::getline(file, arg, '\0')) {
    if (arg == "mount") return true;
  }
  return false;
}

}  // namespace

std::string cannot_open_text(std::string_view image, const std::error_code& error) {
  std::string text = fmt::format("{}: cannot open: {}", image, error.message());
  if (error.category() == ostrel_fs::dev::image_in_use_category() && error.value() > 0) {
    const pid_t writer = ostrel_fs::dev::image_writer(std::string(image));
    // The note is added only when the process named by the error is also the one found as the
    // image's writer now, and has mount among its arguments.
    if (writer == error.value() && runs_mount(writer)) text += " (mounted read-write)";
  }
  return text;
}

// CLI11 keeps a reference to path and fills it while parsing, so the string has to outlive the
// parse.
CLI::Option* add_image_argument(CLI::App& command, std::string& path) {
  return command.add_option("IMAGE", path, "The image file")->required();
}

}  // namespace tamblet
