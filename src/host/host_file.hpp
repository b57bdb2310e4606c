#pragma once
// Reading host files into new files of a volume, in bounded memory.
//
// A host file is opened, its length taken once (fstat), and its content then
// streamed into the new file through `INode::write_from`: the file grows once
// to that length and the bytes follow in pieces, so memory stays a few MiB
// whatever the file's size. At most the length known at the start is read, so
// a file that keeps growing cannot be read until memory runs out; a file that
// shrinks meanwhile is packed as what was read. Shared by `create` and `pack`.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel-fs/src/vfs.hpp"

namespace tamblet {

// A failed host call, as a complete message that names the host path
// ("cannot read src/a: Is a directory").
struct HostError {
  std::string message;
};

template <class T>
using HostResult = std::expected<T, HostError>;

// The most folders below its top that a walk of a host tree goes into
// (`pack` reading one, `extract` and `verify` writing or reading one).
inline constexpr size_t MAX_TREE_DEPTH = 32768;

// The identity of a host file, to recognise one reached under several names.
struct HostFileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const HostFileId&) const = default;
};

// "<what> <path>: <the host's description of errno>".
HostError host_error(std::string_view what, const std::string& path, int error);

// A host file open for reading, closed when the object goes.
class HostFile {
 public:
  // Opens `path` (symbolic links followed) without blocking, so that a FIFO
  // without a writer cannot hang the run. FIFOs, sockets and device nodes are
  // refused ("cannot read <path>: not a regular file"), since their content
  // has no end that could be packed; so are directories, with the error their
  // reading gives ("cannot read <path>: Is a directory").
  static HostResult<HostFile> open(const std::string& path);
  // Opens entry `name` of the directory `dir_fd` as `open` opens `path`,
  // the same file reached without walking the folders of `path` again; with
  // no `dir_fd` (-1), or a `path` too long for the host, it is `open(path)`.
  static HostResult<HostFile> open_in(int dir_fd, const std::string& name,
                                      const std::string& path);
  // Opens entry `name` of the directory `dir_fd` without following a final
  // symbolic link; `path` names it in messages. Anything but a regular file
  // is refused as by `open`.
  static HostResult<HostFile> open_at(int dir_fd, const std::string& name,
                                      const std::string& path);

  ~HostFile();
  HostFile(HostFile&& other) noexcept;
  HostFile& operator=(HostFile&&) = delete;
  HostFile(const HostFile&) = delete;

  // The length when the file was opened.
  uint64_t length() const noexcept { return length_; }
  HostFileId id() const noexcept { return id_; }
  const std::string& path() const noexcept { return path_; }

  // Reads the next bytes into `into`, never past `limit` bytes from the
  // start: first what `prefetch` holds, then the file. 0 at the end.
  HostResult<size_t> read(std::span<uint8_t> into, uint64_t limit);

  // Reads the first min(`count`, limit) bytes now and keeps them for `read`.
  // `create` uses it so that a file whose reading fails at once stops the
  // run before its entry is made, and so that the image file, when it lies in
  // its own source folder, is read whole before anything is written to it.
  HostResult<void> prefetch(uint64_t count, uint64_t limit);
  // Closes the file when the first `limit` bytes are all prefetched already,
  // since `read` then never reads it again; otherwise leaves it open.
  void close_if_prefetched(uint64_t limit);

 private:
  HostFile(int fd, std::string path, uint64_t length, HostFileId id) noexcept
      : fd_(fd), path_(std::move(path)), length_(length), id_(id) {}
  static HostResult<HostFile> adopt(int fd, std::string path);
  HostResult<size_t> read_file(uint8_t* into, size_t count);

  int fd_;
  std::string path_;
  uint64_t length_;
  HostFileId id_;
  // Bytes read so far (prefetched ones included).
  uint64_t consumed_ = 0;
  std::vector<uint8_t> prefetched_;
  size_t prefetched_taken_ = 0;
};

// Why copying a host file into an inode failed: a host error, or the
// volume's error kind.
struct CopyError {
  bool from_host = false;
  HostError host;
  ostrel_fs::vfs::FsError kind = ostrel_fs::vfs::FsError::DeviceError;
};

// Called with the number of bytes just copied, for progress displays.
using CopyProgress = std::function<void(uint64_t)>;

// Writes the first `length` bytes of `file` (fewer if it ends sooner) into
// `inode`, which must be empty, with one `write_from`: the inode grows once to
// `length` and is cut back to what was read if the file ended early. Returns
// the number of bytes copied.
std::expected<uint64_t, CopyError> copy_into(ostrel_fs::vfs::INode& inode, HostFile& file,
                                             uint64_t length,
                                             const CopyProgress& progress = nullptr);

}  // namespace tamblet
