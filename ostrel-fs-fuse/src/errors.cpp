/*
 * Turns library error kinds into errno values: one switch holds the general mapping, and the link
 * and length variants replace the kinds that mean something else there before falling back to it.
 */
#include "ostrel-fs-fuse/src/errors.hpp"

#include <cerrno>

namespace ostrel_fs_fuse {

using ostrel_fs::vfs::FsError;

int errno_of(FsError error) noexcept {
  switch (error) {
    case FsError::NotSupported: return EOPNOTSUPP;
    case FsError::NotFile: return EINVAL;
    case FsError::IsDir: return EISDIR;
    case FsError::NotDir: return ENOTDIR;
    case FsError::EntryNotFound: return ENOENT;
    case FsError::EntryExist: return EEXIST;
    case FsError::NotSameFs: return EXDEV;
    case FsError::InvalidParam: return EINVAL;
    case FsError::NoDeviceSpace: return ENOSPC;
    // A directory that has been removed holds no names and takes none.
    case FsError::DirRemoved: return ENOENT;
    case FsError::DirNotEmpty: return ENOTEMPTY;
    case FsError::WrongFs: return EINVAL;
    case FsError::DeviceError: return EIO;
    case FsError::IOCTLError: return ENOTTY;
    case FsError::NoDevice: return ENODEV;
    case FsError::Again: return EAGAIN;
    case FsError::SymLoop: return ELOOP;
    case FsError::Busy: return EBUSY;
    case FsError::Interrupted: return EINTR;
  }
  // Reached only by a value no case names; with no default label, the compiler can warn when a new
  // kind is missing above.
  return EIO;
}

int link_errno_of(FsError error) noexcept {
  // The override must come before the shared mapping, which would answer EINVAL for this kind.
  if (error == FsError::InvalidParam) return EMLINK;
  // Directories cannot be hard-linked.
  if (error == FsError::IsDir) return EPERM;
  return errno_of(error);
}

int length_errno_of(FsError error) noexcept {
  if (error == FsError::InvalidParam) return EFBIG;
  // Only regular files and links have a content length.
  if (error == FsError::NotFile) return EISDIR;
  return errno_of(error);
}

}  // namespace ostrel_fs_fuse
