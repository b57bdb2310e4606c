/*
 * Owns host descriptors so that one object at a time closes each, lists a directory through a
 * second descriptor, and turns errno values into text.
 */
#include "src/host/host_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace tamblet {

HostFd::~HostFd() {
  if (fd_ >= 0) ::close(fd_);
}

HostFd& HostFd::operator=(HostFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Without this, both objects would close the same number, which may by then belong to another
    // file.
    other.fd_ = -1;
  }
  return *this;
}

std::expected<std::vector<std::string>, int> list_host_dir(int dir_fd) {
  // fdopendir takes the descriptor over, so it gets its own, opened afresh to
  // read the directory from its start.
  const int copy = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
  if (!dir) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(copy);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) return std::unexpected(errno);
  return names;
}

std::string host_error_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

}  // namespace tamblet
