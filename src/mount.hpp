#pragma once
// `tamblet mount [-f] [-o ro] [-s] IMAGE MOUNTPOINT`: serves an SFS image as
// a live file system through FUSE until it is unmounted.

#include <string>

namespace tamblet {

struct MountArgs {
  std::string image;
  std::string mountpoint;
  bool foreground = false;
  bool read_only = false;
  bool single_threaded = false;
};

// Exit statuses of `mount`.
inline constexpr int MOUNT_OK = 0;
// The image could not be opened, its root cannot be served (not a directory,
// or a record the volume cannot use), the mount could not be set up, or the
// final sync failed.
inline constexpr int MOUNT_FAILED = 1;
// The file holds no SFS volume: no SFS magic number, or too short for a super
// block.
inline constexpr int MOUNT_NOT_SFS = 2;

// Opens the image (read-only with `read_only`), mounts its volume and serves
// it until unmounted; then everything is synced. Returns the exit status; a
// library fatal error while serving takes the mount down and gives
// FATAL_EXIT_STATUS.
int mount_verb(const MountArgs& args);

}  // namespace tamblet
