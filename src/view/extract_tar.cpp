#include "src/view/extract_tar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cstdint>

#include <memory>
#include <unordered_map>

#include "src/view/image_open.hpp"
#include "src/view/tree_walk.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::DirEntry;
using ostrel_fs_sfs::ImageReader;
using ostrel_fs_sfs::InodeRecord;
using ostrel_fs_sfs::structs::DiskFileType;

// The walk keeps no host folder: each frame's descriptor stays empty.
struct NoExtra {};
using Walk = TreeWalk<NoExtra>;
using Frame = Walk::Frame;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFreer {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFreer>;

class TarWriter {
 public:
  TarWriter(const ImageReader& reader, Report& report)
      : reader_(reader), report_(report), walk_(reader, report, {"archived", "; skipped"}, {false, SIZE_MAX}) {}

  bool open() {
    archive_.reset(archive_write_new());
    if (!archive_ || archive_write_set_format_pax_restricted(archive_.get()) != ARCHIVE_OK ||
        archive_write_open_fd(archive_.get(), 1) != ARCHIVE_OK) {
      return failed("cannot start the archive");
    }
    return true;
  }

  void run() {
    const auto root = walk_.root();
    if (!root) return;
    // The root comes first as ".", so that its time travels with the tree
    // and `pack --tar` of the archive gives back the same image.
    if (!write_header("/.", *root, AE_IFDIR, 0755, 0)) return;
    walk_.push("/", HostFd(), *root);
    walk_.walk([this](Frame& frame, const DirEntry& entry) { archive_entry_of(frame, entry); },
               [](const Frame&) {});
  }

  // Ends the archive; false (reported) when standard output failed.
  bool close() {
    if (broken_) return false;
    if (archive_write_close(archive_.get()) != ARCHIVE_OK) {
      return failed("cannot write standard output");
    }
    return true;
  }

 private:
  // A warning is no failure: a name the host's locale cannot translate goes
  // into the pax header as its bytes (hdrcharset BINARY), which every tar
  // unpacks as they are.
  static bool header_written(int status) { return status >= ARCHIVE_WARN; }

  bool failed(std::string_view what) {
    const char* why = archive_ ? archive_error_string(archive_.get()) : nullptr;
    report_.error(fmt::format("{}: {}", what, why ? why : "out of memory"));
    broken_ = true;
    return false;
  }

  void archive_entry_of(Frame& frame, const DirEntry& entry) {
    if (broken_) return;
    auto child = walk_.child_of(frame, entry);
    if (!child) return;
    const auto& [path, inode] = *child;
    if (inode.disk.file_type == DiskFileType::Dir) {
      if (!walk_.first_meeting(path, inode)) return;
      if (write_header(path, inode, AE_IFDIR, 0755, 0)) walk_.push(path, HostFd(), inode);
      return;
    }
    if (skipped_as_device(report_, path, inode.disk.file_type)) return;
    if (const auto first = first_name_.find(inode.id); first != first_name_.end()) {
      write_hard_link(path, walk_.path_of(first->second.dir, first->second.name), inode);
      return;
    }
    const bool written = inode.disk.file_type == DiskFileType::SymLink
                             ? write_symlink(path, inode)
                             : write_file(path, inode);
    if (written) first_name_.emplace(inode.id, First{walk_.top_dir(), entry.name});
  }

  Entry new_entry(const std::string& path, const InodeRecord& inode, unsigned type,
                  unsigned mode) {
    Entry e(archive_entry_new());
    archive_entry_set_pathname(e.get(), path.c_str() + 1);
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), mode);
    archive_entry_set_mtime(e.get(), inode.disk.mtime_seconds,
                            inode.disk.mtime_nanoseconds);
    return e;
  }

  bool write_header(const std::string& path, const InodeRecord& inode, unsigned type,
                    unsigned mode, uint64_t size) {
    Entry e = new_entry(path, inode, type, mode);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    if (!header_written(archive_write_header(archive_.get(), e.get()))) {
      return failed(fmt::format("{}: cannot write its header", path));
    }
    return true;
  }

  bool write_file(const std::string& path, const InodeRecord& file) {
    // The content is checked before the header, so a damaged file is left
    // out whole instead of ending the archive half-way through a member.
    const auto map = reader_.block_map(file);
    if (!map) {
      report_.fault(path, map.error());
      return false;
    }
    if (!write_header(path, file, AE_IFREG, 0644, file.disk.size)) return false;
    const auto read = read_in_pieces(reader_, file, *map, [&](uint64_t, auto piece) {
      const auto n = archive_write_data(archive_.get(), piece.data(), piece.size());
      return n == static_cast<la_ssize_t>(piece.size()) || failed("cannot write standard output");
    });
    if (!read) {
      // The member's header promised bytes that cannot be read: the archive
      // cannot go on consistently.
      report_.fault(path, read.error());
      broken_ = true;
      return false;
    }
    return !broken_;
  }

  bool write_symlink(const std::string& path, const InodeRecord& link) {
    const auto target = reader_.symlink_target(link);
    if (!target) {
      report_.fault(path, target.error());
      return false;
    }
    Entry e = new_entry(path, link, AE_IFLNK, 0777);
    archive_entry_set_symlink(e.get(), target->c_str());
    if (!header_written(archive_write_header(archive_.get(), e.get()))) {
      return failed(fmt::format("{}: cannot write its header", path));
    }
    return true;
  }

  void write_hard_link(const std::string& path, const std::string& first,
                       const InodeRecord& inode) {
    Entry e = new_entry(path, inode, AE_IFREG, 0644);
    archive_entry_set_hardlink(e.get(), first.c_str() + 1);
    archive_entry_set_size(e.get(), 0);
    if (!header_written(archive_write_header(archive_.get(), e.get()))) {
      failed(fmt::format("{}: cannot write its header", path));
    }
  }

  const ImageReader& reader_;
  Report& report_;
  Walk walk_;
  std::unique_ptr<archive, ArchiveCloser> archive_;
  // Files and links archived so far: inode -> the directory and name of its
  // first path.
  struct First {
    Walk::DirId dir;
    std::string name;
  };
  std::unordered_map<uint64_t, First> first_name_;
  bool broken_ = false;
};

}  // namespace

int extract_to_tar(const ImageReader& reader, Report& report) {
  TarWriter writer(reader, report);
  if (writer.open()) {
    writer.run();
    writer.close();
  }
  return report.status();
}

}  // namespace tamblet
