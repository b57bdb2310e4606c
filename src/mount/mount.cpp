#include "src/mount/mount.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ostrel-fs-fuse/src/mount.hpp"
#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/dev/commit_device.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "src/cli/escape.hpp"
#include "src/cli/verbs.hpp"
#include "src/host/process_title.hpp"

namespace tamblet {

namespace {

using ostrel_fs::dev::CommitDevice;
using ostrel_fs::dev::HostFileDevice;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsResult;
using ostrel_fs_fuse::ServeStatus;
using ostrel_fs_sfs::SimpleFileSystem;

// "mount: MESSAGE" on standard error, names in it escaped as in listings.
void report(const std::string& message) {
  std::fflush(stdout);
  fmt::print(stderr, "mount: {}\n", escape_text(message));
}

// What /proc/mounts and df show as the mount's source.
std::string absolute_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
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
    return Refusal{EXIT_FAILED, fmt::format("{}: cannot be mounted: {}", image, reason)};
  };
  auto reader = ostrel_fs_sfs::ImageReader::open(std::move(device));
  if (!reader) {
    switch (reader.error().reason) {
      case ostrel_fs_sfs::UnusableReason::NotSfs:
      case ostrel_fs_sfs::UnusableReason::TooShort:
        return Refusal{EXIT_UNUSABLE, fmt::format("{}: {}", image, reader.error().message)};
      case ostrel_fs_sfs::UnusableReason::CannotRead: break;
    }
    return refused(reader.error().message);
  }
  return std::nullopt;
}

// The device the volume is served from: for a read-write mount, one that
// holds the changes back until each commit, so that the image always holds a
// whole commit.
struct ServedDevice {
  std::shared_ptr<ostrel_fs::dev::Device> device;
  std::shared_ptr<CommitDevice> commits;
};

std::expected<ServedDevice, std::string> served_device(const MountArgs& args,
                                                       std::shared_ptr<HostFileDevice> image) {
  if (args.read_only) return ServedDevice{std::move(image), nullptr};
  auto commits = CommitDevice::open(std::move(image), args.image);
  if (!commits) {
    return std::unexpected(fmt::format("cannot make the commit journal {}: {}",
                                       ostrel_fs::dev::journal_path_for(args.image),
                                       commits.error().message()));
  }
  return ServedDevice{*commits, *commits};
}

// Run by the watcher once the server is gone: opening the image for writing
// finishes the commit the server may have been in the middle of. The
// server's lock ends with its last open file, a moment after it died, so the
// open is tried again for a while.
void finish_commit_of(const std::string& image) {
  constexpr int TRIES = 500;
  for (int i = 0; i < TRIES; ++i) {
    const auto device = HostFileDevice::open_existing(image);
    if (device || &device.error().category() != &ostrel_fs::dev::image_in_use_category()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A mount point must be a folder. The kernel would mount over a regular file
// as well, leaving a path that is a file to some and a folder to others.
std::optional<std::string> mountpoint_refusal(const std::string& mountpoint) {
  struct stat st{};
  if (::stat(mountpoint.c_str(), &st) != 0) {
    return fmt::format("{}: cannot mount on it: {}", mountpoint,
                       std::error_code(errno, std::system_category()).message());
  }
  if (!S_ISDIR(st.st_mode)) return fmt::format("{}: not a directory, cannot mount on it", mountpoint);
  return std::nullopt;
}

}  // namespace

int run_mount(const MountArgs& args) {
  // Exclusive for a read-write mount, which also finishes a commit a killed
  // mount left in the journal.
  auto device = args.read_only ? HostFileDevice::open_read_only(args.image)
                               : HostFileDevice::open_existing(args.image);
  if (!device) {
    report(cannot_open_text(args.image, device.error()));
    return EXIT_UNUSABLE;
  }
  if (const auto refused = mountpoint_refusal(args.mountpoint)) {
    report(*refused);
    return EXIT_FAILED;
  }
  if (const auto refused = refusal(args.image, *device)) {
    report(refused->message);
    return refused->status;
  }
  const auto served = served_device(args, *device);
  if (!served) {
    report(served.error());
    return EXIT_FAILED;
  }
  FsResult<std::shared_ptr<SimpleFileSystem>> opened;
  try {
    const ostrel_fs::util::ReportDamage reported;
    opened = SimpleFileSystem::open(served->device);
  } catch (const ostrel_fs::util::DamageError& damage) {
    report(fmt::format("{}: cannot be mounted: {}", args.image, damage.what()));
    return EXIT_FAILED;
  }
  if (!opened) {
    report(fmt::format("{}: cannot be mounted: {}", args.image, opened.error()));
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
    report(fmt::format("{}: cannot be mounted: {}", args.image, damage.what()));
    return EXIT_FAILED;
  }
  ostrel_fs_fuse::MountOptions options;
  options.mountpoint = args.mountpoint;
  options.source_name = absolute_path(args.image);
  options.read_only = args.read_only;
  options.foreground = args.foreground;
  options.single_threaded = args.single_threaded;
  options.commit_interval = std::chrono::seconds(args.commit_seconds);
  if (const auto commits = served->commits) {
    options.held_bytes = [commits] { return commits->held_bytes(); };
  }
  options.after_server_lost = [image = options.source_name] { finish_commit_of(image); };
  // `ps` tells the watcher from the server it watches.
  options.watcher_started = [image = args.image, mountpoint = args.mountpoint] {
    set_process_title("tamblet-watcher", {"tamblet", "mount-watcher", image, mountpoint});
  };
  return mount_exit_status(ostrel_fs_fuse::serve(std::move(*opened), options), "mount", args.image);
}

int mount_exit_status(const ostrel_fs_fuse::ServeOutcome& outcome, std::string_view verb,
                      std::string_view subject) {
  switch (outcome.status) {
    case ServeStatus::Done: return EXIT_OK;
    case ServeStatus::Fatal: return ostrel_fs::util::FATAL_EXIT_STATUS;
    case ServeStatus::MountFailed:
    case ServeStatus::SyncFailed: break;
  }
  std::fflush(stdout);
  fmt::print(stderr, "{}: {}: {}\n", verb, escape_text(subject), escape_text(outcome.message));
  return EXIT_FAILED;
}

namespace {

// The seconds of a "commit=SECONDS" option (at most a day); nothing for any
// other text.
std::optional<unsigned> commit_seconds(const std::string& option) {
  constexpr std::string_view prefix = "commit=";
  constexpr unsigned MAX_SECONDS = 86400;
  if (!option.starts_with(prefix) || option.size() == prefix.size()) return std::nullopt;
  unsigned seconds = 0;
  for (const char c : option.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + static_cast<unsigned>(c - '0');
    if (seconds > MAX_SECONDS) return std::nullopt;
  }
  return seconds;
}

CLI::Validator mount_option_check() {
  return CLI::Validator(
      [](std::string& option) -> std::string {
        if (option == "ro" || option == "rw" || commit_seconds(option)) return "";
        return fmt::format("unknown mount option {} (ro, rw, commit=SECONDS up to 86400)",
                           option);
      },
      "ro|rw|commit=SECONDS");
}

}  // namespace

Verb add_mount_verb(CLI::App& app) {
  struct Settings {
    MountArgs args;
    std::vector<std::string> options;
  };
  auto settings = std::make_shared<Settings>();
  CLI::App* command = app.add_subcommand(
      "mount",
      "Mount an image as a live file system (FUSE); `tamblet umount MOUNTPOINT` unmounts it and "
      "returns once everything is written and the server has exited (fusermount3 -u returns "
      "before)");
  command->add_flag("-f,--foreground", settings->args.foreground,
                    "Stay in the foreground instead of becoming a daemon");
  command->add_flag("-s,--single-thread", settings->args.single_threaded,
                    "Serve all requests on one thread");
  command
      ->add_option("-o", settings->options,
                   "Mount options, comma-separated: ro, rw, commit=SECONDS (how often changes "
                   "are written to the image; default 5, 0 for only at fsync and unmount)")
      ->type_name("OPTIONS")
      ->delimiter(',')
      ->check(mount_option_check());
  command->add_option("IMAGE", settings->args.image, "The image file")->required();
  command->add_option("MOUNTPOINT", settings->args.mountpoint, "The folder to mount on")
      ->required();

  auto settle = [settings]() -> std::optional<std::string> {
    // The last of -o ro and -o rw counts, as does the last commit=.
    for (const auto& option : settings->options) {
      if (const auto seconds = commit_seconds(option)) {
        settings->args.commit_seconds = *seconds;
      } else {
        settings->args.read_only = option == "ro";
      }
    }
    return std::nullopt;
  };
  return {command, [settings] { return run_mount(settings->args); }, settle, VerbGroup::Mount,
          "mount rootfs.img /mnt/rootfs"};
}

}  // namespace tamblet
