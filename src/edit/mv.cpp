// `tamblet mv IMAGE FROM TO`: renames or moves an entry in the image. When TO
// names a folder the entry moves into it under its own name; otherwise TO is
// the new path, and a file already there is replaced, as rename(2) does. The
// move happens whole or not at all.

#include <fmt/format.h>

#include <memory>

#include "src/cli/verbs.hpp"
#include "src/edit/edit_session.hpp"

namespace tamblet {

namespace {

using ostrel_fs::vfs::FileType;

struct MvOptions {
  std::string image;
  std::string from;
  std::string to;
};

bool move(EditSession& session, const MvOptions& options) {
  auto from = session.parent_of(options.from);
  if (session.refused(options.from, from)) return false;
  auto to = session.parent_of(options.to);
  if (auto named = session.find(options.to); named) {
    const auto meta = (*named)->metadata();
    if (meta && meta->file_type == FileType::Dir) to = ParentAndName{*named, from->name};
  }
  if (session.refused(options.to, to)) return false;
  const auto moved = from->parent->move_(from->name, to->parent, to->name);
  if (session.refused(options.from, moved)) return false;
  return true;
}

}  // namespace

Verb add_mv_verb(CLI::App& app) {
  auto options = std::make_shared<MvOptions>();
  CLI::App* command = app.add_subcommand("mv", "Rename or move an entry in an image");
  add_image_argument(*command, options->image);
  command->add_option("FROM", options->from, "The entry to move")->required();
  command->add_option("TO", options->to, "Its new path, or a folder to move it into")
      ->required();
  return {command,
          [options] {
            return run_edit("mv", options->image,
                            [&](EditSession& session) { return move(session, *options); });
          },
          nullptr, VerbGroup::Change, "mv rootfs.img /etc/motd /etc/issue"};
}

}  // namespace tamblet
