// `tamblet verify [-L] [--times] IMAGE DIR`: compares the image's tree with the host
// folder DIR: names, types, sizes, content and symbolic-link targets, down
// every directory present on both sides. One line on standard output per
// difference, PATH being the path inside the image:
//   only in image: PATH
//   only in DIR: PATH
//   differs: PATH (type: file in image, dir in DIR)
//   differs: PATH (size: 5 in image, 6 in DIR)
//   differs: PATH (content from byte 4096)
//   differs: PATH (target: a in image, b in DIR)
//   differs: PATH (cannot follow DIR's symbolic link: No such file or directory)
//   differs: PATH (mtime: 2023-11-14T22:13:20Z in image, 2024-01-01T00:00:00Z in DIR)
// The last only with --times, which compares modification times (to the
// nanosecond) of every entry compared, the root included. A device, FIFO or
// socket DIR has where the image has nothing is not a difference, since an
// image cannot hold what `pack` skips; it gets a line of its own:
//   skipped: PATH (fifo in DIR)
// Within a directory the image's entries come in entry order, then the names
// only DIR has, sorted. Host symbolic links are compared as links unless -L
// is given, which follows them and compares what they point to (what
// `create` packs). Devices are compared by type only. Damaged entries and
// failed reads are reported on standard error.
//
// Exit status 0 when the trees are identical, 1 when anything differs or
// could not be compared, 2 for an unusable image.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "src/cli/escape.hpp"
#include "src/host/host_fd.hpp"
#include "src/view/tree_walk.hpp"
#include "src/cli/verbs.hpp"
#include "src/view/image_open.hpp"
#include "src/view/time_text.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::DirEntry;
using ostrel_fs_sfs::ImageReader;
using ostrel_fs_sfs::InodeRecord;
using ostrel_fs_sfs::structs::DiskFileType;

struct VerifyOptions {
  std::string image;
  std::string dir;
  bool follow = false;
  bool times = false;
};

// With each directory: the names DIR's directory holds, and those of them
// the image's entries named.
struct HostSide {
  std::vector<std::string> names;
  std::unordered_set<std::string> matched;
};
using Walk = TreeWalk<HostSide>;
using Frame = Walk::Frame;

std::string_view host_type(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "dir";
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISCHR(mode)) return "chardev";
  if (S_ISBLK(mode)) return "blockdev";
  if (S_ISFIFO(mode)) return "fifo";
  return "socket";
}

// Reads up to buf.size() bytes, fewer only at the end of the file; -1 on error.
ssize_t read_full(int fd, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

class Verifier {
 public:
  Verifier(const ImageReader& reader, Report& report, const VerifyOptions& options)
      : reader_(reader), report_(report), follow_(options.follow), times_(options.times),
        walk_(reader, report, {"compared", ""}, {options.follow, MAX_TREE_DEPTH}) {}

  void run(HostFd root_fd) {
    const auto root = walk_.root();
    if (!root) return;
    struct stat host{};
    if (times_ && ::fstat(root_fd.get(), &host) == 0) compare_mtime("/", *root, host);
    enter("/", std::move(root_fd), *root);
    walk_.walk([this](Frame& frame, const DirEntry& entry) { compare_entry(frame, entry); },
               [this](const Frame& frame) { finish(frame); });
  }

  bool differs() const noexcept { return differs_; }

 private:
  void difference(std::string_view text) {
    fmt::print("{}\n", escape_text(text));
    differs_ = true;
  }

  void enter(const std::string& path, HostFd fd, const InodeRecord& dir) {
    Frame* frame = walk_.push(path, std::move(fd), dir);
    if (!frame) return;
    auto names = list_host_dir(frame->fd.get());
    if (!names) {
      report_.error(fmt::format("{}: cannot list DIR's directory: {}", path,
                                host_error_text(names.error())));
      walk_.pop();
      return;
    }
    frame->extra.names = std::move(*names);
  }

  // The names only DIR has, sorted.
  void finish(const Frame& frame) {
    std::vector<std::string> extra;
    for (const std::string& name : frame.extra.names) {
      if (!frame.extra.matched.contains(name)) extra.push_back(name);
    }
    std::sort(extra.begin(), extra.end());
    for (const std::string& name : extra) {
      struct stat host{};
      if (::fstatat(frame.fd.get(), name.c_str(), &host, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISREG(host.st_mode) && !S_ISDIR(host.st_mode) && !S_ISLNK(host.st_mode)) {
        fmt::print("{}\n", escape_text(fmt::format("skipped: {} ({} in DIR)",
                                                    child_path(walk_.path(), name),
                                                    host_type(host.st_mode))));
        continue;
      }
      difference(fmt::format("only in DIR: {}", child_path(walk_.path(), name)));
    }
  }

  void compare_entry(Frame& frame, const DirEntry& entry) {
    // Any name the image's directory holds, even a damaged entry's, keeps
    // DIR's entry of that name from being "only in DIR".
    if (!entry.name.empty()) frame.extra.matched.insert(entry.name);
    auto child = walk_.child_of(frame, entry);
    if (!child) return;
    const auto& [path, inode] = *child;
    struct stat host{};
    if (::fstatat(frame.fd.get(), entry.name.c_str(), &host, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        difference(fmt::format("only in image: {}", path));
      } else {
        report_.error(fmt::format("{}: cannot examine DIR's entry: {}", path, host_error_text(errno)));
      }
      return;
    }
    if (follow_ && S_ISLNK(host.st_mode) &&
        ::fstatat(frame.fd.get(), entry.name.c_str(), &host, 0) != 0) {
      difference(fmt::format("differs: {} (cannot follow DIR's symbolic link: {})", path,
                             host_error_text(errno)));
      return;
    }
    const std::string_view image_type = ostrel_fs_sfs::type_name(inode.disk.file_type);
    if (image_type != host_type(host.st_mode)) {
      difference(fmt::format("differs: {} (type: {} in image, {} in DIR)", path, image_type,
                             host_type(host.st_mode)));
      return;
    }
    if (times_) compare_mtime(path, inode, host);
    switch (inode.disk.file_type) {
      case DiskFileType::File: compare_file(frame, path, entry.name, inode, host); return;
      case DiskFileType::SymLink: compare_target(frame, path, entry.name, inode); return;
      case DiskFileType::Dir: descend(frame, path, entry.name, inode); return;
      default: return;  // devices: the type is all there is to compare
    }
  }

  void compare_mtime(const std::string& path, const InodeRecord& inode, const struct stat& host) {
    const auto& disk = inode.disk;
    if (disk.mtime_seconds == host.st_mtim.tv_sec && disk.mtime_nanoseconds == host.st_mtim.tv_nsec) {
      return;
    }
    difference(fmt::format("differs: {} (mtime: {} in image, {} in DIR)", path,
                           iso_time(disk.mtime_seconds, disk.mtime_nanoseconds),
                           iso_time(host.st_mtim.tv_sec, static_cast<int32_t>(host.st_mtim.tv_nsec))));
  }

  void compare_file(Frame& frame, const std::string& path, const std::string& name,
                    const InodeRecord& file, const struct stat& host) {
    const uint64_t size = file.disk.size;
    if (static_cast<uint64_t>(host.st_size) != size) {
      difference(fmt::format("differs: {} (size: {} in image, {} in DIR)", path, size,
                             host.st_size));
      return;
    }
    const auto map = reader_.block_map(file);
    if (!map) {
      report_.fault(path, map.error());
      return;
    }
    HostFd fd(::openat(frame.fd.get(), name.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_ ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) {
      report_.error(fmt::format("{}: cannot open DIR's file: {}", path, host_error_text(errno)));
      return;
    }
    std::vector<uint8_t> buffer(std::min(size, CONTENT_PIECE));
    const auto read = read_in_pieces(reader_, file, *map, [&](uint64_t at, auto ours) {
      const auto theirs = std::span(buffer).first(ours.size());
      const ssize_t got = read_full(fd.get(), theirs);
      if (got < 0) {
        report_.error(fmt::format("{}: cannot read DIR's file: {}", path, host_error_text(errno)));
        return false;
      }
      // Equal pieces, by far the most common, are told apart by memcmp; the
      // byte where they differ is looked for only when they do.
      if (static_cast<size_t>(got) == ours.size() &&
          std::memcmp(ours.data(), theirs.data(), ours.size()) == 0) {
        return true;
      }
      const auto mismatch =
          std::mismatch(ours.begin(), ours.begin() + static_cast<ptrdiff_t>(got), theirs.begin());
      const auto offset = static_cast<uint64_t>(mismatch.first - ours.begin());
      if (offset == ours.size()) return true;
      difference(fmt::format("differs: {} (content from byte {})", path, at + offset));
      return false;
    });
    if (!read) report_.fault(path, read.error());
  }

  void compare_target(Frame& frame, const std::string& path, const std::string& name,
                      const InodeRecord& link) {
    const auto target = reader_.symlink_target(link);
    if (!target) {
      report_.fault(path, target.error());
      return;
    }
    std::string theirs(ImageReader::MAX_SYMLINK_TARGET + 1, '\0');
    const ssize_t n = ::readlinkat(frame.fd.get(), name.c_str(), theirs.data(), theirs.size());
    if (n < 0) {
      report_.error(fmt::format("{}: cannot read DIR's symbolic link: {}", path,
                                host_error_text(errno)));
      return;
    }
    theirs.resize(static_cast<size_t>(n));
    if (theirs != *target) {
      difference(fmt::format("differs: {} (target: {} in image, {} in DIR)", path, *target, theirs));
    }
  }

  void descend(Frame& frame, const std::string& path, const std::string& name,
               const InodeRecord& dir) {
    if (!walk_.first_meeting(path, dir)) return;
    HostFd fd(::openat(frame.fd.get(), name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_ ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) {
      report_.error(fmt::format("{}: cannot open DIR's directory: {}", path, host_error_text(errno)));
      return;
    }
    enter(path, std::move(fd), dir);
  }

  const ImageReader& reader_;
  Report& report_;
  const bool follow_;
  const bool times_;
  bool differs_ = false;
  Walk walk_;
};

int run_verify(const VerifyOptions& options) {
  Report report("verify");
  const auto reader = open_image(report, options.image);
  if (!reader) return EXIT_UNUSABLE;
  HostFd root_fd(::open(options.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    report.error(fmt::format("cannot open {}: {}", options.dir, host_error_text(errno)));
    return report.status();
  }
  Verifier verifier(*reader, report, options);
  verifier.run(std::move(root_fd));
  return verifier.differs() ? EXIT_FAILED : report.status();
}

}  // namespace

Verb add_verify_verb(CLI::App& app) {
  auto options = std::make_shared<VerifyOptions>();
  CLI::App* command =
      app.add_subcommand("verify", "Compare an image's tree with a host folder");
  command->add_flag("-L", options->follow,
                    "Follow symbolic links in the host folder and compare what they point to");
  command->add_flag("--times", options->times, "Compare modification times too");
  add_image_argument(*command, options->image);
  command->add_option("DIR", options->dir, "Host folder to compare with")->required();
  return {command, [options] { return run_verify(*options); }, {}, VerbGroup::View,
          "verify rootfs.img rootfs"};
}

}  // namespace tamblet
