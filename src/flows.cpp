#include "src/flows.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "ostrel-fs-sfs/src/lib.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/utf8.hpp"
#include "ostrel-fs/src/vfs.hpp"

namespace tamblet {

namespace {

using ostrel_fs::dev::HostFileDevice;
using ostrel_fs::util::fatal;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::INode;
using ostrel_fs_sfs::SimpleFileSystem;

std::string host_error_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// A failed result: the text, ": " and the kind's name.
[[noreturn]] void fail(std::string_view text, FsError kind) {
  fatal(fmt::format("{}: {}", text, kind));
}

// A failed host call on `path`, with the host's description of errno.
[[noreturn]] void fail_host(std::string_view what, const std::string& path, int error) {
  fatal(fmt::format("{} {}: {}", what, path, host_error_text(error)));
}

std::shared_ptr<HostFileDevice> open_image(const std::string& path,
                                           std::string_view failure_text) {
  auto device = HostFileDevice::open_existing(path);
  if (!device) fatal(fmt::format("{}: {}", failure_text, device.error().message()));
  return std::move(*device);
}

// A host file descriptor, closed when the object goes.
class HostFile {
 public:
  // Opened without blocking, so that a FIFO without a writer cannot hang the
  // run; FIFOs, sockets and device nodes are refused, since their content has
  // no end that could be packed. Directories open and fail on reading.
  explicit HostFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    if (fd_ < 0) fail_host("cannot open", path, errno);
    struct stat status{};
    if (::fstat(fd_, &status) != 0) fail_host("cannot read", path, errno);
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
      ::close(fd_);
      fatal(fmt::format("cannot read {}: not a regular file", path));
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~HostFile() { ::close(fd_); }
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// One read() of at most `length` bytes into `into`, retried when interrupted.
size_t read_some(const HostFile& file, const std::string& path, uint8_t* into, size_t length) {
  for (;;) {
    const ssize_t n = ::read(file.fd(), into, length);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) fail_host("cannot read", path, errno);
  }
}

std::vector<uint8_t> allocate_buffer(const HostFile& file, const std::string& path) {
  struct stat status{};
  if (::fstat(file.fd(), &status) != 0) fail_host("cannot read", path, errno);
  try {
    return std::vector<uint8_t>(static_cast<size_t>(status.st_size));
  } catch (const std::bad_alloc&) {
    fail_host("cannot read", path, ENOMEM);
  }
}

// The whole content in one buffer sized from the file's length up front, so a
// large file is held once; a file that turns out longer (or reports no
// length) is read on in small pieces.
std::vector<uint8_t> read_whole(const HostFile& file, const std::string& path) {
  std::vector<uint8_t> data = allocate_buffer(file, path);
  size_t filled = 0;
  while (filled < data.size()) {
    const size_t n = read_some(file, path, data.data() + filled, data.size() - filled);
    if (n == 0) break;
    filled += n;
  }
  if (filled < data.size()) {
    data.resize(filled);
    return data;
  }
  uint8_t piece[65536];
  while (const size_t n = read_some(file, path, piece, sizeof piece)) {
    data.insert(data.end(), piece, piece + n);
  }
  return data;
}

// The names of the entries of `source` in the order the host lists them,
// without "." and "..".
std::vector<std::string> list_source(const std::string& source) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(source.c_str()), ::closedir);
  if (!dir) fail_host("cannot open directory", source, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!ostrel_fs::util::is_valid_utf8(name)) {
      fatal(fmt::format("file name is not valid UTF-8: {}/{}", source, name));
    }
    names.push_back(std::move(name));
  }
  if (errno != 0) fail_host("cannot list directory", source, errno);
  return names;
}

// Copies host file source/name into a new file `name` of `root`. Released in
// this order: the new inode, the buffer, the host file.
void pack_entry(INode& root, const std::string& source, const std::string& name) {
  const std::string path = source + "/" + name;
  const HostFile file(path);
  const std::vector<uint8_t> data = read_whole(file, path);
  auto inode = root.create(name, ostrel_fs::vfs::FileType::File, PACKED_FILE_MODE);
  if (!inode) fail(fmt::format("create file {} failed", name), inode.error());
  const auto written = (*inode)->write_at(0, data);
  if (!written) fail("write data into file failed", written.error());
}

}  // namespace

void create_flow(const FlowArgs& args) {
  fmt::print("create sfs image\n");
  auto device = open_image(args.image_path, "faile to open sfs.img");
  auto created = SimpleFileSystem::create(std::move(device), IMAGE_CAPACITY);
  if (!created) fail("create filesystem failed", created.error());
  const std::shared_ptr<SimpleFileSystem> volume = std::move(*created);
  fmt::print("create filesystem success\n");

  const std::shared_ptr<INode> root = volume->root_inode();
  const std::string source(args.source);
  std::vector<std::string> names = list_source(source);
  for (std::string& listed : names) {
    const std::string name = std::move(listed);
    pack_entry(*root, source, name);
    // A fatal error swallowed while an inode was released stops the run here.
    ostrel_fs::util::stop_if_fatal_pending();
  }
}

void read_flow(const FlowArgs& args) {
  fmt::print("read a exists image\n");
  auto device = open_image(args.image_path, "failed to open sfs.img");
  auto opened = SimpleFileSystem::open(std::move(device));
  if (!opened) fail("open filesystem failed", opened.error());
  const std::shared_ptr<SimpleFileSystem> volume = std::move(*opened);

  const std::shared_ptr<INode> root = volume->root_inode();
  const auto names = root->list();
  if (!names) fail("list root directory failed", names.error());
  for (const std::string& name : *names) fmt::print("files exists {}\n", name);
}

}  // namespace tamblet
