// Callbacks that change names: create, mknod, mkdir, symlink, link, unlink,
// rmdir and rename. Each one refuses to work on a read-only mount, checks a
// new name before anything changes, and afterwards sets the times a host
// file system would: a new inode's three times, the changed directories'
// mtime and ctime, and the ctime of an inode that gained or lost a name.
// Then, before it replies, it tells the kernel whose attributes changed
// besides those the kernel updates itself: the changed directories (their
// times, and link counts when a subdirectory came or went) and a renamed
// inode (its ctime). See `Adapter::attributes_changed`.

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <stdio.h>  // RENAME_NOREPLACE

#include <mutex>
#include <string_view>

#include "ostrel-fs-fuse/src/adapter.hpp"
#include "ostrel-fs-fuse/src/attributes.hpp"
#include "ostrel-fs-fuse/src/errors.hpp"

namespace ostrel_fs_fuse {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsResult;
using ostrel_fs::vfs::INode;

namespace {

using InodeRef = std::shared_ptr<INode>;

// Sets the times of a node under its change lock.
int touch_node(Node& node, Touch what) {
  std::lock_guard change(node.change);
  if (auto touched = touch(*node.inode, what); !touched) return errno_of(touched.error());
  return 0;
}

int touch_dir(Node& dir) { return touch_node(dir, {.modified = true, .changed = true}); }

// Sets the times of a directory whose entries changed and tells the kernel.
void dir_changed(Adapter& adapter, Node& dir) {
  touch_dir(dir);
  adapter.attributes_changed(dir.ino);
}

// Touches an inode that no node may stand for yet (a node of the table is
// used when there is one, so that its change lock is honoured).
int touch_inode(Adapter& adapter, const InodeRef& inode, Touch what) {
  const auto m = inode->metadata();
  if (!m) return errno_of(m.error());
  if (const auto node = adapter.nodes().find(adapter.nodes().ino_of(m->inode_id))) {
    return touch_node(*node, what);
  }
  if (auto touched = touch(*inode, what); !touched) return errno_of(touched.error());
  return 0;
}

// A new inode starts with all three times now.
int stamp_new(const InodeRef& inode) {
  auto m = inode->metadata();
  if (!m) return errno_of(m.error());
  m->atime = m->mtime = m->ctime = now();
  if (auto stored = inode->set_metadata(*m); !stored) return errno_of(stored.error());
  return 0;
}

// Makes `name` in `dir` of `type`, with its times and the directory's set.
// `data` is type-specific, as for create2: a character device's id.
FsResult<InodeRef> make(Adapter& adapter, Node& dir, const char* name, FileType type,
                        mode_t mode, uint64_t data = 0) {
  auto made = dir.inode->create2(name, type, mode & 07777, data);
  if (!made) return made;
  // The inode exists whether or not its times could be set.
  stamp_new(*made);
  dir_changed(adapter, dir);
  return made;
}

// The common start of every changing callback: the mount is writable, the
// new name fits, and the parent is known.
int prepare(Adapter& adapter, fuse_req_t req, fuse_ino_t parent, const char* name,
            std::shared_ptr<Node>& dir) {
  if (adapter.read_only()) return EROFS;
  if (const int bad = check_new_name(adapter, name)) return bad;
  dir = node_of(req, parent);
  return dir ? 0 : ESTALE;
}

void do_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               fuse_file_info* fi) {
  guarded(req, [&](Adapter& adapter) {
    std::shared_ptr<Node> dir;
    if (const int bad = prepare(adapter, req, parent, name, dir)) return bad;
    const auto made = make(adapter, *dir, name, FileType::File, mode);
    if (!made) return errno_of(made.error());
    const auto entry = entry_of(adapter, *made);
    if (!entry) return errno_of(entry.error());
    fi->keep_cache = 0;
    fuse_reply_create(req, &*entry, fi);
    return 0;
  });
}

// Regular files and character devices. A character device inode holds one
// number, the id of the device it stands for: the minor number of the device
// asked for (the major is not kept; getattr reports the device as major 0).
// The format has no block devices, FIFOs or sockets.
void do_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  guarded(req, [&](Adapter& adapter) {
    std::shared_ptr<Node> dir;
    if (const int bad = prepare(adapter, req, parent, name, dir)) return bad;
    if (!S_ISREG(mode) && !S_ISCHR(mode)) return EPERM;
    const auto made = S_ISCHR(mode) ? make(adapter, *dir, name, FileType::CharDevice, mode, minor(rdev))
                                    : make(adapter, *dir, name, FileType::File, mode);
    if (!made) return errno_of(made.error());
    return reply_entry(req, *made);
  });
}

void do_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  guarded(req, [&](Adapter& adapter) {
    std::shared_ptr<Node> dir;
    if (const int bad = prepare(adapter, req, parent, name, dir)) return bad;
    const auto made = make(adapter, *dir, name, FileType::Dir, mode);
    if (!made) return link_errno_of(made.error());
    return reply_entry(req, *made);
  });
}

void do_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  guarded(req, [&](Adapter& adapter) {
    std::shared_ptr<Node> dir;
    if (const int bad = prepare(adapter, req, parent, name, dir)) return bad;
    const auto made = make(adapter, *dir, name, FileType::SymLink, 0777);
    if (!made) return errno_of(made.error());
    const std::string_view text(target);
    const auto written = (*made)->write_at(
        0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!written) {
      // A link without its target would point nowhere: take it away again.
      [[maybe_unused]] const auto undone = dir->inode->unlink(name);
      adapter.attributes_changed(dir->ino);
      return errno_of(written.error());
    }
    return reply_entry(req, *made);
  });
}

void do_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
  guarded(req, [&](Adapter& adapter) {
    std::shared_ptr<Node> dir;
    if (const int bad = prepare(adapter, req, parent, name, dir)) return bad;
    const auto node = node_of(req, ino);
    if (!node) return ESTALE;
    if (auto linked = dir->inode->link(name, node->inode); !linked) {
      return link_errno_of(linked.error());
    }
    touch_node(*node, {.changed = true});
    dir_changed(adapter, *dir);
    return reply_entry(req, node->inode);
  });
}

// Removes `name` from `dir`, which must name a directory exactly when
// `want_dir` is set.
int remove_name(Adapter& adapter, Node& dir, const char* name, bool want_dir) {
  const auto found = dir.inode->find(name);
  if (!found) return errno_of(found.error());
  const auto m = (*found)->metadata();
  if (!m) return errno_of(m.error());
  const bool is_dir = m->file_type == FileType::Dir;
  if (want_dir && !is_dir) return ENOTDIR;
  if (!want_dir && is_dir) return EISDIR;
  if (auto removed = dir.inode->unlink(name); !removed) return errno_of(removed.error());
  if (!is_dir) touch_inode(adapter, *found, {.changed = true});
  dir_changed(adapter, dir);
  return 0;
}

void do_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&](Adapter& adapter) {
    if (adapter.read_only()) return EROFS;
    const auto dir = node_of(req, parent);
    if (!dir) return ESTALE;
    if (const int failed = remove_name(adapter, *dir, name, false)) return failed;
    fuse_reply_err(req, 0);
    return 0;
  });
}

void do_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&](Adapter& adapter) {
    if (adapter.read_only()) return EROFS;
    const auto dir = node_of(req, parent);
    if (!dir) return ESTALE;
    if (const int failed = remove_name(adapter, *dir, name, true)) return failed;
    fuse_reply_err(req, 0);
    return 0;
  });
}

// The checks a rename makes against the entry it would replace, in the
// order the host's own file systems make them. Sets `same` when both names
// already name one inode, which leaves nothing to do.
int check_replaced(Node& to, const char* new_name, const ostrel_fs::vfs::Metadata& moved,
                   unsigned flags, bool& same) {
  const auto replaced = to.inode->find(new_name);
  if (!replaced) return replaced.error() == FsError::EntryNotFound ? 0 : errno_of(replaced.error());
  if (flags & RENAME_NOREPLACE) return EEXIST;
  const auto m = (*replaced)->metadata();
  if (!m) return errno_of(m.error());
  if (m->inode_id == moved.inode_id) {
    same = true;
    return 0;
  }
  const bool moved_dir = moved.file_type == FileType::Dir;
  const bool replaced_dir = m->file_type == FileType::Dir;
  if (moved_dir && !replaced_dir) return ENOTDIR;
  if (!moved_dir && replaced_dir) return EISDIR;
  return 0;
}

int rename_entry(Adapter& adapter, Node& from, const char* name, Node& to, const char* new_name,
                 unsigned flags) {
  // Swapping two names is not offered.
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return EINVAL;
  const auto moved = from.inode->find(name);
  if (!moved) return errno_of(moved.error());
  const auto m = (*moved)->metadata();
  if (!m) return errno_of(m.error());
  bool same = false;
  if (const int bad = check_replaced(to, new_name, *m, flags, same)) return bad;
  if (same) return 0;
  if (auto renamed = from.inode->move_(name, to.inode, new_name); !renamed) {
    return errno_of(renamed.error());
  }
  touch_inode(adapter, *moved, {.changed = true});
  adapter.attributes_changed(adapter.nodes().ino_of(m->inode_id));
  dir_changed(adapter, from);
  if (&to != &from) dir_changed(adapter, to);
  return 0;
}

void do_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
               const char* new_name, unsigned int flags) {
  guarded(req, [&](Adapter& adapter) {
    std::shared_ptr<Node> to;
    if (const int bad = prepare(adapter, req, new_parent, new_name, to)) return bad;
    const auto from = node_of(req, parent);
    if (!from) return ESTALE;
    if (const int failed = rename_entry(adapter, *from, name, *to, new_name, flags)) {
      return failed;
    }
    fuse_reply_err(req, 0);
    return 0;
  });
}

}  // namespace

void register_name_ops(fuse_lowlevel_ops& ops) {
  ops.create = do_create;
  ops.mknod = do_mknod;
  ops.mkdir = do_mkdir;
  ops.symlink = do_symlink;
  ops.link = do_link;
  ops.unlink = do_unlink;
  ops.rmdir = do_rmdir;
  ops.rename = do_rename;
}

}  // namespace ostrel_fs_fuse
