#include "src/classic/flows.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/utf8.hpp"
#include "ostrel-fs/src/vfs.hpp"
#include "src/host/host_file.hpp"

namespace tamblet {

namespace {

using ostrel_fs::dev::HostFileDevice;
using ostrel_fs::util::fatal;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::INode;
using ostrel_fs_sfs::SimpleFileSystem;

// A failed result: the text, ": " and the kind's name.
[[noreturn]] void fail(std::string_view text, FsError kind) {
  fatal(fmt::format("{}: {}", text, kind));
}

// A failed host call on `path`, with the host's description of errno.
[[noreturn]] void fail_host(std::string_view what, const std::string& path, int error) {
  fatal(host_error(what, path, error).message);
}

// A lock held by another program is refused as a failed open is.
std::shared_ptr<HostFileDevice> open_image(const std::string& path, std::string_view failure_text,
                                           ostrel_fs::dev::ImageLock lock) {
  auto device = HostFileDevice::open_existing(path, lock);
  if (!device) fatal(fmt::format("{}: {}", failure_text, device.error().message()));
  return std::move(*device);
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

// Hands the image's gathered writes to the host; a refusal stops the run as
// a failed block write does.
void write_out(HostFileDevice& device) {
  if (device.write_out()) return;
  const uint64_t offset = device.refused_offset();
  fatal(fmt::format("cannot write block {} offset {} to device",
                    offset / ostrel_fs::dev::BLOCK_SIZE, offset % ostrel_fs::dev::BLOCK_SIZE));
}

// Opens host file source/name in `source_fd`, the folder held open (by its
// path when that is -1). The image file itself is opened once more after its
// gathered writes are written out, so that it is measured and read with every
// byte written to it so far.
HostResult<HostFile> open_source(HostFileDevice& device, int source_fd, const std::string& name,
                                 const std::string& path, const std::optional<HostFileId>& image) {
  auto file = HostFile::open_in(source_fd, name, path);
  if (!file || !image || file->id() != *image) return file;
  write_out(device);
  return HostFile::open_in(source_fd, name, path);
}

// Copies host file source/name into a new file `name` of `root`; the file is
// opened by `open_source`. The file's length is known before its content is
// read; the content is streamed in bounded pieces, except for the image file
// itself (`image`), which is read whole before its entry is made, so it is
// packed with the bytes it holds at that moment. Released in this order: the new inode, the host file.
void pack_entry(HostFileDevice& device, INode& root, const std::string& source, int source_fd,
                const std::string& name, const std::optional<HostFileId>& image) {
  const std::string path = source + "/" + name;
  auto file = open_source(device, source_fd, name, path, image);
  if (!file) fatal(file.error().message);
  const uint64_t length = file->length();
  // A file too long for the volume is refused before any of it is read.
  const bool fits = length <= ostrel_fs_sfs::structs::MAX_FILE_SIZE;
  if (fits) {
    const bool is_image = image && file->id() == *image;
    const uint64_t ahead = is_image ? length : ostrel_fs::vfs::WRITE_FROM_CHUNK;
    if (auto read = file->prefetch(ahead, length); !read) fatal(read.error().message);
  }
  auto inode = root.create(name, ostrel_fs::vfs::FileType::File, PACKED_FILE_MODE);
  if (!inode) fail(fmt::format("create file {} failed", name), inode.error());
  if (!fits) fail("write data into file failed", FsError::InvalidParam);
  const auto copied = copy_into(**inode, *file, length);
  if (!copied && copied.error().from_host) fatal(copied.error().host.message);
  if (!copied) fail("write data into file failed", copied.error().kind);
}

// The source folder held open (`fd`), or -1 when it cannot be opened; its
// files are then opened by their paths, with the errors those give.
struct SourceFolder {
  explicit SourceFolder(const std::string& path)
      : fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~SourceFolder() {
    if (fd >= 0) ::close(fd);
  }
  SourceFolder(const SourceFolder&) = delete;
  SourceFolder& operator=(const SourceFolder&) = delete;
  int fd;
};

// The identity of the image file, to recognise it in the source folder.
std::optional<HostFileId> image_id(const std::string& image_path) {
  struct stat status{};
  if (::stat(image_path.c_str(), &status) != 0) return std::nullopt;
  return HostFileId{status.st_dev, status.st_ino};
}

// Formats the volume on `device` and packs the files of `source` into its
// root; the volume is released, and has written itself back, on return.
void pack_volume(const std::shared_ptr<HostFileDevice>& device, const std::string& source,
                 const std::optional<HostFileId>& image) {
  auto created = SimpleFileSystem::create(device, IMAGE_CAPACITY);
  if (!created) fail("create filesystem failed", created.error());
  const std::shared_ptr<SimpleFileSystem> volume = std::move(*created);
  fmt::print("create filesystem success\n");

  const std::shared_ptr<INode> root = volume->root_inode();
  std::vector<std::string> names = list_source(source);
  // The files are opened inside the folder rather than through its path.
  const SourceFolder folder(source);
  for (std::string& listed : names) {
    const std::string name = std::move(listed);
    pack_entry(*device, *root, source, folder.fd, name, image);
    // A fatal error swallowed while an inode was released stops the run here.
    ostrel_fs::util::stop_if_fatal_pending();
  }
}

}  // namespace

void run_create(const FlowArgs& args) {
  fmt::print("create sfs image\n");
  const std::shared_ptr<HostFileDevice> device =
      open_image(args.image_path, "faile to open sfs.img", ostrel_fs::dev::ImageLock::Exclusive);
  const std::optional<HostFileId> image = image_id(args.image_path);
  // The image is written in runs of blocks rather than a block at a time.
  device->gather_writes();
  pack_volume(device, std::string(args.source), image);
  write_out(*device);
}

void run_read(const FlowArgs& args) {
  fmt::print("read a exists image\n");
  // Opened for writing, but only read: other readers may share it.
  auto device =
      open_image(args.image_path, "failed to open sfs.img", ostrel_fs::dev::ImageLock::Shared);
  auto opened = SimpleFileSystem::open(std::move(device));
  if (!opened) fail("open filesystem failed", opened.error());
  const std::shared_ptr<SimpleFileSystem> volume = std::move(*opened);

  const std::shared_ptr<INode> root = volume->root_inode();
  const auto names = root->list();
  if (!names) fail("list root directory failed", names.error());
  for (const std::string& name : *names) fmt::print("files exists {}\n", name);
}

}  // namespace tamblet
