/*
 * Locks a whole image file without waiting and finds out which processes hold locks on it. The
 * kernel decides conflicts; process ids come from scanning the fdinfo entries under /proc when the
 * lock itself does not name its owner. lock_image carries such an id as the value of an error code
 * in its own category, while image_writer only asks and takes no lock.
 */
#include "ostrel-fs/src/dev/image_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace ostrel_fs::dev {

namespace {

// Error values here are process ids, not errno numbers.
class ImageInUseCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "image lock"; }
  std::string message(int pid) const override {
    if (pid <= 0) return "the image is in use by another process";
    return fmt::format("the image is in use by process {}", pid);
  }
};

struct flock whole_file(short type) {
  // Zeroing also clears l_pid, which the F_OFD_ commands require to be 0.
  struct flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  // Length 0 reaches to the end of the file, however far it grows.
  range.l_len = 0;
  return range;
}

// A process id from a /proc entry's name; 0 for anything else.
pid_t pid_of(const char* name) {
  char* end = nullptr;
  const long value = std::strtol(name, &end, 10);
  // The whole name must be a number: "123" gives 123, while "12a" and "self" give 0.
  return end != name && *end == '\0' && value > 0 ? static_cast<pid_t>(value) : 0;
}

// Whether one of the open files of process `pid` shows a lock on the file
// the fdinfo lock lines name as `file` (" MAJ:MIN:INO ").
bool holds_lock(pid_t pid, const std::string& file, bool exclusive_only) {
  const std::string folder = fmt::format("/proc/{}/fdinfo", pid);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream info(folder + "/" + entry->d_name);
    for (std::string line; std::getline(info, line);) {
      // The spaces around the id make it match whole, so inode 123 does not match a line for 1234.
      if (line.rfind("lock:", 0) != 0 || line.find(file) == std::string::npos) continue;
      if (!exclusive_only || line.find(" WRITE ") != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

const std::error_category& image_in_use_category() noexcept {
  static const ImageInUseCategory category;
  return category;
}

std::vector<pid_t> lock_holders(int fd, bool exclusive_only) {
  std::vector<pid_t> holders;
  struct stat status{};
  if (::fstat(fd, &status) != 0) return holders;
  // As the kernel prints a lock's file: the device's major and minor number
  // in hex, then the inode number.
  const std::string file = fmt::format(" {:02x}:{:02x}:{} ", major(status.st_dev),
                                       minor(status.st_dev), status.st_ino);
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return holders;
  while (const dirent* entry = ::readdir(proc.get())) {
    const pid_t pid = pid_of(entry->d_name);
    if (pid != 0 && holds_lock(pid, file, exclusive_only)) holders.push_back(pid);
  }
  // Callers take the front entry, which sorting makes the lowest process id.
  std::sort(holders.begin(), holders.end());
  return holders;
}

std::error_code lock_image(int fd, ImageLock lock) {
  if (lock == ImageLock::None) return {};
  struct flock range = whole_file(lock == ImageLock::Shared ? F_RDLCK : F_WRLCK);
  // The lock belongs to the open file description, so it lasts until the last descriptor for it is
  // closed.
  if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return {};
  if (errno != EAGAIN && errno != EACCES) return {};
  // A shared request conflicts only with exclusive locks, so readers are left out of the search.
  const auto holders = lock_holders(fd, lock == ImageLock::Shared);
  return {holders.empty() ? 0 : holders.front(), image_in_use_category()};
}

// Returns the writer's process id, 0 when a write lock exists but its owner was not found, or -1
// when no write lock was seen, which includes a file that cannot be opened.
pid_t image_writer(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  // Probing with a read lock makes the kernel report only write locks as conflicts.
  struct flock range = whole_file(F_RDLCK);
  pid_t writer = -1;
  if (::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK) {
    // A record lock names its process; an open-file-description lock does not.
    const auto holders = range.l_pid > 0 ? std::vector<pid_t>{range.l_pid} : lock_holders(fd, true);
    writer = holders.empty() ? 0 : holders.front();
  }
  ::close(fd);
  return writer;
}

}  // namespace ostrel_fs::dev
