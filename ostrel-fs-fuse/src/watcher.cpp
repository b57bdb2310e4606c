/*
 * Forks a child that blocks on a pipe while the parent serves, and that detaches the mount if the
 * pipe ends with the mount still up. The parent writes one byte per change of state, and the last
 * byte read decides. The constructor must run before the mount, then mount_up, then mount_gone.
 */
#include "ostrel-fs-fuse/src/watcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace ostrel_fs_fuse {

namespace {

constexpr char UP = 'u';
constexpr char GONE = 'g';

// Whether the mount is up when the server stops talking.
bool left_mounted(int from_server) {
  bool up = false;
  for (;;) {
    char said = 0;
    const ssize_t n = ::read(from_server, &said, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the wait: 'u' alone gives true, 'u' then 'g' or no byte at
    // all gives false.
    if (n != 1) return up;
    up = said == UP;
  }
}

[[noreturn]] void watch(int from_server, const char* mountpoint, const std::function<void()>& started,
                        const std::function<void()>& after_server_lost) {
  if (started) started();
  // A terminal's Ctrl-C or hang-up is for the server, which unmounts itself.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  // Keep nothing of the server open: not the FUSE device, not the image.
  ::dup2(from_server, 3);
  ::close_range(4, UINT_MAX, 0);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  if (!left_mounted(3)) ::_exit(0);
  if (after_server_lost) after_server_lost();
  // Each exec returns only on failure, so the next line is its fallback.
  if (::umount2(mountpoint, MNT_DETACH) != 0) {
    ::execl("/usr/bin/fusermount3", "fusermount3", "-u", "-z", "--", mountpoint,
            static_cast<char*>(nullptr));
    ::execlp("fusermount3", "fusermount3", "-u", "-z", "--", mountpoint,
             static_cast<char*>(nullptr));
  }
  ::_exit(0);
}

}  // namespace

MountWatcher::MountWatcher(const std::string& mountpoint, const std::function<void()>& started,
                           const std::function<void()>& after_server_lost) noexcept {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  // The child must close its copy of the write end, or its own read would never see end of file.
  if (pid == 0) {
    ::close(ends[1]);
    watch(ends[0], mountpoint.c_str(), started, after_server_lost);
  }
  ::close(ends[0]);
  if (pid < 0) {
    ::close(ends[1]);
    return;
  }
  // Processes forked later inherit this end, so the watcher waits until the last copy closes.
  pipe_ = ends[1];
}

void MountWatcher::mount_up() noexcept {
  if (pipe_ < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(pipe_, &UP, 1);
}

void MountWatcher::mount_gone() noexcept {
  if (pipe_ < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(pipe_, &GONE, 1);
  ::close(pipe_);
  // Makes a repeated call and the destructor do nothing.
  pipe_ = -1;
}

MountWatcher::~MountWatcher() {
  if (pipe_ >= 0) ::close(pipe_);
}

}  // namespace ostrel_fs_fuse
