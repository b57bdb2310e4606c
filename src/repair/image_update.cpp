/*
 * Changes an image in place so that the change can be taken back. The caller opens the device with
 * open_image_for_update and passes it to write_changes, which first has write_new_file store the
 * undo data durably and only then touches the image. A failed block write leads to roll_back,
 * which uses the old bytes carried in the changes themselves, not the undo file.
 */
#include "src/repair/image_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ostrel-fs-sfs/src/repair/undo_file.hpp"
#include "src/cli/verb.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::repair::BLOCK_BYTES;
using ostrel_fs_sfs::repair::BlockChange;

std::string host_text(int error) { return std::strerror(error); }

// Goes on after short writes and interrupted calls. A return of 0 counts as failure, so the loop
// cannot spin without progress; no bytes at all is success.
bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Flushes the folder so that a name just linked into it survives a crash. It reports nothing: the
// file's own data is already flushed by then.
void sync_folder_of(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare file name such as "x.undo" has an empty parent path, which stands for the current
  // folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A short write counts as a failure, as only a whole block is of use.
bool write_block(ostrel_fs::dev::Device& device, uint64_t block,
                 const ostrel_fs_sfs::repair::BlockBytes& bytes) {
  const auto n = device.write_at(block * BLOCK_BYTES, bytes);
  return n && *n == BLOCK_BYTES;
}

// Puts the old bytes of the first `count` changes back.
bool roll_back(ostrel_fs::dev::Device& device, const std::vector<BlockChange>& changes,
               size_t count) {
  // write_block stands left of && so that one failed block does not stop the others from being
  // tried, and the sync runs whatever ok says.
  bool ok = true;
  for (size_t i = 0; i < count; ++i) ok = write_block(device, changes[i].block, changes[i].old_bytes) && ok;
  return device.sync().has_value() && ok;
}

}  // namespace

std::expected<std::shared_ptr<ostrel_fs::dev::HostFileDevice>, std::string> open_image_for_update(
    const std::string& image, bool read_only) {
  using ostrel_fs::dev::HostFileDevice;
  // The image lock: the host-file device takes it on open (exclusive for
  // reading and writing, shared read-only), which refuses a mounted image.
  auto device =
      read_only ? HostFileDevice::open_read_only(image) : HostFileDevice::open_existing(image);
  if (!device) return std::unexpected(cannot_open_text(image, device.error()));
  return std::move(*device);
}

std::expected<uint64_t, std::string> image_length(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the seek then fails
  // and is reported.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path, host_text(errno)));
  // Seeking to the end also measures a block device, for which stat gives a size of 0.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  // Saved at once, since close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (end < 0) return std::unexpected(fmt::format("cannot size {}: {}", path, host_text(error)));
  return static_cast<uint64_t>(end);
}

std::expected<void, std::string> write_new_file(const std::string& path,
                                                const std::vector<uint8_t>& bytes) {
  // symlink_status does not follow links, so a dangling symbolic link at the path also counts as
  // existing.
  if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
    return std::unexpected(fmt::format(
        "undo file {} exists already: move it away, or name another with --undo", path));
  }
  // Kept in the same folder because a hard link cannot cross file systems; the process id keeps
  // concurrent runs apart.
  const std::string temp = fmt::format("{}.partial-{}", path, ::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", temp, host_text(errno)));
  // The data is flushed before the final name exists, so that name never shows a partial file.
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", temp, host_text(error)));
  }
  // link fails if the path has appeared since the check above, where rename would silently replace
  // it.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    const int link_error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("cannot create {}: {}", path, host_text(link_error)));
  }
  ::unlink(temp.c_str());
  sync_folder_of(path);
  return {};
}

std::expected<void, std::string> write_changes(ostrel_fs::dev::Device& device,
                                               const std::string& image,
                                               const std::vector<BlockChange>& changes,
                                               const std::optional<std::string>& undo_path) {
  if (undo_path) {
    const auto length = image_length(image);
    if (!length) return std::unexpected(length.error());
    ostrel_fs_sfs::repair::BlockBytes super{};
    // The undo data is given block 0 as it will be after the changes. Looking only at the front
    // relies on a change to block 0 coming first in the list.
    if (!changes.empty() && changes.front().block == 0) {
      super = changes.front().new_bytes;
    } else if (const auto n = device.read_at(0, super); !n) {
      return std::unexpected(fmt::format("cannot read {}", image));
    }
    // Blocks past the file's end make it grow; undo cuts it back.
    uint64_t after = *length;
    // With a length of 10 blocks, a change to block 12 makes this 13 blocks; changes inside the
    // file leave it at the length.
    for (const BlockChange& change : changes) after = std::max(after, (change.block + 1) * BLOCK_BYTES);
    const auto undo = ostrel_fs_sfs::repair::make_undo(changes, *length, after, super);
    // Must succeed before the first block is written; a failure here returns with the image
    // untouched.
    if (auto saved = write_new_file(*undo_path, encode_undo(undo)); !saved) return saved;
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    if (write_block(device, changes[i].block, changes[i].new_bytes)) continue;
    const bool restored = roll_back(device, changes, i);
    return std::unexpected(
        restored ? fmt::format("cannot write block {} of {}; the image is as it was",
                               changes[i].block, image)
                 : fmt::format("cannot write block {} of {}; the image may be partly changed{}",
                               changes[i].block, image,
                               undo_path ? fmt::format(" (tamblet undo {} {} takes it back)",
                                                       *undo_path, image)
                                         : ""));
  }
  // Every block has been written by now, so nothing is rolled back; a saved undo file stays in
  // place.
  if (!device.sync()) {
    return std::unexpected(fmt::format("cannot flush {}; the changes may not be on disk", image));
  }
  return {};
}

}  // namespace tamblet
