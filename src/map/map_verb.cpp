// `tamblet map [-o FILE] [--svg] IMAGE`: a picture of the image block by
// block. By default one self-contained HTML page (IMAGE.map.html) to explore
// in a browser; with --svg a static SVG picture (IMAGE.map.svg). `-o -`
// writes to standard output.
//
// The image is opened read-only; the roles come from the checker's block
// ledger, so a damaged image is drawn with its damage (status 1, one line
// saying how many problems the check found).

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "src/map/block_roles.hpp"
#include "src/map/image_tree.hpp"
#include "src/map/page.hpp"
#include "src/map/page_data.hpp"
#include "src/map/svg.hpp"
#include "src/cli/verbs.hpp"

namespace tamblet {

namespace {

struct MapOptions {
  std::string image;
  std::string output;
  bool svg = false;
};

std::string output_path(const MapOptions& options) {
  if (!options.output.empty()) return options.output;
  return options.image + (options.svg ? ".map.svg" : ".map.html");
}

// Whether `a` and `b` name one file that exists.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Writes `text` to `path` ("-": standard output); reports a failure.
bool write_output(Report& report, const std::string& path, const std::string& text) {
  if (path == "-") {
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                    std::fflush(stdout) == 0;
    if (!ok) report.error(fmt::format("cannot write standard output: {}", std::strerror(errno)));
    return ok;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    report.error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int saved = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    report.error(fmt::format("cannot write {}: {}", path, std::strerror(written ? errno : saved)));
    return false;
  }
  return true;
}

int run_map(const MapOptions& options) {
  Report report("map");
  const std::string out = output_path(options);
  if (out != "-" && same_file(out, options.image)) {
    report.error(fmt::format("{}: the output would overwrite the image; choose another with -o",
                             out));
    return EXIT_FAILED;
  }
  auto device = ostrel_fs::dev::HostFileDevice::open_read_only(options.image);
  if (!device) {
    report.error(cannot_open_text(options.image, device.error()));
    return EXIT_UNUSABLE;
  }
  auto reader = ostrel_fs_sfs::ImageReader::open(*device);
  if (!reader) {
    report.error(fmt::format("{}: {}", options.image, reader.error().message));
    return EXIT_UNUSABLE;
  }
  ostrel_fs_sfs::check::BlockLedger ledger;
  const auto check = ostrel_fs_sfs::check::check_volume(**device, &ledger);
  const map::BlockRoles roles = map::classify(reader->super_block(), ledger);
  const std::string name = std::filesystem::path(options.image).filename().string();
  std::string text;
  if (options.svg) {
    text = map::render_svg(roles, fmt::format("Block map of {}", name));
  } else {
    const auto tree = map::walk_tree(*reader);
    text = map::render_page(
        map::page_data({name, reader->super_block(), &ledger, &check, &roles, &tree}));
  }
  if (!write_output(report, out, text)) return EXIT_FAILED;
  if (!check.violations.empty()) {
    const size_t n = check.violations.size();
    report.error(fmt::format("{}: the check finds {} problem{} (drawn in the map; see tamblet check)",
                             options.image, n, n == 1 ? "" : "s"));
  }
  return report.status();
}

}  // namespace

Verb add_map_verb(CLI::App& app) {
  auto options = std::make_shared<MapOptions>();
  CLI::App* command = app.add_subcommand(
      "map", "Draw every block of an image as an HTML page to explore (or an SVG picture)");
  command->add_option("-o,--output", options->output,
                      "Where to write (default IMAGE.map.html, or IMAGE.map.svg with --svg; "
                      "- for standard output)");
  command->add_flag("--svg", options->svg, "Write a static SVG picture instead of the page");
  add_image_argument(*command, options->image);
  return {command, [options] { return run_map(*options); }, {}, VerbGroup::View,
          "map rootfs.img"};
}

}  // namespace tamblet
