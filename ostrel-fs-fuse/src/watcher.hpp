#pragma once
// A small process that takes the mount down if the serving process dies
// without doing so itself: killed, or ended at once by a second fatal error
// while the first was being handled. A dead server's mount would otherwise
// stay behind, answering every access with "Transport endpoint is not
// connected" until someone unmounts it by hand.
//
// The watcher holds nothing of the server's but the read end of a pipe. The
// server says on it when the mount is up and when it is gone again; when the
// pipe ends in between, the watcher runs what it was given for that case,
// then unmounts lazily and exits.

#include <functional>
#include <string>

namespace ostrel_fs_fuse {

class MountWatcher {
 public:
  // Starts the watcher for a mount on `mountpoint`. Call before mounting,
  // while the process has a single thread. Nothing happens if it cannot be
  // started; the mount is then served unwatched.
  // `started` runs in the watcher as soon as it starts;
  // `after_server_lost` runs in the watcher before it unmounts.
  MountWatcher(const std::string& mountpoint, const std::function<void()>& started,
               const std::function<void()>& after_server_lost) noexcept;
  // Between `mount_up` and `mount_gone`, the watcher takes the mount down.
  ~MountWatcher();
  MountWatcher(const MountWatcher&) = delete;
  MountWatcher& operator=(const MountWatcher&) = delete;

  // Tells the watcher that the mount is up, so it has something to watch.
  void mount_up() noexcept;
  // Tells the watcher that the mount is gone, so it has nothing to do.
  void mount_gone() noexcept;

 private:
  int pipe_ = -1;
};

}  // namespace ostrel_fs_fuse
