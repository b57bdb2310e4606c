/*
 * Opens an image for editing, resolves paths in its volume to inodes, and turns failures into
 * error lines and exit codes. run_edit sets the order: EditSession::open checks the image and then
 * opens the volume, the caller's function makes its changes, and finish syncs them if that
 * function returned true. Path lookups all split their path the same way and start at the root
 * inode.
 */
#include "src/edit/edit_session.hpp"

#include <fmt/format.h>

#include <vector>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"

namespace tamblet {

namespace {

using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsResult;
using ostrel_fs::vfs::INode;

// The components of `path` that name something to step into: empty ones
// (from doubled or leading slashes) and "." are left out.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into the caller's text, not copies, and parent_of relies on that. For
  // example, "//a/./b/" gives "a" and "b", while ".." is kept as a part.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Refuses an image that cannot be used or holds damage, before anything is
// opened for writing through the library.
bool sound(Report& report, const std::string& image,
           const std::shared_ptr<ostrel_fs::dev::HostFileDevice>& device_ptr) {
  ostrel_fs::dev::Device& device = *device_ptr;
  // An image that cannot be used at all is told in the words every verb uses.
  if (auto reader = ostrel_fs_sfs::ImageReader::open(device_ptr); !reader) {
    report.error(fmt::format("{}: {}", image, reader.error().message));
    return false;
  }
  const auto checked = ostrel_fs_sfs::check::check_volume(device);
  if (checked.ok()) return true;
  const std::string first = checked.violations.empty() ? "" : checked.violations[0].message;
  // An unusable image gets only the first fault, without the advice to repair that a damaged but
  // usable one gets.
  if (!checked.usable) {
    report.error(fmt::format("{}: {}", image, first));
  } else {
    report.error(fmt::format("{}: the image is damaged ({} fault{}; the first: {}): run tamblet "
                             "check, then tamblet repair",
                             image, checked.violations.size(),
                             checked.violations.size() == 1 ? "" : "s", first));
  }
  return false;
}

}  // namespace

std::string_view edit_error_text(FsError error) {
  switch (error) {
    case FsError::EntryNotFound: return "no such file or directory";
    case FsError::EntryExist: return "already exists";
    case FsError::NotDir: return "not a directory";
    case FsError::IsDir: return "is a directory";
    case FsError::DirNotEmpty: return "directory not empty";
    case FsError::NoDeviceSpace: return "no space left in the image";
    case FsError::InvalidParam:
      // One code covers several causes, so the text lists them. parent_of also returns it for a
      // path that ends in ".." or has no components.
      return "not possible here (a name the image cannot hold, a link count at its limit, or a "
             "folder moved below itself)";
    case FsError::NotSameFs: return "not on the same volume";
    case FsError::DirRemoved: return "its folder was removed";
    case FsError::DeviceError: return "the image could not be read or written";
    default: return ostrel_fs::vfs::to_string(error);
  }
}

// Adds a slash only where one is missing: "/a" and "/a/" with "b" both give "/a/b", and an empty
// directory counts as the root.
std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == "/") return fmt::format("/{}", name);
  return fmt::format("{}{}{}", dir, dir.ends_with('/') ? "" : "/", name);
}

std::expected<EditSession, int> EditSession::open(Report& report, const std::string& image) {
  auto device = ostrel_fs::dev::HostFileDevice::open_existing(image);
  if (!device) {
    report.error(cannot_open_text(image, device.error()));
    return std::unexpected(EXIT_UNUSABLE);
  }
  // This must come before the device is moved into the volume on the next step, since the check
  // still uses it.
  if (!sound(report, image, *device)) return std::unexpected(EXIT_UNUSABLE);
  auto volume = ostrel_fs_sfs::SimpleFileSystem::open(std::move(*device));
  if (!volume) {
    report.error(fmt::format("{}: cannot open its volume: {}", image, volume.error()));
    return std::unexpected(EXIT_UNUSABLE);
  }
  return EditSession(report, image, std::move(*volume));
}

// An empty path or "/" gives the root itself, and a path without a leading slash resolves from the
// root too. The first component that fails ends the lookup with its error.
FsResult<std::shared_ptr<INode>> EditSession::find(std::string_view path) {
  std::shared_ptr<INode> node = volume_->root_inode();
  for (const std::string_view part : components(path)) {
    auto next = node->find(part);
    if (!next) return std::unexpected(next.error());
    node = std::move(*next);
  }
  return node;
}

FsResult<ParentAndName> EditSession::parent_of(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::unexpected(FsError::InvalidParam);
  const std::string_view last = parts.back();
  // The offset of the last part within the path marks where its directory ends: in "/a/b/" the
  // part "b" starts at 3, leaving "/a/". The subtraction is valid only because both views share
  // the same text.
  const std::string_view dir = path.substr(0, static_cast<size_t>(last.data() - path.data()));
  auto parent = find(dir);
  if (!parent) return std::unexpected(parent.error());
  return ParentAndName{std::move(*parent), std::string(last)};
}

bool EditSession::finish() {
  if (auto synced = volume_->sync(); !synced) {
    report_->error(fmt::format("{}: cannot write the image: {}", image_, synced.error()));
    return false;
  }
  return true;
}

void EditSession::refuse(std::string_view path, FsError error) {
  report_->error(fmt::format("{}: {}: {}", image_, path, edit_error_text(error)));
}

int run_edit(const std::string& verb, const std::string& image,
             const std::function<bool(EditSession&)>& edit) {
  // Stands outside the try block because the session reports through it and the catch block needs
  // it too.
  Report report(verb);
  try {
    // Declared before the session, so it is destroyed after it and stays in place through open,
    // edit and finish.
    const ostrel_fs::util::ReportDamage reported;
    auto session = EditSession::open(report, image);
    if (!session) return session.error();
    // Nothing is reported here, so the edit function must give its own reason, for instance
    // through refuse, before returning false. finish is then skipped and no sync is requested.
    if (!edit(*session)) return EXIT_FAILED;
    return session->finish() ? EXIT_OK : EXIT_FAILED;
  } catch (const ostrel_fs::util::DamageError& damage) {
    report.error(fmt::format("{}: damaged: {}", image, damage.what()));
    return EXIT_UNUSABLE;
  }
}

}  // namespace tamblet
