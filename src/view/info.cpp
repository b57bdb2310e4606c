// `tamblet info [-h] [--json] IMAGE...`: the super block, the block size, the
// capacity, and the used and free blocks counted in the free map, for each
// IMAGE in turn (with several, each under an "IMAGE:" heading, separated by
// an empty line; with --json an array of the documents). -h adds the sizes
// as `df -h` shows them (512M). The status is the worst of the images'.
// Every inode takes one block of its own, so each free block can hold a new
// inode: the inode-capable blocks are the free blocks, shown apart for those
// who look for an inode count.

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>
#include <nlohmann/json.hpp>

#include "src/cli/escape.hpp"
#include "src/cli/human_size.hpp"
#include "src/cli/verbs.hpp"
#include "src/view/image_open.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::ImageReader;
using ostrel_fs_sfs::structs::BLOCK_SIZE;

struct InfoOptions {
  std::vector<std::string> images;
  bool human = false;
  bool json = false;
};

// The info text, or nothing (reported) when the field holds no text.
std::optional<std::string> info_text(const ostrel_fs_sfs::structs::Str32& info, Report& report) {
  const auto text = info.as_ref();
  if (text) return std::string(*text);
  report.error(text.error() == ostrel_fs_sfs::structs::StrError::NoTerminator
                   ? "super block: the info text has no terminating zero byte"
                   : "super block: the info text is not valid UTF-8");
  return std::nullopt;
}

// The information on one image: its JSON document added to `docs`, or its
// text printed. Returns the image's status.
int info_of(const std::string& image, const InfoOptions& options, nlohmann::ordered_json& docs) {
  Report report("info");
  const auto reader = open_image(report, image);
  if (!reader) return EXIT_UNUSABLE;
  const auto& sb = reader->super_block();
  const auto info = info_text(sb.info, report);
  const auto free = reader->count_free_blocks();
  if (!free) report.error(free.error().message);
  const uint64_t capacity = uint64_t{sb.blocks} * BLOCK_SIZE;

  if (options.json) {
    nlohmann::ordered_json doc;
    doc["magic"] = sb.magic;
    doc["blocks"] = sb.blocks;
    doc["unused_blocks"] = sb.unused_blocks;
    doc["info"] = info ? nlohmann::ordered_json(*info) : nlohmann::ordered_json(nullptr);
    doc["freemap_blocks"] = sb.freemap_blocks;
    doc["block_size"] = BLOCK_SIZE;
    doc["capacity"] = capacity;
    doc["used_blocks"] = free ? nlohmann::ordered_json(sb.blocks - *free) : nlohmann::ordered_json(nullptr);
    doc["free_blocks"] = free ? nlohmann::ordered_json(*free) : nlohmann::ordered_json(nullptr);
    doc["inode_capable_blocks"] = free ? nlohmann::ordered_json(*free) : nlohmann::ordered_json(nullptr);
    docs.push_back(std::move(doc));
    return report.status();
  }
  const auto end = std::find(sb.info.bytes.begin(), sb.info.bytes.end(), uint8_t{0});
  const std::string shown_info = escape_text(std::string(sb.info.bytes.begin(), end));
  fmt::print("magic: 0x{:08X}\n", sb.magic);
  fmt::print("blocks: {}\n", sb.blocks);
  fmt::print("unused blocks: {}\n", sb.unused_blocks);
  fmt::print("info: {}\n", shown_info);
  fmt::print("freemap blocks: {}\n", sb.freemap_blocks);
  fmt::print("block size: {}\n", BLOCK_SIZE);
  // With -h, the sizes as `df -h` shows them after the counts.
  const auto size = [&](uint64_t blocks) {
    return options.human ? fmt::format(" ({})", human_size(blocks * BLOCK_SIZE)) : std::string();
  };
  fmt::print("capacity: {} bytes{}\n", capacity, size(sb.blocks));
  if (free) {
    fmt::print("used blocks: {}{}\n", sb.blocks - *free, size(sb.blocks - *free));
    fmt::print("free blocks: {}{}\n", *free, size(*free));
    fmt::print("inode-capable blocks: {} (one new inode per free block)\n", *free);
  }
  return report.status();
}

int run_info(const InfoOptions& options) {
  nlohmann::ordered_json docs = nlohmann::ordered_json::array();
  int status = EXIT_OK;
  for (size_t i = 0; i < options.images.size(); ++i) {
    const std::string& image = options.images[i];
    if (!options.json && options.images.size() > 1) {
      fmt::print("{}{}:\n", i == 0 ? "" : "\n", escape_text(image));
    }
    status = std::max(status, info_of(image, options, docs));
  }
  if (options.json && options.images.size() > 1) {
    print_json(docs);
  } else if (options.json && !docs.empty()) {
    print_json(docs.front());
  }
  return status;
}

}  // namespace

Verb add_info_verb(CLI::App& app) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* command = app.add_subcommand(
      "info", "Print an image's super block and how many blocks are used");
  command->set_help_flag("--help", "Print this help and exit");
  command->add_flag("-h", options->human, "Add the sizes as 512M, 40K (as df -h)");
  command->add_flag("--json", options->json, "Print one JSON document");
  command->add_option("IMAGE", options->images, "The image files")->required();
  return {command, [options] { return run_info(*options); }, {}, VerbGroup::View,
          "info rootfs.img"};
}

}  // namespace tamblet
