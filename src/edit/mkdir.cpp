// `tamblet mkdir [-p] IMAGE PATH`: makes a folder in the image; with -p also
// every missing folder above it, and a folder already there is no error.

#include <fmt/format.h>

#include <memory>

#include "src/cli/verbs.hpp"
#include "src/edit/edit_session.hpp"

namespace tamblet {

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;

struct MkdirOptions {
  std::string image;
  std::string path;
  bool parents = false;
};

// Makes the folder `path`; with `parents`, what is missing above it first.
bool make_dir(EditSession& session, const std::string& path, bool parents) {
  auto where = session.parent_of(path);
  if (!where && where.error() == FsError::EntryNotFound && parents) {
    const size_t slash = path.find_last_of('/', path.find_last_not_of('/'));
    if (slash != std::string::npos && slash > 0 && make_dir(session, path.substr(0, slash), true)) {
      where = session.parent_of(path);
    }
  }
  if (session.refused(path, where)) return false;
  auto made = where->parent->create(where->name, FileType::Dir, 0755);
  if (made) return true;
  if (made.error() == FsError::EntryExist && parents) {
    auto there = where->parent->find(where->name);
    const auto meta = there ? (*there)->metadata() : std::unexpected(there.error());
    if (meta && meta->file_type == FileType::Dir) return true;
  }
  session.refuse(path, made.error());
  return false;
}

}  // namespace

Verb add_mkdir_verb(CLI::App& app) {
  auto options = std::make_shared<MkdirOptions>();
  CLI::App* command = app.add_subcommand("mkdir", "Make a folder in an image");
  command->add_flag("-p,--parents", options->parents,
                    "Make missing parent folders too; an existing folder is no error");
  add_image_argument(*command, options->image);
  command->add_option("PATH", options->path, "The new folder in the image")->required();
  return {command,
          [options] {
            return run_edit("mkdir", options->image, [&](EditSession& session) {
              return make_dir(session, options->path, options->parents);
            });
          },
          nullptr, VerbGroup::Change, "mkdir -p rootfs.img /usr/local/bin"};
}

}  // namespace tamblet
