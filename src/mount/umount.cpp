// `tamblet umount MOUNTPOINT`: unmounts a mount that `tamblet mount` serves
// and returns only once its server has written everything and exited, with
// the server's own outcome as its status.

#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "ostrel-fs-fuse/src/end_report.hpp"
#include "src/cli/escape.hpp"
#include "src/cli/verbs.hpp"
#include "src/mount/mount.hpp"

// Last: it defines BLOCK_SIZE as a macro, which the headers above use as a
// name.
#include <sys/mount.h>

extern char** environ;

namespace tamblet {

namespace {

// "umount: MESSAGE" on standard error, names in it escaped as in listings.
void report(const std::string& message) {
  std::fflush(stdout);
  fmt::print(stderr, "umount: {}\n", escape_text(message));
}

// The mount point as /proc/self/mountinfo names it. A dead server's mount
// cannot be resolved (every look at it fails), so then the path is only made
// absolute.
std::string mount_point_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  std::error_code ignored;
  return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

// fusermount3 -u, for a user who may not unmount by themselves; true when it
// succeeded (it prints its own error otherwise).
bool fusermount_unmount(const std::string& point) {
  const char* argv[] = {"fusermount3", "-u", "--", point.c_str(), nullptr};
  pid_t child = -1;
  if (::posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char**>(argv),
                     environ) != 0) {
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Unmounts `point`; the host's reason when it cannot.
std::optional<std::string> unmount(const std::string& point) {
  if (::umount2(point.c_str(), UMOUNT_NOFOLLOW) == 0) return std::nullopt;
  const int error = errno;
  if (error == EPERM && fusermount_unmount(point)) return std::nullopt;
  return std::error_code(error, std::system_category()).message();
}

}  // namespace

int run_umount(const std::string& mountpoint) {
  const std::string point = mount_point_path(mountpoint);
  const auto mount = ostrel_fs_fuse::find_mount(point);
  // Named as the user wrote it, as every verb names its image.
  const std::string& shown = mountpoint;
  if (!mount) {
    report(fmt::format("{}: not a mount point", shown));
    return EXIT_FAILED;
  }
  if (mount->type != "fuse.tamblet") {
    report(fmt::format("{}: not served by tamblet mount (a {} mount)", shown, mount->type));
    return EXIT_FAILED;
  }
  // Connected before the unmount, so the server's end cannot be missed.
  const auto connection = ostrel_fs_fuse::connect_to_server(*mount);
  if (const auto failed = unmount(point)) {
    if (connection) ::close(*connection);
    report(fmt::format("{}: cannot unmount: {}", shown, *failed));
    return EXIT_FAILED;
  }
  if (!connection) {
    report(fmt::format("{}: unmounted, but its server cannot be waited for: {}", shown,
                       connection.error()));
    return EXIT_FAILED;
  }
  const auto end = ostrel_fs_fuse::wait_for_end(*connection);
  if (!end.said) {
    report(fmt::format("{}: its server ended without finishing (killed?)", shown));
    return EXIT_FAILED;
  }
  if (end.outcome.status == ostrel_fs_fuse::ServeStatus::Fatal) report(end.outcome.message);
  return mount_exit_status(end.outcome, "umount", shown);
}

Verb add_umount_verb(CLI::App& app) {
  auto mountpoint = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand(
      "umount",
      "Unmount a tamblet mount; returns once its server has written everything and exited, "
      "with the server's status");
  command->add_option("MOUNTPOINT", *mountpoint, "The folder the image is mounted on")
      ->required();
  return {command, [mountpoint] { return run_umount(*mountpoint); }, nullptr, VerbGroup::Mount,
          "umount /mnt/rootfs"};
}

}  // namespace tamblet
