// `tamblet ln [-s] IMAGE TARGET PATH`: makes PATH a second name of the file at
// TARGET in the image (a hard link; folders cannot have one), or with -s a
// symbolic link whose content is the text TARGET. A PATH that names a folder
// gets the link inside it under TARGET's last component, as ln(1) does.

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <span>

#include "src/cli/verbs.hpp"
#include "src/edit/edit_session.hpp"

namespace tamblet {

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;

struct LnOptions {
  std::string image;
  std::string target;
  std::string path;
  bool symbolic = false;
};

std::expected<ParentAndName, FsError> link_place(EditSession& session, const LnOptions& options) {
  if (auto named = session.find(options.path); named) {
    const auto meta = (*named)->metadata();
    if (meta && meta->file_type == FileType::Dir) {
      const std::string name = std::filesystem::path(options.target).filename().string();
      if (name.empty() || name == "." || name == "..") return std::unexpected(FsError::EntryExist);
      return ParentAndName{*named, name};
    }
    return std::unexpected(FsError::EntryExist);
  }
  return session.parent_of(options.path);
}

bool make_symlink(EditSession& session, const ParentAndName& where, const LnOptions& options) {
  auto made = where.parent->create(where.name, FileType::SymLink, 0777);
  if (session.refused(options.path, made)) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(options.target.data());
  const auto written = (*made)->write_at(0, std::span(bytes, options.target.size()));
  made->reset();
  if (written) return true;
  (void)where.parent->unlink(where.name);
  session.refuse(options.path, written.error());
  return false;
}

bool make_link(EditSession& session, const LnOptions& options) {
  auto where = link_place(session, options);
  if (session.refused(options.path, where)) return false;
  if (options.symbolic) return make_symlink(session, *where, options);
  auto target = session.find(options.target);
  if (session.refused(options.target, target)) return false;
  const auto linked = where->parent->link(where->name, *target);
  if (session.refused(options.path, linked)) return false;
  return true;
}

}  // namespace

Verb add_ln_verb(CLI::App& app) {
  auto options = std::make_shared<LnOptions>();
  CLI::App* command =
      app.add_subcommand("ln", "Make a hard or (with -s) symbolic link in an image");
  command->add_flag("-s,--symbolic", options->symbolic,
                    "Make a symbolic link holding TARGET as its text");
  add_image_argument(*command, options->image);
  command->add_option("TARGET", options->target,
                      "The file to link to (in the image), or the text of a symbolic link")
      ->required();
  command->add_option("PATH", options->path, "The new link in the image, or a folder for it")
      ->required();
  return {command,
          [options] {
            return run_edit("ln", options->image,
                            [&](EditSession& session) { return make_link(session, *options); });
          },
          nullptr, VerbGroup::Change, "ln -s rootfs.img busybox /bin/sh"};
}

}  // namespace tamblet
