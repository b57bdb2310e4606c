/*
 * Gives the verbs their common error reporting, image opening, JSON output and IMAGE argument.
 * Failures end up in Report::error, which escapes the whole line, so callers pass paths and names
 * raw. The failure mark is not cleared here, so one message decides the verb's final status.
 */
#include "src/verb.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "ostrel-fs/src/dev/std_impl.hpp"
#include "src/escape.hpp"

namespace tamblet {

void Report::error(std::string_view message) {
  // Flushing first keeps earlier listing output ahead of this line when both streams share a
  // terminal or file.
  std::fflush(stdout);
  fmt::print(stderr, "{}: {}\n", verb_, escape_text(message));
  failed_ = true;
}

void Report::warning(std::string_view message) {
  std::fflush(stdout);
  fmt::print(stderr, "{}: warning: {}\n", verb_, escape_text(message));
  failed_ = true;
}

void Report::fault(std::string_view path, const ostrel_fs_sfs::ImageFault& fault) {
  error(fmt::format("{}: {}", path, fault.message));
}

std::string entry_fault_text(std::string_view dir, const ostrel_fs_sfs::DirEntry& entry) {
  const std::string fault = entry.fault.value_or("sound");
  // Both tests are needed: a complete entry whose name is empty still prints as `named ""`.
  if (entry.name.empty() && fault.starts_with("partial entry")) {
    return fmt::format("{}: entry {}: {}", dir, entry.index, fault);
  }
  return fmt::format("{}: entry {} named \"{}\": {}", dir, entry.index, entry.name, fault);
}

std::optional<ostrel_fs_sfs::ImageReader> open_image(Report& report, const std::string& path) {
  auto device = ostrel_fs::dev::HostFileDevice::open_read_only(path);
  if (!device) {
    report.error(fmt::format("cannot open {}: {}", path, device.error().message()));
    return std::nullopt;
  }
  // The reader takes over the device, so `device` must not be used afterwards.
  auto reader = ostrel_fs_sfs::ImageReader::open(std::move(*device));
  if (!reader) {
    report.error(fmt::format("{}: {}", path, reader.error().message));
    return std::nullopt;
  }
  return std::move(*reader);
}

void print_json(const nlohmann::ordered_json& doc) {
  const std::string text =
      doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  fmt::print("{}\n", text);
}

CLI::Option* add_image_argument(CLI::App& command, std::string& path) {
  // CLI11 keeps a reference to `path` and fills it while parsing, so the string must outlive the
  // parse.
  return command.add_option("IMAGE", path, "The image file")->required();
}

}  // namespace tamblet
