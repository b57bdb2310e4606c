// `tamblet stat [-h] [--json] IMAGE PATH...`: an inode's record and its block
// map, for each PATH in turn (the records separated by an empty line; with
// --json one object, or an array of them for several paths). -h shows the
// size as `ls -h` does (4.9K).
//
// Text output, one "key: value" line each:
//   path, inode, type, size, links, blocks, device id,
//   atime, mtime, ctime (seconds, then ISO 8601 UTC: src/view/time_text.hpp),
//   direct (the 12 slots as stored), indirect, db_indirect,
//   second level (the indirect blocks named by db_indirect),
//   data blocks (the content blocks in content order)
// The last two are lists of block numbers with runs of consecutive numbers
// written "7-1030"; "(none)" for an empty list. When the block map is
// damaged, the record is printed without those two lines and the fault is
// reported (status 1).

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "src/cli/escape.hpp"
#include "src/cli/human_size.hpp"
#include "src/cli/verbs.hpp"
#include "src/view/image_open.hpp"
#include "src/view/time_text.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::BlockMap;
using ostrel_fs_sfs::ResolvedPath;

struct StatOptions {
  std::string image;
  std::vector<std::string> paths;
  bool human = false;
  bool json = false;
};

// "7-9 12 20-21" for 7 8 9 12 20 21.
std::string runs(const std::vector<uint32_t>& blocks) {
  if (blocks.empty()) return "(none)";
  std::string text;
  for (size_t i = 0; i < blocks.size();) {
    size_t j = i;
    while (j + 1 < blocks.size() && uint64_t{blocks[j + 1]} == uint64_t{blocks[j]} + 1) ++j;
    if (!text.empty()) text += ' ';
    text += j == i ? fmt::format("{}", blocks[i]) : fmt::format("{}-{}", blocks[i], blocks[j]);
    i = j + 1;
  }
  return text;
}

void print_text(const ResolvedPath& found, const std::optional<BlockMap>& map, bool human) {
  const auto& disk = found.inode.disk;
  fmt::print("path: {}\n", escape_text(found.path));
  fmt::print("inode: {}\n", found.inode.id);
  fmt::print("type: {}\n", ostrel_fs_sfs::type_name(disk.file_type));
  fmt::print("size: {}\n", human ? human_size(disk.size) : fmt::format("{}", disk.size));
  fmt::print("links: {}\n", disk.nlinks);
  fmt::print("blocks: {}\n", disk.blocks);
  fmt::print("device id: {}\n", disk.device_inode_id);
  fmt::print("atime: {}\n", time_text(disk.atime_seconds, disk.atime_nanoseconds));
  fmt::print("mtime: {}\n", time_text(disk.mtime_seconds, disk.mtime_nanoseconds));
  fmt::print("ctime: {}\n", time_text(disk.ctime_seconds, disk.ctime_nanoseconds));
  fmt::print("direct: {}\n", fmt::join(disk.direct, " "));
  fmt::print("indirect: {}\n", disk.indirect);
  fmt::print("db_indirect: {}\n", disk.db_indirect);
  if (!map) return;
  fmt::print("second level: {}\n", runs(map->second_level));
  fmt::print("data blocks: {}\n", runs(map->data_blocks));
}

nlohmann::ordered_json json_record(const ResolvedPath& found, const std::optional<BlockMap>& map) {
  const auto& disk = found.inode.disk;
  nlohmann::ordered_json doc;
  doc["path"] = found.path;
  doc["inode"] = found.inode.id;
  doc["type"] = ostrel_fs_sfs::type_name(disk.file_type);
  doc["size"] = disk.size;
  doc["links"] = disk.nlinks;
  doc["blocks"] = disk.blocks;
  doc["device_id"] = disk.device_inode_id;
  add_json_times(doc, disk);
  doc["direct"] = disk.direct;
  doc["indirect"] = disk.indirect;
  doc["db_indirect"] = disk.db_indirect;
  doc["second_level"] = map ? nlohmann::ordered_json(map->second_level) : nlohmann::ordered_json(nullptr);
  doc["data_blocks"] = map ? nlohmann::ordered_json(map->data_blocks) : nlohmann::ordered_json(nullptr);
  return doc;
}

int run_stat(const StatOptions& options) {
  Report report("stat");
  const auto reader = open_image(report, options.image);
  if (!reader) return EXIT_UNUSABLE;
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  bool printed = false;
  for (const std::string& path : options.paths) {
    const auto found = reader->resolve(path);
    if (!found) {
      report.error(found.error().message);
      continue;
    }
    std::optional<BlockMap> map;
    if (auto read = reader->block_map(found->inode)) {
      map = std::move(*read);
    } else {
      report.fault(found->path, read.error());
    }
    if (options.json) {
      records.push_back(json_record(*found, map));
      continue;
    }
    if (std::exchange(printed, true)) fmt::print("\n");
    print_text(*found, map, options.human);
  }
  if (options.json && options.paths.size() > 1) {
    print_json(records);
  } else if (options.json && !records.empty()) {
    print_json(records.front());
  }
  return report.status();
}

}  // namespace

Verb add_stat_verb(CLI::App& app) {
  auto options = std::make_shared<StatOptions>();
  CLI::App* command = app.add_subcommand("stat", "Print an inode's record and block map");
  command->set_help_flag("--help", "Print this help and exit");
  command->add_flag("-h", options->human, "Size as 4.9K, 12M (as ls -h)");
  command->add_flag("--json", options->json, "Print one JSON document");
  add_image_argument(*command, options->image);
  command->add_option("PATH", options->paths, "Paths inside the image")->required();
  return {command, [options] { return run_stat(*options); }, {}, VerbGroup::View,
          "stat rootfs.img /bin/sh"};
}

}  // namespace tamblet
