/*
 * Joins libfuse's callbacks to the served volume. The adapter travels as the user data of a
 * request, and through it the helpers reach the volume and the node table. An inode to be answered
 * is entered in that table and sent with its attributes, while failures go back as errno values
 * for the guard to send. Commits pass through the committer when one is set.
 */
#include "ostrel-fs-fuse/src/adapter.hpp"

#include <cstring>
#include <iostream>

#include "ostrel-fs-fuse/src/attributes.hpp"
#include "ostrel-fs-fuse/src/committer.hpp"
#include "ostrel-fs-fuse/src/errors.hpp"
#include "ostrel-fs/src/util/utf8.hpp"

namespace ostrel_fs_fuse {

using ostrel_fs::vfs::FileSystem;
using ostrel_fs::vfs::FsResult;
using ostrel_fs::vfs::INode;

namespace {

uint64_t id_of_root(FileSystem& fs) {
  const auto m = fs.root_inode()->metadata();
  // Unreadable root metadata does not stop the construction: the root then gets FUSE's own root
  // number.
  return m ? m->inode_id : FUSE_ROOT_ID;
}

}  // namespace

Adapter::Adapter(std::shared_ptr<FileSystem> fs, const MountOptions& options)
    : fs_(std::move(fs)),
      options_(options),
      name_max_(fs_->info().max_name_length ? fs_->info().max_name_length : DEFAULT_NAME_MAX),
      nodes_(fs_->root_inode(), id_of_root(*fs_)) {}

void Adapter::stop_on_fatal() noexcept {
  // Set before the session is told to exit, so that code running after the loop can tell a fatal
  // end from an ordinary unmount.
  fatal_.store(true);
  if (session_ != nullptr) fuse_session_exit(session_);
}

void Adapter::attributes_changed(Ino ino) noexcept {
  // Only the attributes, never cached pages: that cannot block. A kernel
  // that no longer knows the inode has nothing to drop.
  if (session_ != nullptr) fuse_lowlevel_notify_inval_inode(session_, ino, -1, 0);
}

ostrel_fs::vfs::FsResult<void> Adapter::commit() {
  // The gate is not taken first, because commit_now() locks it exclusively itself and would
  // deadlock.
  if (committer_ != nullptr) return committer_->commit_now();
  std::unique_lock held(gate_);
  return fs_->sync();
}

void Adapter::release_all() {
  auto taken = nodes_.take_all();
  taken.clear();
}

Adapter& adapter_of(fuse_req_t req) { return *static_cast<Adapter*>(fuse_req_userdata(req)); }

namespace detail {
void report_unexpected(const char* what) noexcept {
  std::cerr << "unexpected error while serving the mount: " << what << std::endl;
}
}  // namespace detail

std::shared_ptr<Node> node_of(fuse_req_t req, fuse_ino_t ino) {
  return adapter_of(req).nodes().find(ino);
}

FsResult<fuse_entry_param> entry_of(Adapter& adapter, const std::shared_ptr<INode>& inode) {
  const auto m = inode->metadata();
  if (!m) return std::unexpected(m.error());
  fuse_entry_param entry{};
  // Done only once the metadata is read, so a failed read counts no lookup that the kernel would
  // never forget.
  entry.ino = adapter.nodes().remember(inode, m->inode_id);
  entry.attr = stat_of(*m, entry.ino);
  entry.attr_timeout = CACHE_SECONDS;
  entry.entry_timeout = CACHE_SECONDS;
  return entry;
}

int reply_entry(fuse_req_t req, const std::shared_ptr<INode>& inode) {
  const auto entry = entry_of(adapter_of(req), inode);
  if (!entry) return errno_of(entry.error());
  fuse_reply_entry(req, &*entry);
  return 0;
}

int check_name(const Adapter& adapter, const char* name) {
  // Counts bytes, not characters: with a limit of 255, a name of 255 bytes passes and one of 256
  // fails.
  return std::strlen(name) > adapter.name_max() ? ENAMETOOLONG : 0;
}

int check_new_name(const Adapter& adapter, const char* name) {
  if (const int bad = check_name(adapter, name)) return bad;
  return ostrel_fs::util::is_valid_utf8(name) ? 0 : EILSEQ;
}

const fuse_lowlevel_ops& operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops table{};
    register_lookup_ops(table);
    register_content_ops(table);
    register_name_ops(table);
    return table;
  }();
  return ops;
}

}  // namespace ostrel_fs_fuse
