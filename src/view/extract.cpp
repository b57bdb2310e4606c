// `tamblet extract IMAGE DIR`: the image's whole tree into the host folder
// DIR, which is created when missing and refused when it exists and is not
// an empty directory. With DIR "-", the tree goes to standard output as a tar
// archive instead (src/view/extract_tar.hpp).
//
// Files get their content, directories are made, symbolic links are made as
// symbolic links, and an inode named by several entries becomes one host file
// with several hard links. Character and block devices are skipped with a
// warning. Files, symbolic links and directories get the modification and
// access times the image stores (a directory once everything in it is made),
// unless --no-times is given. Nothing is ever written outside DIR: every host call works
// relative to a directory descriptor on a single name; an entry whose name is
// "", ".", "..", holds '/' or is otherwise damaged is refused with an error
// naming it and skipped; files are created with O_EXCL and directories are
// entered with O_NOFOLLOW, so no symbolic link (from the image or put there
// meanwhile) is ever followed. A directory met a second time is not entered
// again, so the walk ends on an image with directory cycles. Open
// descriptors are bounded and memory follows the tree whatever its depth
// (src/view/tree_walk.hpp); a directory more than MAX_TREE_DEPTH folders
// deep is refused with an error.
//
// Exit status 0 when everything was extracted, 1 when anything was skipped
// or failed (each reported on standard error), 2 for an unusable image.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <vector>

#include "src/host/host_fd.hpp"
#include "src/view/tree_walk.hpp"
#include "src/cli/verbs.hpp"
#include "src/view/extract_tar.hpp"
#include "src/view/image_open.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::DirEntry;
using ostrel_fs_sfs::ImageReader;
using ostrel_fs_sfs::InodeRecord;
using ostrel_fs_sfs::structs::DiskFileType;

struct ExtractOptions {
  std::string image;
  std::string dir;
  bool no_times = false;
};

// The times a host file gets: access, then modification.
using HostTimes = std::array<timespec, 2>;
// With each directory: the times it gets once everything in it is made.
struct ExtractDir {
  HostTimes times{};
};
using Walk = TreeWalk<ExtractDir>;

HostTimes times_of(const InodeRecord& inode) {
  const auto& disk = inode.disk;
  return {timespec{static_cast<time_t>(disk.atime_seconds), disk.atime_nanoseconds},
          timespec{static_cast<time_t>(disk.mtime_seconds), disk.mtime_nanoseconds}};
}
using Frame = Walk::Frame;

// Where a file or symbolic link was extracted first: its directory and name.
struct FirstCopy {
  Walk::DirId dir;
  std::string name;
};

bool write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

class Extractor {
 public:
  Extractor(const ImageReader& reader, Report& report, bool times)
      : reader_(reader), report_(report), times_(times), walk_(reader, report, {"extracted", "; skipped"}) {}

  void run(HostFd root_fd) {
    const auto root = walk_.root();
    if (!root) return;
    if (Frame* top = walk_.push("/", std::move(root_fd), *root)) top->extra.times = times_of(*root);
    walk_.walk([this](Frame& frame, const DirEntry& entry) { extract_entry(frame, entry); },
               [this](const Frame& frame) {
                 if (times_ && ::futimens(frame.fd.get(), frame.extra.times.data()) != 0) {
                   host_failure(walk_.path(), "cannot set the times", errno);
                 }
               });
  }

 private:
  void extract_entry(Frame& frame, const DirEntry& entry) {
    auto child = walk_.child_of(frame, entry);
    if (!child) return;
    const auto& [path, inode] = *child;
    if (inode.disk.file_type == DiskFileType::Dir) {
      make_directory(frame, path, entry.name, inode);
      return;
    }
    if (skipped_as_device(report_, path, inode.disk.file_type)) return;
    if (const auto first = first_copy_.find(inode.id); first != first_copy_.end()) {
      make_hard_link(frame, path, first->second, entry.name);
      return;
    }
    const bool made = inode.disk.file_type == DiskFileType::SymLink
                          ? make_symlink(frame, path, entry.name, inode)
                          : make_file(frame, path, entry.name, inode);
    if (made) first_copy_.emplace(inode.id, FirstCopy{walk_.top_dir(), entry.name});
  }

  void host_failure(const std::string& path, std::string_view what, int error) {
    report_.error(fmt::format("{}: {}: {}", path, what, host_error_text(error)));
  }

  void make_directory(Frame& frame, const std::string& path, const std::string& name,
                      const InodeRecord& dir) {
    if (!walk_.first_meeting(path, dir)) return;
    if (::mkdirat(frame.fd.get(), name.c_str(), 0777) != 0) {
      host_failure(path, "cannot create the directory", errno);
      return;
    }
    HostFd fd(::openat(frame.fd.get(), name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      host_failure(path, "cannot open the directory", errno);
      return;
    }
    if (Frame* made = walk_.push(path, std::move(fd), dir)) {
      made->extra = {times_of(dir)};
    }
  }

  bool make_file(Frame& frame, const std::string& path, const std::string& name,
                 const InodeRecord& file) {
    const auto map = reader_.block_map(file);
    if (!map) {
      report_.fault(path, map.error());
      return false;
    }
    HostFd fd(::openat(frame.fd.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      host_failure(path, "cannot create the file", errno);
      return false;
    }
    bool written = true;
    const auto read = read_in_pieces(reader_, file, *map, [&](uint64_t, auto piece) {
      written = write_all(fd.get(), piece);
      if (!written) host_failure(path, "cannot write the file", errno);
      return written;
    });
    if (!read) report_.fault(path, read.error());
    if (read && written) {
      const HostTimes times = times_of(file);
      if (times_ && ::futimens(fd.get(), times.data()) != 0) {
        host_failure(path, "cannot set the times", errno);
      }
      return true;
    }
    ::unlinkat(frame.fd.get(), name.c_str(), 0);
    return false;
  }

  bool make_symlink(Frame& frame, const std::string& path, const std::string& name,
                    const InodeRecord& link) {
    const auto target = reader_.symlink_target(link);
    if (!target) {
      report_.fault(path, target.error());
      return false;
    }
    if (target->empty() || target->find('\0') != std::string::npos) {
      report_.error(fmt::format("{}: symbolic link target is empty or holds a zero byte; skipped",
                                path));
      return false;
    }
    if (::symlinkat(target->c_str(), frame.fd.get(), name.c_str()) != 0) {
      host_failure(path, "cannot create the symbolic link", errno);
      return false;
    }
    const HostTimes times = times_of(link);
    if (times_ && ::utimensat(frame.fd.get(), name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
      host_failure(path, "cannot set the times", errno);
    }
    return true;
  }

  // Links `name` in the frame's directory to the host file first extracted
  // as `first`, reaching its directory from DIR one name at a time without
  // following symbolic links.
  void make_hard_link(Frame& frame, const std::string& path, const FirstCopy& copy,
                      const std::string& name) {
    const std::vector<std::string> first = walk_.names_of(copy.dir, copy.name);
    HostFd parent(::openat(walk_.top_frame().fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; parent.valid() && i + 1 < first.size(); ++i) {
      parent = HostFd(::openat(parent.get(), first[i].c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!parent.valid() ||
        ::linkat(parent.get(), first.back().c_str(), frame.fd.get(), name.c_str(), 0) != 0) {
      host_failure(path, "cannot create the hard link", errno);
    }
  }

  const ImageReader& reader_;
  Report& report_;
  const bool times_;
  Walk walk_;
  std::unordered_map<uint64_t, FirstCopy> first_copy_;
};

// DIR, made when missing; nothing when it exists and is not an empty
// directory, or cannot be made (reported).
HostFd prepare_target(Report& report, const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    report.error(fmt::format("cannot create {}: {}", dir, host_error_text(errno)));
    return {};
  }
  HostFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    report.error(fmt::format("cannot open {}: {}", dir, host_error_text(errno)));
    return {};
  }
  const auto names = list_host_dir(fd.get());
  if (!names) {
    report.error(fmt::format("cannot list {}: {}", dir, host_error_text(names.error())));
    return {};
  }
  if (!names->empty()) {
    report.error(fmt::format("{}: exists and is not empty", dir));
    return {};
  }
  return fd;
}

int run_extract(const ExtractOptions& options) {
  Report report("extract");
  const auto reader = open_image(report, options.image);
  if (!reader) return EXIT_UNUSABLE;
  if (options.dir == "-") return extract_to_tar(*reader, report);
  HostFd root_fd = prepare_target(report, options.dir);
  if (!root_fd.valid()) return report.status();
  Extractor(*reader, report, !options.no_times).run(std::move(root_fd));
  return report.status();
}

}  // namespace

Verb add_extract_verb(CLI::App& app) {
  auto options = std::make_shared<ExtractOptions>();
  CLI::App* command =
      app.add_subcommand("extract", "Copy an image's whole tree into a new or empty host folder");
  add_image_argument(*command, options->image);
  command->add_option("DIR", options->dir,
                      "Host folder to extract into, or - for a tar archive on standard output")
      ->required();
  command->add_flag("--no-times", options->no_times,
                    "Leave the extracted entries with the time of the extraction");
  return {command, [options] { return run_extract(*options); }, {}, VerbGroup::View,
          "extract rootfs.img rootfs-copy"};
}

}  // namespace tamblet
