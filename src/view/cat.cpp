// `tamblet cat IMAGE PATH`: the content of a file, byte for byte, on standard
// output; for a symbolic link its own content, the target text. The content
// is streamed in pieces, so memory stays bounded whatever the size. A damaged
// block ends the output where it is met, with the fault reported (status 1).

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "src/cli/outcome.hpp"
#include "src/cli/verbs.hpp"
#include "src/view/image_open.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::structs::DiskFileType;

struct CatOptions {
  std::string image;
  std::string path;
};

std::optional<std::string> refusal(DiskFileType type) {
  switch (type) {
    case DiskFileType::Dir: return "is a directory";
    case DiskFileType::CharDevice: return "is a character device";
    case DiskFileType::BlockDevice: return "is a block device";
    default: return std::nullopt;
  }
}

int run_cat(const CatOptions& options) {
  Report report("cat");
  const auto opened = open_path(report, options.image, options.path);
  if (!opened) return opened.error();
  const auto& [reader, found] = *opened;
  if (const auto refused = refusal(found.inode.disk.file_type)) {
    report.error(fmt::format("{}: {}", found.path, *refused));
    return report.status();
  }
  const auto map = reader.block_map(found.inode);
  if (!map) {
    report.fault(found.path, map.error());
    return report.status();
  }
  // Writing stops where standard output refuses; the command line reports it.
  const auto read = read_in_pieces(reader, found.inode, *map, [](uint64_t, auto piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size()) return true;
    outcome::note_output_error(errno);
    return false;
  });
  if (!read) report.fault(found.path, read.error());
  return report.status();
}

}  // namespace

Verb add_cat_verb(CLI::App& app) {
  auto options = std::make_shared<CatOptions>();
  CLI::App* command = app.add_subcommand("cat", "Print the content of a file of an image");
  add_image_argument(*command, options->image);
  command->add_option("PATH", options->path, "Path inside the image")->required();
  return {command, [options] { return run_cat(*options); }, {}, VerbGroup::View,
          "cat rootfs.img /etc/hostname"};
}

}  // namespace tamblet
