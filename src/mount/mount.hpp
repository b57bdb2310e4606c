#pragma once
// `tamblet mount [-f] [-o ro|rw,commit=SECONDS] [-s] IMAGE MOUNTPOINT`:
// serves an SFS image as a live file system through FUSE until it is
// unmounted.

#include <string>
#include <string_view>

#include "src/cli/exit_status.hpp"

namespace ostrel_fs_fuse {
struct ServeOutcome;
}

namespace tamblet {

struct MountArgs {
  std::string image;
  std::string mountpoint;
  bool foreground = false;
  bool read_only = false;
  bool single_threaded = false;
  // -o commit=SECONDS: how often a read-write mount writes its changes to the
  // image; 0 for only at fsync and unmount.
  unsigned commit_seconds = 5;
};

// Opens the image (read-only with `read_only`), mounts its volume and serves
// it until unmounted; then everything is synced. Returns the exit status; a
// library fatal error while serving takes the mount down and gives
// FATAL_EXIT_STATUS.
int run_mount(const MountArgs& args);

// The exit status of a server that ended with `outcome`: the status of
// `mount`, and of `umount`, which reports the server's end. Where the
// outcome has a message to give, it is printed as "VERB: SUBJECT: MESSAGE"
// (the image for `mount`, the mount point for `umount`).
int mount_exit_status(const ostrel_fs_fuse::ServeOutcome& outcome, std::string_view verb,
                      std::string_view subject);

// `tamblet umount MOUNTPOINT` (src/mount/umount.cpp): unmounts and waits for
// the server to end; its status is the server's.
int run_umount(const std::string& mountpoint);

}  // namespace tamblet
