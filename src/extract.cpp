// `tamblet extract IMAGE DIR`: the image's whole tree into the host folder
// DIR, which is created when missing and refused when it exists and is not
// an empty directory.
//
// Files get their content, directories are made, symbolic links are made as
// symbolic links, and an inode named by several entries becomes one host file
// with several hard links. Character and block devices are skipped with a
// warning. Nothing is ever written outside DIR: every host call works
// relative to a directory descriptor on a single name; an entry whose name is
// "", ".", "..", holds '/' or is otherwise damaged is refused with an error
// naming it and skipped; files are created with O_EXCL and directories are
// entered with O_NOFOLLOW, so no symbolic link (from the image or put there
// meanwhile) is ever followed. A directory met a second time is not entered
// again, so the walk ends on an image with directory cycles. Open
// descriptors grow with the depth of the tree only.
//
// Exit status 0 when everything was extracted, 1 when anything was skipped
// or failed (each reported on standard error), 2 for an unusable image.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/host_fd.hpp"
#include "src/verbs.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::DirEntry;
using ostrel_fs_sfs::ImageReader;
using ostrel_fs_sfs::InodeRecord;
using ostrel_fs_sfs::structs::DiskFileType;

// Content bytes read from the image and written out at a time.
constexpr uint64_t PIECE = 1 << 20;

struct ExtractOptions {
  std::string image;
  std::string dir;
};

// One directory being extracted: where it is in the image and on the host.
struct Frame {
  std::string path;                // in the image
  std::vector<std::string> host;   // names from DIR down to it
  HostFd fd;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

std::string child_path(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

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
  Extractor(const ImageReader& reader, Report& report) : reader_(reader), report_(report) {}

  void run(HostFd root_fd) {
    const auto root = reader_.root();
    if (!root) {
      report_.fault("/", root.error());
      return;
    }
    dirs_seen_.insert(root->id);
    enter("/", {}, std::move(root_fd), *root);
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == frame.entries.size()) {
        frames_.pop_back();
        continue;
      }
      const DirEntry entry = frame.entries[frame.next++];
      extract_entry(frame, entry);
    }
  }

 private:
  void enter(std::string path, std::vector<std::string> host, HostFd fd, const InodeRecord& dir) {
    auto entries = reader_.entries(dir);
    if (!entries) {
      report_.fault(path, entries.error());
      return;
    }
    frames_.push_back(Frame{std::move(path), std::move(host), std::move(fd), std::move(*entries), 0});
  }

  void extract_entry(Frame& frame, const DirEntry& entry) {
    if (entry.fault) {
      report_.error(entry_fault_text(frame.path, entry) + "; skipped");
      return;
    }
    if (entry.index < 2) return;  // "." and ".."
    const std::string path = child_path(frame.path, entry.name);
    const auto inode = reader_.inode(entry.id);
    if (!inode) {
      report_.fault(path, inode.error());
      return;
    }
    std::vector<std::string> host = frame.host;
    host.push_back(entry.name);
    switch (inode->disk.file_type) {
      case DiskFileType::Dir:
        make_directory(frame, path, std::move(host), *inode);
        return;
      case DiskFileType::CharDevice:
        report_.warning(fmt::format("{}: character device skipped", path));
        return;
      case DiskFileType::BlockDevice:
        report_.warning(fmt::format("{}: block device skipped", path));
        return;
      default:
        break;
    }
    if (const auto first = first_copy_.find(inode->id); first != first_copy_.end()) {
      make_hard_link(frame, path, first->second, entry.name);
      return;
    }
    const bool made = inode->disk.file_type == DiskFileType::SymLink
                          ? make_symlink(frame, path, entry.name, *inode)
                          : make_file(frame, path, entry.name, *inode);
    if (made) first_copy_.emplace(inode->id, std::move(host));
  }

  void host_failure(const std::string& path, std::string_view what, int error) {
    report_.error(fmt::format("{}: {}: {}", path, what, host_error_text(error)));
  }

  void make_directory(Frame& frame, const std::string& path, std::vector<std::string> host,
                      const InodeRecord& dir) {
    if (!dirs_seen_.insert(dir.id).second) {
      report_.error(fmt::format("{}: directory inode {} is extracted already (a directory cycle "
                                "or a second link to a directory); skipped",
                                path, dir.id));
      return;
    }
    const std::string& name = host.back();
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
    enter(path, std::move(host), std::move(fd), dir);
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
    std::vector<uint8_t> piece(std::min<uint64_t>(file.disk.size, PIECE));
    for (uint64_t at = 0; at < file.disk.size; at += piece.size()) {
      const auto buf = std::span(piece).first(std::min<uint64_t>(PIECE, file.disk.size - at));
      if (auto read = reader_.read_content(file, *map, at, buf); !read) {
        report_.fault(path, read.error());
        ::unlinkat(frame.fd.get(), name.c_str(), 0);
        return false;
      }
      if (!write_all(fd.get(), buf)) {
        host_failure(path, "cannot write the file", errno);
        ::unlinkat(frame.fd.get(), name.c_str(), 0);
        return false;
      }
    }
    return true;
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
    return true;
  }

  // Links `name` in the frame's directory to the host file first extracted
  // at `first` (names from DIR down), reaching its directory one name at a
  // time without following symbolic links.
  void make_hard_link(Frame& frame, const std::string& path, const std::vector<std::string>& first,
                      const std::string& name) {
    HostFd parent(::openat(frames_.front().fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  std::vector<Frame> frames_;
  std::unordered_set<uint64_t> dirs_seen_;
  // Files and symbolic links extracted so far: inode -> names from DIR down.
  std::unordered_map<uint64_t, std::vector<std::string>> first_copy_;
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
  if (!reader) return VERB_UNUSABLE;
  HostFd root_fd = prepare_target(report, options.dir);
  if (!root_fd.valid()) return report.status();
  Extractor(*reader, report).run(std::move(root_fd));
  return report.status();
}

}  // namespace

Verb add_extract_verb(CLI::App& app) {
  auto options = std::make_shared<ExtractOptions>();
  CLI::App* command =
      app.add_subcommand("extract", "Copy an image's whole tree into a new or empty host folder");
  add_image_argument(*command, options->image);
  command->add_option("DIR", options->dir, "Host folder to extract into")->required();
  return {command, [options] { return run_extract(*options); }, {}};
}

}  // namespace tamblet
