#include "src/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::check::CheckReport;

nlohmann::ordered_json to_json(const CheckReport& report) {
  nlohmann::ordered_json violations = nlohmann::ordered_json::array();
  for (const auto& violation : report.violations) {
    nlohmann::ordered_json item;
    item["message"] = violation.message;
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
}

// Opens the image read-only: the check works on a file the user cannot write,
// and the device could not write it even by mistake. Only a regular file or a
// block device is taken; O_NONBLOCK keeps a FIFO from blocking the open.
std::expected<int, std::string> open_image(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  struct stat status{};
  std::string refused;
  if (::fstat(fd, &status) != 0) {
    refused = std::error_code(errno, std::system_category()).message();
  } else if (S_ISDIR(status.st_mode)) {
    refused = std::error_code(EISDIR, std::system_category()).message();
  } else if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
    refused = "not a regular file or block device";
  }
  if (refused.empty()) return fd;
  ::close(fd);
  return std::unexpected(refused);
}

}  // namespace

CLI::App* add_check_command(CLI::App& app, CheckOptions& options) {
  CLI::App* command = app.add_subcommand(
      "check", "Check an image's consistency without changing it (status 1: violations found)");
  command->add_flag("--json", options.json, "Print one JSON document instead of text");
  command->add_option("IMAGE", options.image, "The image file")->required();
  return command;
}

int check_command(const CheckOptions& options) {
  const auto opened = open_image(options.image);
  if (!opened) {
    error_line(fmt::format("cannot open {}: {}", options.image, opened.error()));
    return CHECK_UNUSABLE;
  }
  ostrel_fs::dev::HostFileDevice device(*opened);
  const CheckReport report = ostrel_fs_sfs::check::check_volume(device);
  if (!report.usable) {
    for (const auto& violation : report.violations) {
      error_line(fmt::format("{}: {}", options.image, violation.message));
    }
    return CHECK_UNUSABLE;
  }
  if (options.json) {
    // Messages are valid UTF-8 (names from the image are escaped in them);
    // replacement only guards against a fault there.
    fmt::print("{}\n", to_json(report).dump(2, ' ', false,
                                            nlohmann::ordered_json::error_handler_t::replace));
  } else {
    for (const auto& violation : report.violations) fmt::print("{}\n", violation.message);
  }
  return report.ok() ? CHECK_CLEAN : CHECK_VIOLATIONS;
}

}  // namespace tamblet
