#pragma once
// `tamblet mount [-f] [-o ro] [-s] IMAGE MOUNTPOINT`: serves an SFS image as
// a live file system through FUSE until it is unmounted.

#include <string>

#include "src/cli/exit_status.hpp"

namespace tamblet {

struct MountArgs {
  std::string image;
  std::string mountpoint;
  bool foreground = false;
  bool read_only = false;
  bool single_threaded = false;
};

// Opens the image (read-only with `read_only`), mounts its volume and serves
// it until unmounted; then everything is synced. Returns the exit status; a
// library fatal error while serving takes the mount down and gives
// FATAL_EXIT_STATUS.
int run_mount(const MountArgs& args);

}  // namespace tamblet
