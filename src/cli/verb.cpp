#include "src/cli/verb.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "src/cli/escape.hpp"
#include "src/cli/outcome.hpp"

namespace tamblet {

void Report::error(std::string_view message) {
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

void print_json(const nlohmann::ordered_json& doc) {
  const std::string text =
      doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  fmt::print("{}\n", text);
  outcome::note_json_document();
}

CLI::Option* add_image_argument(CLI::App& command, std::string& path) {
  return command.add_option("IMAGE", path, "The image file")->required();
}

}  // namespace tamblet
