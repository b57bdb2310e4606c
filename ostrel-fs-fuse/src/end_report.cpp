#include "ostrel-fs-fuse/src/end_report.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ostrel_fs_fuse {

namespace {

// The socket's address: a name in the abstract namespace (a leading zero
// byte), so that nothing is left in any folder.
std::pair<sockaddr_un, socklen_t> address_of(const std::string& device) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "tamblet-mount:" + device;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

std::string host_error_text() { return std::error_code(errno, std::system_category()).message(); }

// A mountinfo field with the kernel's octal escapes (\040 for a space) undone.
std::string unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

void write_line(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    // A waiter that went away must not end the server with SIGPIPE.
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::expected<MountEntry, std::string> find_mount(const std::string& mountpoint) {
  std::ifstream info("/proc/self/mountinfo");
  std::optional<MountEntry> found;
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    if (unescaped(point) != mountpoint) continue;
    // Optional fields end at " - ", then the type. A later line is a mount
    // on top of an earlier one.
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    found = MountEntry{device, type, mountpoint};
  }
  if (!found) return std::unexpected(fmt::format("{} is not a mount point", mountpoint));
  return *found;
}

EndReport::~EndReport() {
  tell(ServeOutcome{ServeStatus::Fatal, "the server ended without finishing"});
}

void EndReport::listen(const std::string& mountpoint) {
  const auto mount = find_mount(mountpoint);
  if (!mount) return;
  socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return;
  const auto [address, length] = address_of(mount->device);
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(socket_, 16) != 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

void EndReport::start() {
  if (socket_ >= 0 && !thread_.joinable()) thread_ = std::thread([this] { accept_waiters(); });
}

void EndReport::accept_waiters() {
  for (;;) {
    const int waiter = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (waiter < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
  }
}

void EndReport::tell(const ServeOutcome& outcome) {
  if (socket_ < 0) return;
  // Wakes the accepting thread out of accept for good.
  ::shutdown(socket_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(socket_);
  socket_ = -1;
  const std::string line =
      fmt::format("{} {}\n", static_cast<int>(outcome.status), outcome.message);
  std::lock_guard lock(mutex_);
  // The connections stay open: they close when the process ends.
  for (const int waiter : waiters_) write_line(waiter, line);
}

std::expected<int, std::string> connect_to_server(const MountEntry& mount) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(host_error_text());
  const auto [address, length] = address_of(mount.device);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const std::string why = host_error_text();
    ::close(fd);
    return std::unexpected(why);
  }
  return fd;
}

ServerEnd wait_for_end(int connection) {
  // The server's process, so that its end is awaited and not only its last
  // word.
  ucred peer{};
  socklen_t size = sizeof(peer);
  int process = -1;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0) {
    process = static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0));
  }
  std::string said;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(connection, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  ::close(connection);
  if (process >= 0) {
    pollfd gone{process, POLLIN, 0};
    while (::poll(&gone, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(process);
  }
  ServerEnd end;
  const size_t space = said.find(' ');
  const size_t newline = said.find('\n');
  if (space == std::string::npos || newline == std::string::npos || newline < space) return end;
  end.said = true;
  end.outcome.status = static_cast<ServeStatus>(std::atoi(said.substr(0, space).c_str()));
  end.outcome.message = said.substr(space + 1, newline - space - 1);
  return end;
}

}  // namespace ostrel_fs_fuse
