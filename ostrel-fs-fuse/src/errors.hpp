#pragma once
// How library error kinds reach the kernel: the errno each one means.

#include "ostrel-fs/src/vfs.hpp"

namespace ostrel_fs_fuse {

// The natural errno of `error` (EntryNotFound is ENOENT, DirNotEmpty is
// ENOTEMPTY, NoDeviceSpace is ENOSPC, DeviceError is EIO, ...). Operations
// where a kind has a sharper meaning translate it themselves first (a write
// whose end is too far gives InvalidParam, which there means EFBIG).
int errno_of(ostrel_fs::vfs::FsError error) noexcept;

// The errno of `error` for an operation that makes a link (link, mkdir): the
// name has been checked already, so InvalidParam can only mean that the link
// count is at its limit.
int link_errno_of(ostrel_fs::vfs::FsError error) noexcept;

// The errno of `error` for an operation that sets a content length or writes
// content: InvalidParam means the length is beyond what a file can hold.
int length_errno_of(ostrel_fs::vfs::FsError error) noexcept;

}  // namespace ostrel_fs_fuse
