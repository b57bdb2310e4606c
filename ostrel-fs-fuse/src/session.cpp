// The life of one mount: set up the FUSE session, mount, become a daemon if
// asked, serve, take the mount down, release and sync.

#include <limits.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel-fs-fuse/src/adapter.hpp"
#include "ostrel-fs-fuse/src/committer.hpp"
#include "ostrel-fs-fuse/src/end_report.hpp"
#include "ostrel-fs-fuse/src/mount.hpp"
#include "ostrel-fs-fuse/src/watcher.hpp"
#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs_fuse {

using ostrel_fs::vfs::FileSystem;

namespace {

// Large transfers in both directions; writes go through to the volume at
// once, so the kernel never holds changed pages the volume has not seen.
void do_init(void*, fuse_conn_info* conn) {
  conn->max_write = MAX_TRANSFER;
  conn->max_read = MAX_TRANSFER;
  if (conn->max_readahead > MAX_TRANSFER) conn->max_readahead = MAX_TRANSFER;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  conn->time_gran = 1;
}

// A value inside a -o option list: commas and backslashes are escaped.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ',' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string mount_option_text(const MountOptions& options) {
  std::string text = fmt::format("fsname={},subtype=tamblet,max_read={},nodev,nosuid",
                                 escaped(options.source_name), MAX_TRANSFER);
  if (options.read_only) text += ",ro";
  return text;
}

ServeOutcome failed(ServeStatus status, std::string message) {
  return ServeOutcome{.status = status, .message = std::move(message)};
}

// The FUSE session, destroyed (and unmounted, if still mounted) on every way
// out.
class Session {
 public:
  Session(const MountOptions& options, Adapter& adapter) {
    option_text_ = mount_option_text(options);
    std::vector<char*> argv = {program_.data(), dash_o_.data(), option_text_.data()};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_lowlevel_ops ops = operations();
    ops.init = do_init;
    session_ = fuse_session_new(&args, &ops, sizeof(ops), &adapter);
    fuse_opt_free_args(&args);
  }
  ~Session() {
    if (session_ == nullptr) return;
    unmount();
    if (signals_) fuse_remove_signal_handlers(session_);
    fuse_session_destroy(session_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  fuse_session* get() const noexcept { return session_; }
  bool handle_signals() { return signals_ = fuse_set_signal_handlers(session_) == 0; }
  bool mount(const std::string& mountpoint) {
    return mounted_ = fuse_session_mount(session_, mountpoint.c_str()) == 0;
  }
  // Takes the mount down unless the kernel already did (an unmount from
  // outside ends the session loop).
  void unmount() {
    if (mounted_) fuse_session_unmount(session_);
    mounted_ = false;
  }
  // Serves until the mount goes, a signal arrives or a fatal error stops it.
  void loop(bool single_threaded) {
    if (single_threaded) {
      fuse_session_loop(session_);
      return;
    }
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
  }

 private:
  std::string program_ = "tamblet";
  std::string dash_o_ = "-o";
  std::string option_text_;
  fuse_session* session_ = nullptr;
  bool signals_ = false;
  bool mounted_ = false;
};

std::expected<std::string, std::string> resolve(const std::string& mountpoint) {
  char resolved[PATH_MAX];
  if (::realpath(mountpoint.c_str(), resolved) == nullptr) {
    return std::unexpected(fmt::format("cannot use mount point {}: {}", mountpoint,
                                       std::error_code(errno, std::system_category()).message()));
  }
  return std::string(resolved);
}

// Mounts and serves; returns once the mount is gone.
ServeOutcome run_session(Adapter& adapter, Committer& committer, EndReport& report,
                         const MountOptions& options, const std::string& mountpoint) {
  Session session(options, adapter);
  if (session.get() == nullptr) return failed(ServeStatus::MountFailed, "cannot start a FUSE session");
  adapter.attach(session.get());
  if (!session.handle_signals()) {
    return failed(ServeStatus::MountFailed, "cannot install the signal handlers");
  }
  MountWatcher watcher(mountpoint, options.watcher_started, options.after_server_lost);
  if (!session.mount(mountpoint)) {
    return failed(ServeStatus::MountFailed, fmt::format("cannot mount on {}", mountpoint));
  }
  watcher.mount_up();
  report.listen(mountpoint);
  if (fuse_daemonize(options.foreground ? 1 : 0) != 0) {
    session.unmount();
    watcher.mount_gone();
    return failed(ServeStatus::MountFailed, "cannot run in the background");
  }
  // Threads start only now: a daemon's fork keeps none.
  committer.start();
  report.start();
  session.loop(options.single_threaded);
  committer.stop();
  adapter.attach(nullptr);
  session.unmount();
  watcher.mount_gone();
  return {};
}

// Releases what the kernel held and syncs the volume.
ServeOutcome finish(Adapter& adapter, FileSystem& fs) {
  adapter.release_all();
  if (adapter.stopped_on_fatal() || ostrel_fs::util::fatal_pending()) {
    return failed(ServeStatus::Fatal, "");
  }
  if (auto synced = fs.sync(); !synced) {
    return failed(ServeStatus::SyncFailed, fmt::format("sync failed: {}", synced.error()));
  }
  return {};
}

ServeOutcome serve_and_finish(std::shared_ptr<FileSystem> fs, const MountOptions& options,
                              EndReport& report) {
  const auto mountpoint = resolve(options.mountpoint);
  if (!mountpoint) return failed(ServeStatus::MountFailed, mountpoint.error());
  // Damage met on this thread (loading the root, releasing what the kernel
  // held) is reported as it is on the serving threads.
  const ostrel_fs::util::ReportDamage reported;
  try {
    Adapter adapter(fs, options);
    Committer committer(adapter, options.read_only ? std::chrono::milliseconds(0)
                                                   : options.commit_interval,
                        options.read_only ? nullptr : options.held_bytes, options.held_limit);
    adapter.set_committer(&committer);
    if (auto served = run_session(adapter, committer, report, options, *mountpoint);
        served.status != ServeStatus::Done) {
      return served;
    }
    return finish(adapter, *fs);
  } catch (const ostrel_fs::util::DamageError& damage) {
    return failed(ServeStatus::MountFailed, fmt::format("damaged image: {}", damage.what()));
  } catch (const ostrel_fs::util::FatalError&) {
    return failed(ServeStatus::Fatal, "");
  }
}

}  // namespace

ServeOutcome serve(std::shared_ptr<FileSystem> fs, const MountOptions& options) {
  EndReport report;
  auto outcome = serve_and_finish(std::move(fs), options, report);
  // The fatal error's own message went to the server's standard error.
  report.tell(outcome.status == ServeStatus::Fatal && outcome.message.empty()
                  ? ServeOutcome{ServeStatus::Fatal, "a fatal error stopped the server"}
                  : outcome);
  return outcome;
}

}  // namespace ostrel_fs_fuse
