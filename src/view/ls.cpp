// `tamblet ls [-l] [-h] [-a] [-R] [--json] IMAGE [PATH...]`: the names of a
// directory in entry order, or the one file PATH names, for each PATH in turn
// (the root when none is given).
//
// Text output: one name per line; with -l one line per entry,
//   INODE TYPE LINKS SIZE BLOCKS MTIME NAME [-> TARGET]
// with the numbers right-aligned to the widest value of the listing and TYPE
// one of - d l c b, MTIME the modification time in ISO 8601 UTC to the
// second ("2023-11-14T22:13:20Z"); -h shows SIZE as `ls -h` does (4.0K).
// JSON entries carry the three times. With -R, or with several paths, each
// directory comes under a "PATH:" heading, the sections separated by an
// empty line, in depth-first order. Names and
// targets are escaped (src/cli/escape.hpp); JSON carries them exactly.
//
// Paths that name no directory are listed first, together, then each
// directory. A damaged entry (bad name, inode number or record) is reported
// on standard error and left out; the listing goes on past it and the status
// becomes 1.
// A directory met a second time (a cycle or a second link to a directory) is
// reported and not listed again, so every listing ends.

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ostrel-fs-sfs/src/format/tree_walk.hpp"
#include "src/cli/escape.hpp"
#include "src/cli/human_size.hpp"
#include "src/cli/verbs.hpp"
#include "src/view/image_open.hpp"
#include "src/view/time_text.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::DirEntry;
using ostrel_fs_sfs::ImageReader;
using ostrel_fs_sfs::InodeRecord;
using ostrel_fs_sfs::ResolvedPath;
using ostrel_fs_sfs::structs::DiskFileType;

struct LsOptions {
  std::string image;
  std::vector<std::string> paths;
  bool long_format = false;
  bool human = false;
  bool all = false;
  bool recursive = false;
  bool json = false;
};

// One listed name with its record. `path` is set for a file listed by
// itself only; an entry's path is its directory's and its name, spelled out
// when it is printed, so a listing holds no full path per entry.
struct Item {
  std::string name;
  std::string path;
  InodeRecord inode;
  std::optional<std::string> target;
  bool dot_entry = false;  // "." or ".." at the head of a directory
};

class Lister {
 public:
  Lister(const ImageReader& reader, const LsOptions& options, Report& report)
      : reader_(reader), options_(options), report_(report) {}

  // Lists the paths that name no directory as one group (as `ls` does, before
  // the directories), then the entries of each directory.
  void list(const std::vector<ResolvedPath>& starts) {
    std::vector<Item> files;
    for (const ResolvedPath& start : starts) {
      if (start.inode.disk.file_type == DiskFileType::Dir) continue;
      const std::string name = start.path.substr(start.path.rfind('/') + 1);
      if (auto item = make_item(name, start.path, start.inode, true)) files.push_back(std::move(*item));
    }
    if (!files.empty()) output(files, "", false);
    for (const ResolvedPath& start : starts) {
      if (start.inode.disk.file_type == DiskFileType::Dir) walk(start.path, start.inode);
    }
  }

  // Prints the JSON document of everything listed; returns the status.
  int finish() {
    if (options_.json) json_.end();
    return report_.status();
  }

 private:
  // A directory being listed under -R: the length of its path and the
  // subdirectories still to list (their names and records).
  struct Frame {
    size_t path_size = 0;
    std::vector<std::pair<std::string, InodeRecord>> subdirs;
    size_t next = 0;
  };

  // `path_` is the path of the directory being listed: one string for the
  // whole walk, cut back to a frame's own path when the walk returns to it.
  void walk(const std::string& top_path, const InodeRecord& top) {
    ostrel_fs_sfs::format::TreeWalk<Frame> tree;
    tree.meet(top.id);
    path_ = top_path;
    list_dir(tree, top);
    tree.run([&](Frame& frame) {
      if (frame.next == frame.subdirs.size()) return false;
      auto [name, dir] = std::move(frame.subdirs[frame.next++]);
      path_.resize(frame.path_size);
      path_ = child_path(path_, name);
      list_dir(tree, dir);
      return true;
    });
  }

  // Lists `dir` (at `path_`) and, under -R, puts it on the walk with the
  // subdirectories it names for the first time.
  void list_dir(ostrel_fs_sfs::format::TreeWalk<Frame>& tree, const InodeRecord& dir) {
    const std::vector<Item> items = list_directory(path_, dir);
    output(items, path_, true);
    if (!options_.recursive) return;
    Frame frame{path_.size(), {}, 0};
    for (const Item& item : items) {
      if (item.dot_entry || item.inode.disk.file_type != DiskFileType::Dir) continue;
      if (tree.meet(item.inode.id) != ostrel_fs_sfs::format::Met::First) {
        report_.error(met_again_text(child_path(path_, item.name), item.inode.id, "listed"));
        continue;
      }
      frame.subdirs.emplace_back(item.name, item.inode);
    }
    tree.push(dir.id, std::move(frame));
  }

  std::vector<Item> list_directory(const std::string& path, const InodeRecord& dir) {
    std::vector<Item> items;
    const auto entries = reader_.entries(dir);
    if (!entries) {
      report_.fault(path, entries.error());
      return items;
    }
    for (const DirEntry& entry : *entries) {
      if (entry.fault) {
        report_.error(entry_fault_text(path, entry));
        continue;
      }
      const bool dot_entry = entry.index < 2;
      if (dot_entry && !options_.all) continue;
      const auto inode = reader_.inode(entry.id);
      if (!inode) {
        report_.fault(child_path(path, entry.name), inode.error());
        continue;
      }
      if (auto item = make_item(entry.name, path, *inode)) {
        item->dot_entry = dot_entry;
        items.push_back(std::move(*item));
      }
    }
    return items;
  }

  // The item for `name` in the directory at `dir` (for a file listed by
  // itself: `name` at `dir`, its whole path, with `single` set).
  std::optional<Item> make_item(const std::string& name, const std::string& dir,
                                const InodeRecord& inode, bool single = false) {
    Item item{name, single ? dir : std::string(), inode, std::nullopt, false};
    if (inode.disk.file_type == DiskFileType::SymLink && (options_.long_format || options_.json)) {
      auto target = reader_.symlink_target(inode);
      if (!target) {
        report_.fault(single ? dir : child_path(dir, name), target.error());
        return std::nullopt;
      }
      item.target = std::move(*target);
    }
    return item;
  }

  // Prints the items of one directory (`section`) or one file.
  void output(const std::vector<Item>& items, const std::string& path, bool section) {
    if (options_.json) {
      for (const Item& item : items) json_.add(to_json(item, path));
      return;
    }
    if (section && (options_.recursive || options_.paths.size() > 1)) {
      if (printed_) fmt::print("\n");
      fmt::print("{}:\n", escape_text(path));
    }
    printed_ = true;
    if (options_.long_format) {
      print_long(items, options_.human);
    } else {
      for (const Item& item : items) fmt::print("{}\n", escape_text(item.name));
    }
  }

  static char type_char(DiskFileType type) {
    switch (type) {
      case DiskFileType::Dir: return 'd';
      case DiskFileType::SymLink: return 'l';
      case DiskFileType::CharDevice: return 'c';
      case DiskFileType::BlockDevice: return 'b';
      default: return '-';
    }
  }

  static size_t width_of(const std::vector<Item>& items, std::string (*field)(const Item&)) {
    size_t width = 1;
    for (const Item& item : items) width = std::max(width, field(item).size());
    return width;
  }

  static std::string plain_size(const Item& i) { return fmt::format("{}", i.inode.disk.size); }
  static std::string short_size(const Item& i) { return human_size(i.inode.disk.size); }

  static void print_long(const std::vector<Item>& items, bool human) {
    using Field = std::string (*)(const Item&);
    const Field id = [](const Item& i) { return fmt::format("{}", i.inode.id); };
    const Field links = [](const Item& i) { return fmt::format("{}", i.inode.disk.nlinks); };
    const Field size = human ? short_size : plain_size;
    const Field blocks = [](const Item& i) { return fmt::format("{}", i.inode.disk.blocks); };
    const size_t w_id = width_of(items, id), w_links = width_of(items, links);
    const size_t w_size = width_of(items, size), w_blocks = width_of(items, blocks);
    for (const Item& item : items) {
      std::string line = fmt::format("{:>{}} {} {:>{}} {:>{}} {:>{}} {} {}", id(item), w_id,
                                     type_char(item.inode.disk.file_type), links(item), w_links,
                                     size(item), w_size, blocks(item), w_blocks,
                                     iso_time(item.inode.disk.mtime_seconds, 0),
                                     escape_text(item.name));
      if (item.target) line += " -> " + escape_text(*item.target);
      fmt::print("{}\n", line);
    }
  }

  static nlohmann::ordered_json to_json(const Item& item, const std::string& dir) {
    nlohmann::ordered_json object;
    object["name"] = item.name;
    object["path"] = item.path.empty() ? child_path(dir, item.name) : item.path;
    object["inode"] = item.inode.id;
    object["type"] = ostrel_fs_sfs::type_name(item.inode.disk.file_type);
    object["size"] = item.inode.disk.size;
    object["links"] = item.inode.disk.nlinks;
    object["blocks"] = item.inode.disk.blocks;
    add_json_times(object, item.inode.disk);
    if (item.target) object["target"] = *item.target;
    return object;
  }

  const ImageReader& reader_;
  const LsOptions& options_;
  Report& report_;
  JsonArrayPrinter json_;
  std::string path_;
  bool printed_ = false;
};

int run_ls(LsOptions options) {
  Report report("ls");
  if (options.paths.empty()) options.paths.push_back("/");
  const auto reader = open_image(report, options.image);
  if (!reader) return EXIT_UNUSABLE;
  std::vector<ResolvedPath> starts;
  for (const std::string& path : options.paths) {
    auto found = reader->resolve(path);
    if (found) {
      starts.push_back(std::move(*found));
    } else {
      report.error(found.error().message);
    }
  }
  // Nothing to list: no document, so that the error's own is the output.
  if (starts.empty()) return report.status();
  Lister lister(*reader, options, report);
  lister.list(starts);
  return lister.finish();
}

}  // namespace

Verb add_ls_verb(CLI::App& app) {
  auto options = std::make_shared<LsOptions>();
  CLI::App* command = app.add_subcommand("ls", "List a directory of an image");
  command->add_flag("-l", options->long_format,
                    "One line per entry: inode, type, links, size, blocks, modification time, name");
  command->set_help_flag("--help", "Print this help and exit");
  command->add_flag("-h", options->human, "With -l, sizes as 4.0K, 12M (as ls -h)");
  command->add_flag("-a", options->all, "Include the entries \".\" and \"..\"");
  command->add_flag("-R", options->recursive, "List subdirectories recursively");
  command->add_flag("--json", options->json, "Print one JSON document");
  add_image_argument(*command, options->image);
  command->add_option("PATH", options->paths, "Directories or files inside the image (default /)");
  return {command, [options] { return run_ls(*options); }, {}, VerbGroup::View,
          "ls -l rootfs.img /etc"};
}

}  // namespace tamblet
