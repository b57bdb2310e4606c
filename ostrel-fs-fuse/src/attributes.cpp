/*
 * Translates between the volume's metadata and the host's stat and time types. File type and
 * permission bits are stored apart and joined into one mode for the kernel. The same time
 * conversion serves the host's clock, from which touch() updates an inode by reading its metadata,
 * changing the chosen times and storing it back.
 */
#include "ostrel-fs-fuse/src/attributes.hpp"

#include <sys/sysmacros.h>
#include <time.h>

#include <algorithm>

namespace ostrel_fs_fuse {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsResult;
using ostrel_fs::vfs::INode;
using ostrel_fs::vfs::Metadata;
using ostrel_fs::vfs::Timestamp;

namespace {

mode_t type_bits(FileType type) noexcept {
  switch (type) {
    case FileType::File: return S_IFREG;
    case FileType::Dir: return S_IFDIR;
    case FileType::SymLink: return S_IFLNK;
    case FileType::CharDevice: return S_IFCHR;
    case FileType::BlockDevice: return S_IFBLK;
    case FileType::NamedPipe: return S_IFIFO;
    case FileType::Socket: return S_IFSOCK;
  }
  // Reached only by a value that matches no enumerator, which is shown as a regular file.
  return S_IFREG;
}

struct timespec timespec_of(const Timestamp& t) noexcept {
  struct timespec out{};
  out.tv_sec = static_cast<time_t>(t.seconds);
  out.tv_nsec = t.nanoseconds;
  return out;
}

}  // namespace

struct stat stat_of(const Metadata& m, uint64_t ino) noexcept {
  struct stat st{};
  st.st_ino = ino;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops type bits in the
  // stored mode: a Dir with mode 0100755 becomes 040755.
  st.st_mode = type_bits(m.file_type) | (m.mode & 07777);
  st.st_nlink = m.link_count;
  st.st_uid = static_cast<uid_t>(m.uid);
  st.st_gid = static_cast<gid_t>(m.gid);
  if (m.file_type == FileType::CharDevice || m.file_type == FileType::BlockDevice) {
    // A device's id is its minor number (see mknod), so major 0.
    st.st_rdev = makedev(0, static_cast<unsigned int>(m.special_device_id));
  }
  st.st_size = static_cast<off_t>(m.size);
  // The preferred transfer size: programs such as cp size their buffers by
  // it, and one large request costs far less than many small ones.
  st.st_blksize = static_cast<blksize_t>(std::max<uint64_t>(m.block_size, PREFERRED_TRANSFER));
  // st_blocks counts units of 512 bytes whatever the block size: 3 blocks of 4096 give 24.
  // Multiplying first keeps blocks smaller than 512 from counting as zero.
  st.st_blocks = static_cast<blkcnt_t>(m.block_count * m.block_size / 512);
  st.st_atim = timespec_of(m.atime);
  st.st_mtim = timespec_of(m.mtime);
  st.st_ctim = timespec_of(m.ctime);
  return st;
}

Timestamp now() noexcept {
  struct timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return timestamp_of(t);
}

Timestamp timestamp_of(const struct timespec& time) noexcept {
  return Timestamp{.seconds = time.tv_sec, .nanoseconds = static_cast<int32_t>(time.tv_nsec)};
}

FsResult<void> touch(INode& inode, Touch what) {
  if (!what.modified && !what.changed) return {};
  auto m = inode.metadata();
  if (!m) return std::unexpected(m.error());
  // Read once, so that both times come out equal when both are set.
  const Timestamp time = now();
  if (what.modified) m->mtime = time;
  if (what.changed) m->ctime = time;
  return inode.set_metadata(*m);
}

}  // namespace ostrel_fs_fuse
