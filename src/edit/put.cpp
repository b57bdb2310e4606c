// `tamblet put IMAGE HOSTFILE PATH`: copies a host file into the image. PATH
// names the new file, or a folder to put it in under the host file's own
// name. An existing file at that name is replaced whole: the copy is written
// under a temporary name beside it and then moved over it, so a failure
// leaves the old file as it was; a failed copy is removed again.

#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "src/cli/verbs.hpp"
#include "src/edit/edit_session.hpp"
#include "src/host/host_file.hpp"

namespace tamblet {

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::INode;

struct PutOptions {
  std::string image;
  std::string host_file;
  std::string path;
};

// Where the copy goes: the folder and the name, and whether a file is there.
struct Destination {
  std::shared_ptr<INode> dir;
  std::string name;
  std::string path;
  bool replaces = false;
};

std::expected<Destination, FsError> destination(EditSession& session, const PutOptions& options) {
  if (auto named = session.find(options.path); named) {
    const auto meta = (*named)->metadata();
    if (!meta) return std::unexpected(meta.error());
    if (meta->file_type == FileType::Dir) {
      const std::string name = std::filesystem::path(options.host_file).filename().string();
      if (name.empty()) return std::unexpected(FsError::InvalidParam);
      auto inside = (*named)->find(name);
      const bool replaces = inside.has_value();
      if (replaces) {
        const auto inner = (*inside)->metadata();
        if (!inner) return std::unexpected(inner.error());
        if (inner->file_type == FileType::Dir) return std::unexpected(FsError::IsDir);
      }
      return Destination{*named, name, join_path(options.path, name), replaces};
    }
  }
  auto parent = session.parent_of(options.path);
  if (!parent) return std::unexpected(parent.error());
  const bool replaces = parent->parent->find(parent->name).has_value();
  return Destination{parent->parent, parent->name, options.path, replaces};
}

// Copies `file` into a new entry `name` of `dir`; removes it again when the
// copy fails.
bool copy_new(EditSession& session, INode& dir, const std::string& name, HostFile& file,
              const std::string& shown) {
  auto made = dir.create(name, FileType::File, 0644);
  if (session.refused(shown, made)) return false;
  const auto copied = copy_into(**made, file, file.length());
  made->reset();
  if (copied) return true;
  (void)dir.unlink(name);
  if (copied.error().from_host) {
    session.report().error(copied.error().host.message);
  } else {
    session.refuse(shown, copied.error().kind);
  }
  return false;
}

bool put(EditSession& session, const PutOptions& options) {
  auto file = HostFile::open(options.host_file);
  if (!file) {
    session.report().error(file.error().message);
    return false;
  }
  auto where = destination(session, options);
  if (session.refused(options.path, where)) return false;
  if (!where->replaces) {
    if (!copy_new(session, *where->dir, where->name, *file, where->path)) return false;
  } else {
    const std::string staged = fmt::format(".{}.tamblet-put", where->name);
    if (!copy_new(session, *where->dir, staged, *file, where->path)) return false;
    if (auto moved = where->dir->move_(staged, where->dir, where->name); !moved) {
      (void)where->dir->unlink(staged);
      session.refuse(where->path, moved.error());
      return false;
    }
  }
  return true;
}

}  // namespace

Verb add_put_verb(CLI::App& app) {
  auto options = std::make_shared<PutOptions>();
  CLI::App* command = app.add_subcommand("put", "Copy a host file into an image");
  add_image_argument(*command, options->image);
  command->add_option("HOSTFILE", options->host_file, "The host file to copy")->required();
  command->add_option("PATH", options->path, "The new file in the image, or a folder for it")
      ->required();
  return {command,
          [options] {
            return run_edit("put", options->image,
                            [&](EditSession& session) { return put(session, *options); });
          },
          nullptr, VerbGroup::Change, "put rootfs.img init.sh /sbin/init"};
}

}  // namespace tamblet
