#pragma once
// Host file descriptors for the verbs that work on host folders (`extract`,
// `verify`): an owning descriptor, and the names of a host directory.

#include <expected>
#include <string>
#include <vector>

namespace tamblet {

// An open host file descriptor, closed when the object goes (-1: none).
class HostFd {
 public:
  HostFd() = default;
  explicit HostFd(int fd) noexcept : fd_(fd) {}
  ~HostFd();
  HostFd(HostFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HostFd& operator=(HostFd&& other) noexcept;
  HostFd(const HostFd&) = delete;
  HostFd& operator=(const HostFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The names in the directory open as `dir_fd` (which stays open and keeps
// its position), without "." and "..", in the order the host lists them.
// Fails with errno's value.
std::expected<std::vector<std::string>, int> list_host_dir(int dir_fd);

// The host's description of an errno value ("No such file or directory").
std::string host_error_text(int error);

}  // namespace tamblet
