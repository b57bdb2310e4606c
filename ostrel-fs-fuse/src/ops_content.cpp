// Callbacks that move file content and make it durable: open, read, write,
// flush, release, fsync and fsyncdir.

#include <fcntl.h>

#include <mutex>
#include <vector>

#include "ostrel-fs-fuse/src/adapter.hpp"
#include "ostrel-fs-fuse/src/attributes.hpp"
#include "ostrel-fs-fuse/src/errors.hpp"

namespace ostrel_fs_fuse {

using ostrel_fs::vfs::FileType;

namespace {

bool opens_for_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Empties the file for an open with O_TRUNC.
int truncate_for_open(Node& node) {
  std::lock_guard change(node.change);
  if (auto emptied = node.inode->resize(0); !emptied) return length_errno_of(emptied.error());
  if (auto touched = touch(*node.inode, {.modified = true, .changed = true}); !touched) {
    return errno_of(touched.error());
  }
  return 0;
}

void do_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, [&](Adapter& adapter) {
    if (adapter.read_only() && (opens_for_writing(fi->flags) || (fi->flags & O_TRUNC))) {
      return EROFS;
    }
    const auto node = node_of(req, ino);
    if (!node) return ESTALE;
    if (fi->flags & O_TRUNC) {
      if (const int failed = truncate_for_open(*node)) return failed;
    }
    // The kernel's cached pages of the inode are dropped at every open.
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
    return 0;
  });
}

// One buffer per serving thread, kept between requests, so large reads cost
// no allocation each.
std::vector<uint8_t>& read_buffer(size_t size) {
  thread_local std::vector<uint8_t> buffer;
  if (buffer.size() < size) buffer.resize(size);
  return buffer;
}

void do_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  guarded(req, [&](Adapter&) {
    const auto node = node_of(req, ino);
    if (!node) return ESTALE;
    auto& buffer = read_buffer(size);
    const auto read =
        node->inode->read_at(static_cast<uint64_t>(offset), std::span(buffer.data(), size));
    if (!read) return errno_of(read.error());
    fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), *read);
    return 0;
  });
}

void do_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset,
              fuse_file_info*) {
  guarded(req, [&](Adapter& adapter) {
    if (adapter.read_only()) return EROFS;
    const auto node = node_of(req, ino);
    if (!node) return ESTALE;
    std::lock_guard change(node->change);
    const auto written = node->inode->write_at(
        static_cast<uint64_t>(offset),
        std::span(reinterpret_cast<const uint8_t*>(data), size));
    if (!written) return length_errno_of(written.error());
    if (auto touched = touch(*node->inode, {.modified = true, .changed = true}); !touched) {
      return errno_of(touched.error());
    }
    fuse_reply_write(req, *written);
    return 0;
  });
}

void do_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void do_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

// Makes the inode durable by committing the whole volume: its record, its
// content and the allocation state they depend on reach the image together.
// Runs outside the request gate, since the commit takes it exclusively.
void do_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  guarded(
      req,
      [&](Adapter& adapter) {
        if (adapter.read_only()) {
          fuse_reply_err(req, 0);
          return 0;
        }
        if (!node_of(req, ino)) return ESTALE;
        if (auto committed = adapter.commit(); !committed) return errno_of(committed.error());
        fuse_reply_err(req, 0);
        return 0;
      },
      Gate::NotHeld);
}

}  // namespace

void register_content_ops(fuse_lowlevel_ops& ops) {
  ops.open = do_open;
  ops.read = do_read;
  ops.write = do_write;
  ops.flush = do_flush;
  ops.release = do_release;
  ops.fsync = do_fsync;
  ops.fsyncdir = do_fsync;
}

}  // namespace ostrel_fs_fuse
