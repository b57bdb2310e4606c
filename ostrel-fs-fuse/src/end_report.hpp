#pragma once
// How a server tells the programs that wait for it how it ended, so that an
// unmount can return only once everything is written and the server is gone,
// with the server's own outcome (`tamblet umount`).
//
// The server listens on a local socket named after its mount (the FUSE
// connection's device number, as /proc/self/mountinfo shows it, in the
// abstract socket namespace). A waiter connects before it unmounts; when the
// server has taken the mount down, released everything and synced, it writes
// one line, "STATUS MESSAGE" (a `ServeStatus` number), to every waiter and
// keeps the connection open until the process exits, so that the end of the
// stream means the server is gone.

#include <sys/types.h>

#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel-fs-fuse/src/mount.hpp"

namespace ostrel_fs_fuse {

// The server's side.
class EndReport {
 public:
  EndReport() = default;
  ~EndReport();
  EndReport(const EndReport&) = delete;
  EndReport& operator=(const EndReport&) = delete;

  // Starts listening for the mount now up on `mountpoint` (resolved). Does
  // nothing when the socket cannot be made; the mount is then served without.
  void listen(const std::string& mountpoint);
  // Starts taking waiters (once the process will not fork any more).
  void start();
  // Tells every waiter `outcome`; then takes no more waiters.
  void tell(const ServeOutcome& outcome);

 private:
  void accept_waiters();

  int socket_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> waiters_;
};

// The waiter's side: what a server said of its end.
struct ServerEnd {
  ServeOutcome outcome;
  // The server closed the connection without a line: it died.
  bool said = false;
};

// The mount on `mountpoint`: its FUSE connection's device ("0:53") and its
// file system type ("fuse.tamblet"); nothing when it is no mount point.
struct MountEntry {
  std::string device;
  std::string type;
  std::string point;
};
std::expected<MountEntry, std::string> find_mount(const std::string& mountpoint);

// Connects to the server of `mount`; the connection, or why not.
std::expected<int, std::string> connect_to_server(const MountEntry& mount);
// Reads what the server says on `connection` until it is gone, and closes it.
ServerEnd wait_for_end(int connection);

}  // namespace ostrel_fs_fuse
