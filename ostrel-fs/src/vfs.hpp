#pragma once
// The vocabulary every file system of the library shares: error kinds, the
// records that cross the interfaces, and the abstract `INode` and `FileSystem`.
//
// Inodes and volumes are handed out as shared references and may be used from
// any thread at any time; implementations lock internally.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ostrel-fs/src/dev.hpp"

namespace ostrel_fs::vfs {

using INodeId = uint64_t;
using BlockId = uint64_t;

// Error kinds, in their fixed order (the code is the position). `Interrupted`
// stays last: `FS_ERROR_KINDS` counts up to it, and the names in vfs.cpp are
// checked against that count when they are compiled. What each kind means is
// listed above `INode`.
enum class FsError : uint8_t {
  NotSupported,
  NotFile,
  IsDir,
  NotDir,
  EntryNotFound,
  EntryExist,
  NotSameFs,
  InvalidParam,
  NoDeviceSpace,
  DirRemoved,
  DirNotEmpty,
  WrongFs,
  DeviceError,
  IOCTLError,
  NoDevice,
  Again,
  SymLoop,
  Busy,
  Interrupted,
};
inline constexpr size_t FS_ERROR_KINDS = static_cast<size_t>(FsError::Interrupted) + 1;

// The printed form: exactly the variant name ("NoDeviceSpace"); a code
// outside the enum (only a cast can make one) prints as "UnknownFsError".
std::string_view to_string(FsError error) noexcept;
std::ostream& operator<<(std::ostream& out, FsError error);

// The result of every operation that can fail: a value (nothing for `void`)
// or an error kind. The type itself is [[nodiscard]], so a dropped result
// warns even where the call is virtual (the attribute on a virtual function is
// not enough for g++). A result left unused on purpose says why through
// `ignore_error`.
template <class T>
class [[nodiscard]] FsResult : public std::expected<T, FsError> {
 public:
  using std::expected<T, FsError>::expected;
  FsResult() = default;
  // A plain `std::expected` (the standard operations, such as `and_then`,
  // give those back) becomes a result again.
  constexpr FsResult(std::expected<T, FsError> other)  // NOLINT(google-explicit-constructor)
      : std::expected<T, FsError>(std::move(other)) {}

  // Comparisons with an error, a value or another result, declared here so
  // that they match exactly: the standard ones, reached through the base
  // class, are ambiguous for a derived type under clang.
  friend constexpr bool operator==(const FsResult& result, const std::unexpected<FsError>& error) {
    return !result.has_value() && result.error() == error.error();
  }
  template <class U>
    requires(!std::is_void_v<T> && !std::is_base_of_v<std::expected<T, FsError>, U> &&
             !std::is_same_v<U, std::unexpected<FsError>>)
  friend constexpr bool operator==(const FsResult& result, const U& value) {
    return result.has_value() && *result == value;
  }
  friend constexpr bool operator==(const FsResult& a, const FsResult& b) {
    return static_cast<const std::expected<T, FsError>&>(a) ==
           static_cast<const std::expected<T, FsError>&>(b);
  }

  // Drops the result on purpose; `why` names the reason at the call site
  // (for example "the fatal error is the point of the call").
  constexpr void ignore_error(std::string_view why) const noexcept { static_cast<void>(why); }
};

// A device failure passed up as a result is always `DeviceError`.
constexpr FsError from_dev_error(dev::DevError) noexcept { return FsError::DeviceError; }

struct Timestamp {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  bool operator==(const Timestamp&) const = default;
};

// The kind of an inode. The on-disk SFS code is always this code plus one.
enum class FileType : uint8_t {
  File,
  Dir,
  SymLink,
  CharDevice,
  BlockDevice,
  NamedPipe,  // never produced or accepted by SFS
  Socket,     // never produced or accepted by SFS
};

struct Metadata {
  uint64_t device_id = 0;
  INodeId inode_id = 0;
  uint64_t size = 0;
  uint64_t block_size = 0;
  uint64_t block_count = 0;
  Timestamp atime;
  Timestamp mtime;
  Timestamp ctime;
  uint64_t link_count = 0;
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t special_device_id = 0;
  uint16_t mode = 0;
  FileType file_type = FileType::File;
  bool operator==(const Metadata&) const = default;
};

struct FsInfo {
  uint64_t block_size = 0;
  uint64_t fragment_size = 0;
  uint64_t total_blocks = 0;
  uint64_t free_blocks = 0;
  uint64_t available_blocks = 0;
  uint64_t total_inodes = 0;
  uint64_t free_inodes = 0;
  uint64_t max_name_length = 0;
  bool operator==(const FsInfo&) const = default;
};

struct PollStatus {
  bool readable = false;
  bool writable = false;
  bool error = false;
  bool operator==(const PollStatus&) const = default;
};

// A memory area that `INode::mmap` is asked to map.
struct MMapArea {
  uint64_t start_vaddr = 0;
  uint64_t end_vaddr = 0;
  uint32_t prot = 0;
  uint32_t flags = 0;
  uint64_t offset = 0;
};

// A type-erased reference to an implementation object that can be tested for
// one concrete class: a checked downcast.
class AnyRef {
 public:
  template <class T>
  explicit AnyRef(T* object) noexcept : object_(object), type_(&typeid(T)) {}

  template <class T>
  bool is() const noexcept {
    return *type_ == typeid(T);
  }
  // The object as a `T`, or nullptr when it is of another class.
  template <class T>
  T* downcast() const noexcept {
    return is<T>() ? static_cast<T*>(object_) : nullptr;
  }

 private:
  void* object_;
  const std::type_info* type_;
};

class INode;
class FileSystem;

// Supplies content for `INode::write_from`: fills a prefix of the buffer and
// returns how many bytes it filled; 0 means the content has ended.
using ContentSource = std::function<FsResult<uint64_t>(std::span<uint8_t>)>;

// Entries `INode::list` asks `get_entries` for at once.
inline constexpr uint64_t LIST_RUN = 4096;

// The largest piece `INode::write_from` asks its source for at once.
inline constexpr uint64_t WRITE_FROM_CHUNK = 4u << 20;

// The pending form of `INode::poll`. It completes on its first drive with
// `poll`'s result; driving it again afterwards is a fatal error. It refers to
// its inode and must not outlive it.
class PollOperation {
 public:
  explicit PollOperation(INode& inode) noexcept : inode_(&inode) {}
  FsResult<PollStatus> drive();
  bool completed() const noexcept { return completed_; }

 private:
  INode* inode_;
  bool completed_ = false;
};

// One file, directory, symbolic link or device node. Names are UTF-8 text,
// compared byte for byte.
//
// Every operation returns an `FsResult`: on failure, one error kind and
// nothing changed unless the operation says otherwise. An implementation stops
// the program with a fatal error (util::fatal) only where it says so: when its
// device fails or its volume breaks an invariant. The kinds an operation may
// give, and what each means:
//   NotFile        a content operation on an inode without content
//   NotDir         a directory operation on anything but a directory
//   IsDir          "." or ".." where an ordinary entry is needed, or a
//                  directory where anything else is needed
//   EntryNotFound  no entry of that name, or none at that index
//   EntryExist     the name is taken
//   NotSameFs      the other inode belongs to another volume
//   InvalidParam   a name that cannot be stored, an offset or length out of
//                  range, a count that would overflow, an unknown type
//   NoDeviceSpace  the volume has no free block for what was asked
//   DirRemoved     the directory has been unlinked
//   DirNotEmpty    the directory still holds entries
//   DeviceError    a device (the volume's, or the one a device node stands
//                  for) failed, or what it holds is damaged
//   IOCTLError     the inode takes no device command
//   NotSupported   the implementation does not offer the operation
// WrongFs, NoDevice, Again, SymLoop, Busy and Interrupted are given by volumes
// and other implementations, never by the operations below.
// An implementation's header says which locks each operation takes; the SFS
// ones are in ostrel-fs-sfs/src/lib/volume_impl.hpp.
class INode {
 public:
  virtual ~INode() = default;

  // Reads content at `offset` into the front of `buf`; returns the bytes
  // placed: `buf.size()`, fewer where the content ends, 0 at or after its end.
  // A device node forwards the read to its device.
  // Errors: NotFile (a directory, or a type without content), DeviceError.
  [[nodiscard]] virtual FsResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) = 0;
  // Writes `data` at `offset`, first growing the content to `offset +
  // data.size()` when it is shorter (bytes between the old end and `offset`
  // read back as zeros); returns `data.size()`. A device node forwards it.
  // Errors: NotFile, InvalidParam (the end lies beyond the longest content),
  // NoDeviceSpace (the growth found no room; nothing changed), DeviceError.
  [[nodiscard]] virtual FsResult<uint64_t> write_at(uint64_t offset,
                                                    std::span<const uint8_t> data) = 0;
  // Readiness for input and output. Never fails for SFS.
  [[nodiscard]] virtual FsResult<PollStatus> poll() = 0;
  // Asynchronous form of `poll`. Default: completes at once with `poll`.
  [[nodiscard]] virtual std::unique_ptr<PollOperation> async_poll();
  // The inode's metadata as the implementation keeps it (fields it does not
  // keep hold fixed values; see the implementation).
  [[nodiscard]] virtual FsResult<Metadata> metadata() = 0;
  // Stores what the implementation keeps of `metadata` (SFS: the three
  // times) and ignores the rest.
  [[nodiscard]] virtual FsResult<void> set_metadata(const Metadata& metadata) = 0;
  // Writes the inode's changed state back to its device; `sync_data` writes
  // at least the content. Errors: DeviceError.
  [[nodiscard]] virtual FsResult<void> sync_all() = 0;
  [[nodiscard]] virtual FsResult<void> sync_data() = 0;
  // Sets the content length to `len`: a longer content reads back as zeros
  // past the old end, a shorter one gives its blocks back.
  // Errors: NotFile, InvalidParam (`len` beyond the longest content),
  // NoDeviceSpace (nothing changed).
  [[nodiscard]] virtual FsResult<void> resize(uint64_t len) = 0;
  // Default: `create2(name, type, mode, 0)`.
  [[nodiscard]] virtual FsResult<std::shared_ptr<INode>> create(std::string_view name,
                                                                FileType type, uint32_t mode);
  // Makes a new inode of `type` and an entry `name` naming it in this
  // directory; returns the new inode. `data` is type-specific: the device id
  // for a character device. A new directory holds "." and "..".
  // Errors: NotDir, DirRemoved, InvalidParam (a name that cannot be stored, a
  // type the implementation does not make, a link count at its limit),
  // EntryExist, NoDeviceSpace.
  [[nodiscard]] virtual FsResult<std::shared_ptr<INode>> create2(std::string_view name,
                                                                 FileType type, uint32_t mode,
                                                                 uint64_t data) = 0;
  // Adds an entry `name` in this directory naming `other` (borrowed for the
  // call), which gains a link.
  // Errors: NotDir, DirRemoved, InvalidParam (name; `other`'s link count at
  // its limit), EntryExist, NotSameFs, IsDir (`other` is a directory),
  // NoDeviceSpace.
  [[nodiscard]] virtual FsResult<void> link(std::string_view name,
                                            const std::shared_ptr<INode>& other) = 0;
  // Removes the entry `name` from this directory; the inode it names loses a
  // link and, with no links left, is freed once its last reference is gone.
  // Errors: NotDir, DirRemoved, IsDir ("." or ".."), EntryNotFound,
  // DirNotEmpty (the entry names a directory that holds entries).
  [[nodiscard]] virtual FsResult<void> unlink(std::string_view name) = 0;
  // Renames entry `old_name` of this directory to `new_name` in directory
  // `target` (which may be this one). An entry already named `new_name` in
  // `target` is removed first, as `unlink` would remove it. Every check runs
  // before anything changes. Moving an entry onto itself succeeds and changes
  // nothing.
  // Errors: NotDir, DirRemoved (this directory or `target`), IsDir (either
  // name is "." or ".."), NotSameFs (`target` missing or of another volume),
  // InvalidParam (`new_name` cannot be stored; a directory moved into itself
  // or below itself; `target`'s link count at its limit), EntryNotFound,
  // DirNotEmpty (the displaced entry is a directory that holds entries),
  // NoDeviceSpace.
  [[nodiscard]] virtual FsResult<void> move_(std::string_view old_name,
                                             const std::shared_ptr<INode>& target,
                                             std::string_view new_name) = 0;
  // The inode the entry `name` of this directory names ("." and ".." too).
  // Errors: NotDir, EntryNotFound, DeviceError (the entry names no usable
  // inode).
  [[nodiscard]] virtual FsResult<std::shared_ptr<INode>> find(std::string_view name) = 0;
  // The name of entry `index` (0 up to the number of entries minus one).
  // Errors: NotDir, EntryNotFound (`index` past the last entry), DeviceError
  // (a stored name that is not valid text).
  [[nodiscard]] virtual FsResult<std::string> get_entry(uint64_t index) = 0;
  // Entry `index`'s name with the metadata of the inode it names, read as one
  // step against changes of this directory. Errors: those of `get_entry` and
  // `metadata`.
  [[nodiscard]] virtual FsResult<std::pair<Metadata, std::string>> get_entry_with_metadata(
      uint64_t index) = 0;
  // Passes a device-specific command to the device behind a device node;
  // returns the device's answer. Errors: IOCTLError (not a character device,
  // or no device behind it), the device's own.
  [[nodiscard]] virtual FsResult<uint64_t> io_control(uint32_t cmd, uint64_t data) = 0;
  // Maps `area` onto the content. Errors: NotSupported (SFS).
  [[nodiscard]] virtual FsResult<void> mmap(const MMapArea& area) = 0;
  // The volume that holds the inode.
  [[nodiscard]] virtual std::shared_ptr<FileSystem> fs() = 0;
  [[nodiscard]] virtual AnyRef as_any_ref() = 0;

  // Writes `length` bytes taken from `source` at `offset`, in pieces of at
  // most WRITE_FROM_CHUNK bytes, so memory stays bounded whatever `length`.
  // A file that must grow grows once, to `offset + length`, before any byte
  // is written, exactly as one `write_at` of all the bytes would grow it.
  // When the source ends early, after n bytes, the file keeps what was written
  // and a growth is cut back to `max(old size, offset + n)`. Returns n.
  // Errors: InvalidParam (`offset + length` overflows), those of `metadata`,
  // `resize` and `write_at`, and the source's own; after a failure past the
  // growth, the bytes written so far stay and the size is not cut back.
  // Default: `resize`, then one `write_at` per piece.
  [[nodiscard]] virtual FsResult<uint64_t> write_from(uint64_t offset, uint64_t length,
                                                      const ContentSource& source);

  // The names of entries `first` up to `first + count - 1` in index order,
  // ending early only before an entry that `get_entry` would refuse (the end
  // of the directory, or a damaged entry); when entry `first` itself is
  // refused, its error. An implementation may read the run at once.
  // Default: one `get_entry` per entry.
  [[nodiscard]] virtual FsResult<std::vector<std::string>> get_entries(uint64_t first,
                                                                       uint64_t count);

  // The names of a directory's entries in index order: `get_entry` from 0 on
  // until the first failure, whose error is discarded. `NotDir` for anything
  // but a directory. Takes no lock of its own, so it is not a snapshot.
  // Reads the entries through `get_entries`, LIST_RUN at a time.
  [[nodiscard]] FsResult<std::vector<std::string>> list();
};

// One mounted volume.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Writes every changed piece of the volume back and flushes the device.
  // Errors: DeviceError (a write or the flush failed; what was written before
  // stays written).
  [[nodiscard]] virtual FsResult<void> sync() = 0;
  // The root directory. Never fails; an implementation that cannot load it
  // says what it does.
  [[nodiscard]] virtual std::shared_ptr<INode> root_inode() = 0;
  // Counts and limits of the volume as they are now.
  [[nodiscard]] virtual FsInfo info() = 0;
};

}  // namespace ostrel_fs::vfs

template <>
struct fmt::formatter<ostrel_fs::vfs::FsError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(ostrel_fs::vfs::FsError error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel_fs::vfs::to_string(error), ctx);
  }
};
