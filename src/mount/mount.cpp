#include "src/mount/mount.hpp"

#include <limits.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel-fs-fuse/src/mount.hpp"
#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "ostrel-fs-sfs/src/lib.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "src/cli/verbs.hpp"

namespace tamblet {

namespace {

using ostrel_fs::dev::HostFileDevice;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsResult;
using ostrel_fs_fuse::ServeStatus;
using ostrel_fs_sfs::SimpleFileSystem;

void report(const std::string& message) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", message);
}

// What /proc/mounts and df show as the mount's source.
std::string absolute_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

int exit_status_of(const ostrel_fs_fuse::ServeOutcome& outcome) {
  switch (outcome.status) {
    case ServeStatus::Done: return EXIT_OK;
    case ServeStatus::Fatal: return ostrel_fs::util::FATAL_EXIT_STATUS;
    case ServeStatus::MountFailed:
    case ServeStatus::SyncFailed: break;
  }
  report(outcome.message);
  return EXIT_FAILED;
}

// Why an image is not mounted, and the exit status that says so.
struct Refusal {
  int status;
  std::string message;
};

// What the volume cannot tell apart from other damage: a file too short for
// a super block holds no SFS volume at all (status 2), while the volume
// reports any damage it meets, the root's included, as damage. Nothing when
// the volume is to open the image.
std::optional<Refusal> refusal(const std::string& image, std::shared_ptr<HostFileDevice> device) {
  const auto refused = [&](const std::string& reason) {
    return Refusal{EXIT_FAILED, fmt::format("{} cannot be mounted: {}", image, reason)};
  };
  auto reader = ostrel_fs_sfs::ImageReader::open(std::move(device));
  if (!reader) {
    switch (reader.error().reason) {
      // Refused by the volume's own open, as every file without the magic
      // number is.
      case ostrel_fs_sfs::UnusableReason::NotSfs: return std::nullopt;
      case ostrel_fs_sfs::UnusableReason::TooShort:
        return Refusal{EXIT_UNUSABLE,
                       fmt::format("{} is not an SFS image: {}", image, reader.error().message)};
      case ostrel_fs_sfs::UnusableReason::CannotRead: break;
    }
    return refused(reader.error().message);
  }
  return std::nullopt;
}

}  // namespace

int run_mount(const MountArgs& args) {
  auto device = args.read_only ? HostFileDevice::open_read_only(args.image)
                               : HostFileDevice::open_existing(args.image);
  if (!device) {
    report(fmt::format("cannot open {}: {}", args.image, device.error().message()));
    return EXIT_FAILED;
  }
  if (const auto refused = refusal(args.image, *device)) {
    report(refused->message);
    return refused->status;
  }
  FsResult<std::shared_ptr<SimpleFileSystem>> opened;
  try {
    const ostrel_fs::util::ReportDamage reported;
    opened = SimpleFileSystem::open(std::move(*device));
  } catch (const ostrel_fs::util::DamageError& damage) {
    report(fmt::format("{} cannot be mounted: {}", args.image, damage.what()));
    return EXIT_FAILED;
  }
  if (!opened) {
    report(fmt::format("{} is not an SFS image: {}", args.image, opened.error()));
    return opened.error() == FsError::WrongFs ? EXIT_UNUSABLE : EXIT_FAILED;
  }
  // The volume's own checks of the root's record (a directory, its block in
  // use, its block count against its size and the free map, the block
  // numbers it holds): held from here on, the root is the one the service
  // gets.
  std::shared_ptr<ostrel_fs::vfs::INode> root;
  try {
    const ostrel_fs::util::ReportDamage reported;
    root = (*opened)->root_inode();
  } catch (const ostrel_fs::util::DamageError& damage) {
    report(fmt::format("{} cannot be mounted: {}", args.image, damage.what()));
    return EXIT_FAILED;
  }
  ostrel_fs_fuse::MountOptions options;
  options.mountpoint = args.mountpoint;
  options.source_name = absolute_path(args.image);
  options.read_only = args.read_only;
  options.foreground = args.foreground;
  options.single_threaded = args.single_threaded;
  return exit_status_of(ostrel_fs_fuse::serve(std::move(*opened), options));
}

Verb add_mount_verb(CLI::App& app) {
  struct Settings {
    MountArgs args;
    std::vector<std::string> options;
  };
  auto settings = std::make_shared<Settings>();
  CLI::App* command = app.add_subcommand("mount", "Mount an image as a live file system (FUSE)");
  command->add_flag("-f,--foreground", settings->args.foreground,
                    "Stay in the foreground instead of becoming a daemon");
  command->add_flag("-s,--single-thread", settings->args.single_threaded,
                    "Serve all requests on one thread");
  command->add_option("-o", settings->options, "Mount options, comma-separated: ro, rw")
      ->delimiter(',')
      ->check(CLI::IsMember({"ro", "rw"}));
  command->add_option("IMAGE", settings->args.image, "The image file")->required();
  command->add_option("MOUNTPOINT", settings->args.mountpoint, "The folder to mount on")
      ->required();

  auto settle = [settings]() -> std::optional<std::string> {
    // The last of -o ro and -o rw counts.
    for (const auto& option : settings->options) settings->args.read_only = option == "ro";
    return std::nullopt;
  };
  return {command, [settings] { return run_mount(settings->args); }, settle};
}

}  // namespace tamblet
