#pragma once
// The state every FUSE callback works on, and the guard each one runs in.
//
// Each callback body returns 0 after it has replied, or an errno for the
// guard to reply with. Bodies run inside a `util::ReportDamage` scope: damage
// of the image met by the library (a block the image file does not hold, a
// zero in a block map) is printed and fails that one request with EIO, and
// the service goes on. A library fatal error (or any other exception) inside
// a body is caught by the guard: the request gets EIO, and the session is
// told to end, so that the mount is taken down in order instead of the
// process dying with the mount left behind.

#include <fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string>

#include "ostrel-fs-fuse/src/mount.hpp"
#include "ostrel-fs-fuse/src/node_table.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/shared_mutex.hpp"
#include "ostrel-fs/src/vfs.hpp"

namespace ostrel_fs_fuse {

// How long the kernel may trust attributes and names it was given.
inline constexpr double CACHE_SECONDS = 1.0;
// The largest single read or write the kernel is asked to send.
inline constexpr unsigned MAX_TRANSFER = 1u << 20;
// The longest name a directory entry can hold, when the volume says nothing.
inline constexpr uint64_t DEFAULT_NAME_MAX = 255;

class Committer;

class Adapter {
 public:
  Adapter(std::shared_ptr<ostrel_fs::vfs::FileSystem> fs, const MountOptions& options);

  ostrel_fs::vfs::FileSystem& fs() { return *fs_; }
  NodeTable& nodes() { return nodes_; }
  bool read_only() const noexcept { return options_.read_only; }
  uint64_t name_max() const noexcept { return name_max_; }

  void attach(fuse_session* session) noexcept { session_ = session; }
  // Ends the service after a fatal error: the session loop stops after the
  // current requests, and the mount is taken down.
  void stop_on_fatal() noexcept;
  bool stopped_on_fatal() const noexcept { return fatal_.load(); }

  // Releases every node the kernel still holds (at the end of the service).
  void release_all();

  // Tells the kernel, once they have changed, that the attributes of `ino`
  // changed. The kernel forgets a directory's attributes when it changes
  // through the mount, but an answer to a getattr or lookup that read them
  // just before the change and arrives just after would be kept for
  // CACHE_SECONDS. Once told, the kernel ignores every answer to a request
  // it sent before. Never blocks; does nothing outside the session loop.
  void attributes_changed(Ino ino) noexcept;

  // Held shared by every request while it runs, and exclusively by a commit
  // (see committer.hpp), so that a commit sees no request half done. The
  // outermost lock: taken before any lock of the volume.
  ostrel_fs::util::WriterFirstSharedMutex& request_gate() noexcept { return gate_; }
  // Commits through `committer` from now on (nullptr: none).
  void set_committer(Committer* committer) noexcept { committer_ = committer; }
  // Commits the volume now: through the committer when there is one, else by
  // syncing the volume between requests. The caller holds no request gate.
  ostrel_fs::vfs::FsResult<void> commit();

 private:
  std::shared_ptr<ostrel_fs::vfs::FileSystem> fs_;
  MountOptions options_;
  uint64_t name_max_;
  NodeTable nodes_;
  fuse_session* session_ = nullptr;
  std::atomic<bool> fatal_{false};
  ostrel_fs::util::WriterFirstSharedMutex gate_;
  Committer* committer_ = nullptr;
};

Adapter& adapter_of(fuse_req_t req);

// Whether a request holds the request gate while it runs: all do but fsync,
// which commits and so takes it exclusively itself.
enum class Gate { Shared, NotHeld };

// Runs `body` for `req` as described at the top of this file.
template <class Body>
void guarded(fuse_req_t req, Body&& body, Gate gate = Gate::Shared) noexcept;

// The table of callbacks.
const fuse_lowlevel_ops& operations();

// Callbacks, by concern (each file defines its group).
void register_lookup_ops(fuse_lowlevel_ops& ops);
void register_content_ops(fuse_lowlevel_ops& ops);
void register_name_ops(fuse_lowlevel_ops& ops);

// Shared by the groups.
// The node of `ino`; nullptr when the kernel should not know it any more.
std::shared_ptr<Node> node_of(fuse_req_t req, fuse_ino_t ino);
// Replies with the entry of `inode`, counting one more lookup of it.
int reply_entry(fuse_req_t req, const std::shared_ptr<ostrel_fs::vfs::INode>& inode);
// The entry parameters of `inode`, counting one more lookup of it.
ostrel_fs::vfs::FsResult<fuse_entry_param> entry_of(
    Adapter& adapter, const std::shared_ptr<ostrel_fs::vfs::INode>& inode);
// 0 when `name` is short enough to name an entry, else ENAMETOOLONG.
int check_name(const Adapter& adapter, const char* name);
// 0 when `name` may be given to a new entry: short enough (else ENAMETOOLONG)
// and valid UTF-8 (else EILSEQ), as every stored name must be.
int check_new_name(const Adapter& adapter, const char* name);

namespace detail {
void report_unexpected(const char* what) noexcept;
}

template <class Body>
void guarded(fuse_req_t req, Body&& body, Gate gate) noexcept {
  Adapter& adapter = adapter_of(req);
  int error = 0;
  try {
    std::shared_lock<ostrel_fs::util::WriterFirstSharedMutex> held(adapter.request_gate(),
                                                                   std::defer_lock);
    if (gate == Gate::Shared) held.lock();
    const ostrel_fs::util::ReportDamage reported;
    error = body(adapter);
  } catch (const ostrel_fs::util::DamageError& damage) {
    ostrel_fs::util::print_damage(damage);
    error = EIO;
  } catch (const ostrel_fs::util::FatalError&) {
    // Already printed where it was raised.
    error = EIO;
    adapter.stop_on_fatal();
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  } catch (const std::exception& e) {
    detail::report_unexpected(e.what());
    error = EIO;
    adapter.stop_on_fatal();
  } catch (...) {
    detail::report_unexpected("unknown exception");
    error = EIO;
    adapter.stop_on_fatal();
  }
  if (error != 0) fuse_reply_err(req, error);
  // A fatal error swallowed by a destructor (an inode's end) leaves the
  // library unable to take another one: stop before it could.
  if (ostrel_fs::util::fatal_pending()) adapter.stop_on_fatal();
}

}  // namespace ostrel_fs_fuse
