#pragma once
// Inode metadata as the kernel sees it, and the times this adapter keeps.

#include <sys/stat.h>

#include "ostrel-fs/src/vfs.hpp"

namespace ostrel_fs_fuse {

// The transfer size reported to programs as the best one (st_blksize).
inline constexpr uint64_t PREFERRED_TRANSFER = 1u << 20;

// The `struct stat` of an inode with metadata `m`, under FUSE number `ino`.
// The file type comes from `m.file_type`, the permission bits from `m.mode`.
struct stat stat_of(const ostrel_fs::vfs::Metadata& m, uint64_t ino) noexcept;

// The host's clock now.
ostrel_fs::vfs::Timestamp now() noexcept;
ostrel_fs::vfs::Timestamp timestamp_of(const struct timespec& time) noexcept;

// Which of an inode's times to set to now.
struct Touch {
  bool modified = false;  // mtime: the content changed
  bool changed = false;   // ctime: the content or the inode changed
};

// Sets the chosen times of `inode` to now (read, change, store back: the
// caller serialises this against other changes of the inode's times).
ostrel_fs::vfs::FsResult<void> touch(ostrel_fs::vfs::INode& inode, Touch what);

}  // namespace ostrel_fs_fuse
