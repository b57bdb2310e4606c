#pragma once
// A small process that takes the mount down if the serving process dies
// without doing so itself: killed, or ended at once by a second fatal error
// while the first was being handled. A dead server's mount would otherwise
// stay behind, answering every access with "Transport endpoint is not
// connected" until someone unmounts it by hand.
//
// The watcher holds nothing of the server's but the read end of a pipe. When
// the pipe ends without the server having said that the mount is gone, it
// unmounts lazily and exits.

#include <string>

namespace ostrel_fs_fuse {

class MountWatcher {
 public:
  // Starts the watcher for the mount on `mountpoint`. Call while the process
  // has a single thread (before serving starts). Nothing happens if it
  // cannot be started; the mount is then served unwatched.
  explicit MountWatcher(const std::string& mountpoint) noexcept;
  // Without `mount_gone` first, the watcher takes the mount down.
  ~MountWatcher();
  MountWatcher(const MountWatcher&) = delete;
  MountWatcher& operator=(const MountWatcher&) = delete;

  // Tells the watcher that the mount is gone, so it has nothing to do.
  void mount_gone() noexcept;

 private:
  int pipe_ = -1;
};

}  // namespace ostrel_fs_fuse
