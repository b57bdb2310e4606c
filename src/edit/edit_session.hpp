#pragma once
// What the offline edit verbs (put, mkdir, rm, mv, ln) share: an image opened
// for writing through the library, as `mount` opens it, and paths in it.
//
// The image is checked read-only first and refused when it is damaged, so
// that an edit never meets damage half-way and never turns a damaged image
// into a worse one; every library call then runs where damage is reported
// (`ReportDamage`), never where it stops the program. Each operation the
// verbs make is one library operation that either happens whole or changes
// nothing (the library checks every condition before it changes a record);
// the volume is synced before the verb ends, and only a clean sync counts as
// success.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/vfs.hpp"
#include "src/cli/verb.hpp"

namespace tamblet {

// A path in the image cut into the directory that holds its last component
// and that component's name.
struct ParentAndName {
  std::shared_ptr<ostrel_fs::vfs::INode> parent;
  std::string name;
};

class EditSession {
 public:
  // Opens `image` for writing, checks it and opens its volume. On failure the
  // reason is reported and the verb's exit status returned instead:
  // EXIT_UNUSABLE when the image cannot be opened, is not an SFS image or is
  // damaged (the first fault is shown, with the advice to repair it).
  static std::expected<EditSession, int> open(Report& report, const std::string& image);

  // The inode `path` names (absolute or from the root; "." and ".." as the
  // directories hold them). Errors: EntryNotFound, NotDir.
  ostrel_fs::vfs::FsResult<std::shared_ptr<ostrel_fs::vfs::INode>> find(std::string_view path);
  // The directory holding the last component of `path` and that component.
  // Errors: those of `find`, and InvalidParam for a path whose last component
  // is missing, "." or ".." (the root among them).
  ostrel_fs::vfs::FsResult<ParentAndName> parent_of(std::string_view path);

  // Writes everything back and flushes the image. Reports a failure.
  bool finish();

  // "VERB: IMAGE: PATH: what the error kind means", making the status 1.
  void refuse(std::string_view path, ostrel_fs::vfs::FsError error);
  // Whether `result` failed; if so its error is refused as above.
  template <class Result>
  bool refused(std::string_view path, const Result& result) {
    if (result) return false;
    refuse(path, result.error());
    return true;
  }

  Report& report() { return *report_; }
  const std::string& image() const { return image_; }

 private:
  EditSession(Report& report, std::string image,
              std::shared_ptr<ostrel_fs_sfs::SimpleFileSystem> volume)
      : report_(&report), image_(std::move(image)), volume_(std::move(volume)) {}

  Report* report_;
  std::string image_;
  std::shared_ptr<ostrel_fs_sfs::SimpleFileSystem> volume_;
};

// What an error kind of an edit means, in words ("no such file or directory").
std::string_view edit_error_text(ostrel_fs::vfs::FsError error);

// Runs the edit verb `verb` on `image`: opens a session, makes `edit` (which
// reports its own refusals and returns whether it succeeded) and finishes
// the session. Damage met in the library on the way is reported as
// "VERB: IMAGE: damaged: ..." and gives EXIT_UNUSABLE. Returns the exit
// status.
int run_edit(const std::string& verb, const std::string& image,
             const std::function<bool(EditSession&)>& edit);

// The path of `name` inside the directory at `dir` (both in the image).
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace tamblet
