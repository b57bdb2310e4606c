// Callbacks that find inodes and describe them: lookup, forget, getattr,
// setattr, readlink, statfs and directory listing.

#include <limits.h>
#include <sys/statvfs.h>

#include <mutex>
#include <string>
#include <vector>

#include "ostrel-fs-fuse/src/adapter.hpp"
#include "ostrel-fs-fuse/src/attributes.hpp"
#include "ostrel-fs-fuse/src/errors.hpp"

namespace ostrel_fs_fuse {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsResult;
using ostrel_fs::vfs::INode;
using ostrel_fs::vfs::Metadata;

namespace {

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&](Adapter& adapter) {
    if (const int bad = check_name(adapter, name)) return bad;
    const auto dir = node_of(req, parent);
    if (!dir) return ESTALE;
    const auto found = dir->inode->find(name);
    if (!found && found.error() == FsError::EntryNotFound) {
      // A negative entry, which the kernel may keep: every creation of the
      // name comes through this mount and replaces it.
      fuse_entry_param none{};
      none.entry_timeout = CACHE_SECONDS;
      fuse_reply_entry(req, &none);
      return 0;
    }
    if (!found) return errno_of(found.error());
    return reply_entry(req, *found);
  });
}

// The inode of a forgotten number is released here, outside the table's
// lock; its end may write its record or free its blocks.
void forget_one(Adapter& adapter, fuse_ino_t ino, uint64_t count) {
  auto node = adapter.nodes().forget(ino, count);
  node.reset();
}

void do_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  guarded(req, [&](Adapter& adapter) {
    forget_one(adapter, ino, nlookup);
    fuse_reply_none(req);
    return 0;
  });
}

void do_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  guarded(req, [&](Adapter& adapter) {
    for (size_t i = 0; i < count; ++i) forget_one(adapter, forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
    return 0;
  });
}

int reply_attr(fuse_req_t req, Node& node) {
  const auto m = node.inode->metadata();
  if (!m) return errno_of(m.error());
  const struct stat st = stat_of(*m, node.ino);
  fuse_reply_attr(req, &st, CACHE_SECONDS);
  return 0;
}

void do_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  guarded(req, [&](Adapter&) {
    const auto node = node_of(req, ino);
    if (!node) return ESTALE;
    return reply_attr(req, *node);
  });
}

// The times that a setattr asks for, applied to `m`. The format keeps no
// owner and no permission bits beyond what `metadata` reports, so a change of
// mode, owner or group is accepted and has no effect (as on FAT volumes).
void apply_times(Metadata& m, const struct stat& attr, int to_set, bool resized) {
  const auto time = now();
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
    m.atime = time;
  } else if (to_set & FUSE_SET_ATTR_ATIME) {
    m.atime = timestamp_of(attr.st_atim);
  }
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
    m.mtime = time;
  } else if (to_set & FUSE_SET_ATTR_MTIME) {
    m.mtime = timestamp_of(attr.st_mtim);
  } else if (resized) {
    m.mtime = time;
  }
  m.ctime = (to_set & FUSE_SET_ATTR_CTIME) ? timestamp_of(attr.st_ctim) : time;
}

int set_attributes(Node& node, const struct stat& attr, int to_set) {
  std::lock_guard change(node.change);
  const bool resize = (to_set & FUSE_SET_ATTR_SIZE) != 0;
  if (resize) {
    const auto m = node.inode->metadata();
    if (!m) return errno_of(m.error());
    if (m->file_type == FileType::Dir) return EISDIR;
    if (auto resized = node.inode->resize(static_cast<uint64_t>(attr.st_size)); !resized) {
      return length_errno_of(resized.error());
    }
  }
  auto m = node.inode->metadata();
  if (!m) return errno_of(m.error());
  apply_times(*m, attr, to_set, resize);
  if (auto stored = node.inode->set_metadata(*m); !stored) return errno_of(stored.error());
  return 0;
}

void do_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  guarded(req, [&](Adapter& adapter) {
    if (adapter.read_only()) return EROFS;
    const auto node = node_of(req, ino);
    if (!node) return ESTALE;
    if (const int failed = set_attributes(*node, *attr, to_set)) return failed;
    return reply_attr(req, *node);
  });
}

void do_readlink(fuse_req_t req, fuse_ino_t ino) {
  guarded(req, [&](Adapter&) {
    const auto node = node_of(req, ino);
    if (!node) return ESTALE;
    const auto m = node->inode->metadata();
    if (!m) return errno_of(m.error());
    if (m->file_type != FileType::SymLink) return EINVAL;
    // No path the host could follow is this long.
    if (m->size >= PATH_MAX) return ENAMETOOLONG;
    std::vector<uint8_t> target(m->size);
    const auto read = node->inode->read_at(0, target);
    if (!read) return errno_of(read.error());
    const std::string text(target.begin(), target.begin() + static_cast<ptrdiff_t>(*read));
    fuse_reply_readlink(req, text.c_str());
    return 0;
  });
}

void do_statfs(fuse_req_t req, fuse_ino_t) {
  guarded(req, [&](Adapter& adapter) {
    const auto info = adapter.fs().info();
    struct statvfs st{};
    st.f_bsize = info.block_size;
    st.f_frsize = info.fragment_size;
    st.f_blocks = info.total_blocks;
    st.f_bfree = info.free_blocks;
    st.f_bavail = info.available_blocks;
    st.f_files = info.total_inodes;
    st.f_ffree = info.free_inodes;
    st.f_favail = info.free_inodes;
    st.f_namemax = adapter.name_max();
    fuse_reply_statfs(req, &st);
    return 0;
  });
}

// A directory listing, taken when the directory is opened (and again when it
// is read from the start once more, after a rewind). Removing an entry moves the directory's last
// entry into its slot, so reading entry by entry while others change the
// directory could skip names that were never touched; a snapshot cannot.
struct Listing {
  struct Item {
    std::string name;
    fuse_ino_t ino;
    mode_t type;
  };
  std::vector<Item> items;
  // Whether a read has started since the listing was taken.
  bool read = false;
};

FsResult<void> take_listing(Adapter& adapter, INode& dir, Listing& listing) {
  listing.items.clear();
  for (uint64_t index = 0;; ++index) {
    auto entry = dir.get_entry_with_metadata(index);
    if (!entry) {
      if (entry.error() == FsError::EntryNotFound) return {};
      return std::unexpected(entry.error());
    }
    const fuse_ino_t ino = adapter.nodes().ino_of(entry->first.inode_id);
    const mode_t type = stat_of(entry->first, ino).st_mode & S_IFMT;
    listing.items.push_back({std::move(entry->second), ino, type});
  }
}

void do_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, [&](Adapter& adapter) {
    const auto node = node_of(req, ino);
    if (!node) return ESTALE;
    auto listing = std::make_unique<Listing>();
    if (auto taken = take_listing(adapter, *node->inode, *listing); !taken) {
      return errno_of(taken.error());
    }
    fi->fh = reinterpret_cast<uint64_t>(listing.get());
    if (fuse_reply_open(req, fi) == 0) listing.release();
    return 0;
  });
}

void do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  guarded(req, [&](Adapter& adapter) {
    auto& listing = *reinterpret_cast<Listing*>(fi->fh);
    if (offset == 0 && listing.read) {
      const auto node = node_of(req, ino);
      if (!node) return ESTALE;
      if (auto taken = take_listing(adapter, *node->inode, listing); !taken) {
        return errno_of(taken.error());
      }
    }
    listing.read = true;
    std::vector<char> buffer(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(offset); i < listing.items.size(); ++i) {
      const auto& item = listing.items[i];
      struct stat st{};
      st.st_ino = item.ino;
      st.st_mode = item.type;
      const size_t need = fuse_add_direntry(req, buffer.data() + used, size - used,
                                            item.name.c_str(), &st, static_cast<off_t>(i + 1));
      if (need > size - used) break;
      used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
    return 0;
  });
}

void do_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<Listing*>(fi->fh);
  fuse_reply_err(req, 0);
}

}  // namespace

void register_lookup_ops(fuse_lowlevel_ops& ops) {
  ops.lookup = do_lookup;
  ops.forget = do_forget;
  ops.forget_multi = do_forget_multi;
  ops.getattr = do_getattr;
  ops.setattr = do_setattr;
  ops.readlink = do_readlink;
  ops.statfs = do_statfs;
  ops.opendir = do_opendir;
  ops.readdir = do_readdir;
  ops.releasedir = do_releasedir;
}

}  // namespace ostrel_fs_fuse
