#pragma once
// Serves a `vfs::FileSystem` to the Linux kernel through FUSE (libfuse 3), so
// that any program on the host can use the volume as an ordinary mounted file
// system. Everything goes through the `INode` and `FileSystem` interfaces.
//
// Caching: each inode of the volume is one kernel inode (FUSE inode numbers
// are the volume's inode numbers), so all names of a multi-linked file share
// one page cache, and every change reaches the kernel through this mount. The
// page cache is therefore kept coherent by the kernel itself; it is dropped on
// each open (no keep_cache), writes go straight through (no writeback cache),
// and attributes and names are cached for one second. Every change of a
// directory is announced to the kernel before it is answered, so that an
// answer that read the directory's attributes just before the change is not
// kept for that second.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ostrel-fs/src/vfs.hpp"

namespace ostrel_fs_fuse {

struct MountOptions {
  // The folder to mount on; it must exist.
  std::string mountpoint;
  // Shown as the mount's source (in /proc/mounts and by df).
  std::string source_name;
  // Every change is refused with EROFS, and the kernel mounts read-only.
  bool read_only = false;
  // Stays attached to the terminal; otherwise the process becomes a daemon
  // once the mount is up.
  bool foreground = false;
  // One thread serves all requests; otherwise several do.
  bool single_threaded = false;
  // How often the volume's changes are committed (synced) while it is
  // served, between requests; 0: only at fsync, at the end, and when the
  // device holds more than `held_limit` bytes (as `held_bytes` tells). Not
  // for a read-only mount.
  std::chrono::milliseconds commit_interval{5000};
  std::function<uint64_t()> held_bytes;
  uint64_t held_limit = uint64_t{64} << 20;
  // Run in the watcher process (see watcher.hpp) once the server has died
  // without taking the mount down, before the watcher does so: for example,
  // to finish a commit the server was in the middle of.
  std::function<void()> after_server_lost;
  // Run in the watcher process as soon as it starts: for example, to give it
  // a process title of its own, so that `ps` tells it from the server.
  std::function<void()> watcher_started;
};

enum class ServeStatus {
  // Mounted, served until unmounted or signalled, and synced.
  Done,
  // The mount could not be set up; nothing was served.
  MountFailed,
  // The volume was served, but the final sync failed.
  SyncFailed,
  // A fatal error of the library stopped the service; the mount was taken
  // down and what was held was released in order. The message was printed
  // when the error was raised.
  Fatal,
};

struct ServeOutcome {
  ServeStatus status = ServeStatus::Done;
  // What went wrong, for MountFailed and SyncFailed.
  std::string message;
};

// Mounts `fs` on `options.mountpoint` and serves it until the mount goes
// (fusermount3 -u, umount) or SIGINT, SIGTERM or SIGHUP arrives; then takes
// the mount down, releases every inode it held and syncs the volume. Returns
// only in the process that served (a daemon's parent ends inside with status
// 0 once the mount is up). Damage of the image met while serving fails the
// one request with EIO (see `util::ReportDamage`); met while loading the root
// before mounting, it is `MountFailed`. Library fatal errors on any serving
// thread end the service with `Fatal` instead of escaping.
ServeOutcome serve(std::shared_ptr<ostrel_fs::vfs::FileSystem> fs, const MountOptions& options);

}  // namespace ostrel_fs_fuse
