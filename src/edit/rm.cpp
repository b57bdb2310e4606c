// `tamblet rm [-r] IMAGE PATH`: removes a file, symbolic link or device node
// from the image; with -r also a folder and everything below it. A folder
// tree is removed bottom-up, one entry at a time, with a stack of folders
// instead of recursion, so any depth works in memory linear in it; each
// step leaves a consistent image.

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "src/cli/verbs.hpp"
#include "src/edit/edit_session.hpp"

namespace tamblet {

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsResult;
using ostrel_fs::vfs::INode;

struct RmOptions {
  std::string image;
  std::string path;
  bool recursive = false;
};

// One folder on the way down: its parent, its name there, its path, and
// whether what it holds besides folders is gone and its folders are queued.
struct Frame {
  std::shared_ptr<INode> parent;
  std::string name;
  std::string path;
  bool emptied = false;
};

// Removes every entry of `dir` but its folders, which are pushed on `stack`.
FsResult<void> empty_files(INode& dir, const Frame& frame, std::vector<Frame>& stack,
                           const std::shared_ptr<INode>& dir_ref) {
  auto names = dir.list();
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (name == "." || name == "..") continue;
    auto child = dir.find(name);
    if (!child) return std::unexpected(child.error());
    const auto meta = (*child)->metadata();
    if (!meta) return std::unexpected(meta.error());
    if (meta->file_type == FileType::Dir) {
      stack.push_back(Frame{dir_ref, name, join_path(frame.path, name)});
      continue;
    }
    child->reset();
    if (auto removed = dir.unlink(name); !removed) return removed;
  }
  return {};
}

bool remove_tree(EditSession& session, Frame top) {
  std::vector<Frame> stack{std::move(top)};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (!frame.emptied) {
      frame.emptied = true;
      auto dir = frame.parent->find(frame.name);
      if (session.refused(frame.path, dir)) return false;
      const Frame copy = frame;
      if (session.refused(copy.path, empty_files(**dir, copy, stack, *dir))) return false;
      continue;
    }
    if (session.refused(frame.path, frame.parent->unlink(frame.name))) return false;
    stack.pop_back();
  }
  return true;
}

bool remove(EditSession& session, const RmOptions& options) {
  auto where = session.parent_of(options.path);
  if (session.refused(options.path, where)) return false;
  auto node = where->parent->find(where->name);
  if (session.refused(options.path, node)) return false;
  const auto meta = (*node)->metadata();
  node->reset();
  if (session.refused(options.path, meta)) return false;
  if (meta->file_type == FileType::Dir) {
    if (!options.recursive) {
      session.refuse(options.path, FsError::IsDir);
      return false;
    }
    return remove_tree(session, Frame{where->parent, where->name, options.path});
  }
  if (session.refused(options.path, where->parent->unlink(where->name))) return false;
  return true;
}

}  // namespace

Verb add_rm_verb(CLI::App& app) {
  auto options = std::make_shared<RmOptions>();
  CLI::App* command = app.add_subcommand("rm", "Remove a file or (with -r) a folder from an image");
  command->add_flag("-r,--recursive", options->recursive,
                    "Remove a folder and everything below it");
  add_image_argument(*command, options->image);
  command->add_option("PATH", options->path, "What to remove in the image")->required();
  return {command,
          [options] {
            return run_edit("rm", options->image,
                            [&](EditSession& session) { return remove(session, *options); });
          },
          nullptr, VerbGroup::Change, "rm -r rootfs.img /tmp"};
}

}  // namespace tamblet
