#pragma once
// A validating, read-only view of an SFS image on a Device, for tools that
// look at images which may be damaged or hostile.
//
// Unlike SimpleFileSystem and INodeImpl, which trust the records they load
// and stop the program on a broken invariant, the reader checks every number
// it takes from the image before it uses it (block numbers against the volume
// and its system blocks, `blocks` against `size`, entry counts against the
// content) and reports what is wrong as an `ImageFault` naming the inode
// and/or block. It never writes to the device, never calls the fatal-error
// routine, and every walk it makes ends: its time and memory are bounded by
// the records it reads, which are bounded by the volume.
//
// Reads go straight to the device (`Device::read_at`, repeated after a short
// count until the device reports its end); only the bytes a record or a
// content range needs are read, so an image file that ends inside an unused
// part of a block is fine, and a needed byte beyond the end of the file is a
// fault naming the block.
//
// A reader is a plain value over a shared device; it keeps no cache and may
// be copied. It is as thread-safe as the device.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel-fs-sfs/src/format/fault.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs/src/dev.hpp"

namespace ostrel_fs_sfs {

// What is wrong with a part of an image: a fault of the catalogue
// (format/fault.hpp) whose one-line message names the inode and/or block.
using ImageFault = format::Fault;

template <class T>
using ImageResult = std::expected<T, ImageFault>;

// Why an image cannot be used at all.
enum class UnusableReason {
  // The device failed to read the super block.
  CannotRead,
  // The device holds fewer bytes than a super block.
  TooShort,
  // The super block's magic number is not SFS_MAGIC.
  NotSfs,
};

struct Unusable {
  UnusableReason reason;
  // "not an SFS image (magic 0x00000000)", "shorter than its super block (10 bytes)", ...
  std::string message;
};

// An inode number with the record stored in its block.
struct InodeRecord {
  uint64_t id = 0;
  structs::DiskInode disk;
};

// Where an inode's content lives, checked against the volume.
struct BlockMap {
  // The content blocks in content order: `blocks` numbers, each a data block
  // of the volume (never 0, never a system block).
  std::vector<uint32_t> data_blocks;
  // The indirect blocks named by `db_indirect`, in order; empty below 1036
  // content blocks.
  std::vector<uint32_t> second_level;
};

// One directory entry as stored.
struct DirEntry {
  // Position in the directory: the entry occupies content bytes
  // 260 * index .. 260 * index + 259.
  uint64_t index = 0;
  uint32_t id = 0;
  // The name's bytes before the first zero byte (all 256 when there is none);
  // valid UTF-8 only when `fault` is empty.
  std::string name;
  // Why the entry cannot be used, or nothing for a sound entry: a name
  // without a terminating zero byte, not UTF-8, empty, holding '/', "." or
  // ".." out of place, "." and ".." missing from entries 0 and 1, a name that
  // an earlier entry already has, an inode number outside the volume or in a
  // system block, or a partial entry at the end of the directory.
  std::optional<ImageFault> fault;
};

// A path looked up in the image.
struct ResolvedPath {
  // The path in canonical form: absolute, no empty, "." or ".." components
  // ("/" for the root).
  std::string path;
  InodeRecord inode;
};

// The type's word in listings: "file", "dir", "symlink", "chardev",
// "blockdev" ("invalid" for a code the reader refuses).
std::string_view type_name(structs::DiskFileType type) noexcept;

class ImageReader {
 public:
  // Longest symbolic-link target the reader returns: one block.
  static constexpr uint64_t MAX_SYMLINK_TARGET = structs::BLOCK_SIZE;

  // Reads the super block from the start of `device`. Unusable when the read
  // fails, the device holds fewer than 48 bytes, or the magic number is wrong.
  // No other field is checked here: what is wrong with them is reported by the
  // operations that depend on them.
  static std::expected<ImageReader, Unusable> open(std::shared_ptr<ostrel_fs::dev::Device> device);

  const structs::SuperBlock& super_block() const noexcept { return super_block_; }
  // The first block that may hold an inode or content: 2 + freemap_blocks.
  uint64_t first_data_block() const noexcept;

  // The number of set bits among free-map bits 0 .. blocks - 1. Fails when the
  // free map has fewer blocks than `blocks` needs or cannot be read.
  ImageResult<uint64_t> count_free_blocks() const;

  // Whether each block 0 .. blocks - 1 is marked free, read from the free map
  // (bit b set = block b free). Fails as count_free_blocks does.
  ImageResult<std::vector<bool>> free_blocks() const;

  // Reads buf.size() bytes from the start of block `first` on through the
  // blocks after it, as one device read where the device allows: raw bytes,
  // whatever owns the blocks. Fails, naming the block, when the image ends
  // before the last byte or cannot be read.
  ImageResult<void> read_blocks(uint64_t first, std::span<uint8_t> buf) const;

  // Reads like read_blocks, but bytes beyond the end of the image file read
  // as zeros (as a hole does); returns how many bytes came from the file.
  // Fails only when the device cannot be read.
  ImageResult<uint64_t> read_raw_blocks(uint64_t first, std::span<uint8_t> buf) const;

  // The record of inode `id`. Fails when `id` is 0, lies outside the volume
  // or in a system block (except the root, inode 1), the record cannot be
  // read, or its type code is not 1 to 5.
  ImageResult<InodeRecord> inode(uint64_t id) const;
  // The root's record; it must be a directory.
  ImageResult<InodeRecord> root() const;

  // The block map of `inode`. Fails when `blocks` is not ceil(size / 4096),
  // exceeds what the volume or the map can hold, a needed indirect or
  // double-indirect block is missing or not a data block, or any mapped
  // number is 0 or not a data block; the fault names the inode and block.
  ImageResult<BlockMap> block_map(const InodeRecord& inode) const;

  // Reads content bytes offset .. offset + buf.size() of `inode` through
  // `map`; the range must lie within the inode's size. Fails when a block
  // cannot be read whole.
  ImageResult<void> read_content(const InodeRecord& inode, const BlockMap& map, uint64_t offset,
                                 std::span<uint8_t> buf) const;

  // Every entry of directory `dir` in entry order, each checked (see
  // `DirEntry::fault`); a damaged entry is kept with its fault so that
  // callers can report it and go on. A size that is not a whole number of
  // entries adds one last entry with a fault. Fails when `dir` is not a
  // directory or its block map or content cannot be read.
  ImageResult<std::vector<DirEntry>> entries(const InodeRecord& dir) const;

  // The content of symbolic link `link`. Fails when it is not a symlink, its
  // map or content cannot be read, or it is longer than MAX_SYMLINK_TARGET.
  ImageResult<std::string> symlink_target(const InodeRecord& link) const;

  // Looks `path` up from the root: '/'-separated, absolute or relative to the
  // root, empty components ignored, "." and ".." looked up through the
  // directory entries like any other name, symbolic links not followed. A
  // trailing '/' requires a directory. Fails with "PATH: no such file or
  // directory" or "PATH: not a directory" (PATH the canonical prefix that
  // failed), or with the fault of a record on the way, its message preceded
  // by "PATH: " (the path of that record).
  ImageResult<ResolvedPath> resolve(std::string_view path) const;

 private:
  ImageReader(std::shared_ptr<ostrel_fs::dev::Device> device, const structs::SuperBlock& sb)
      : device_(std::move(device)), super_block_(sb) {}

  bool is_data_block(uint64_t block) const noexcept;
  // The bytes of the free map that describe blocks 0 .. blocks - 1.
  ImageResult<std::vector<uint8_t>> free_map_bytes() const;
  // The end of the blocks the free map describes (at most `blocks`).
  uint64_t described_blocks() const noexcept;
  // Why `block`, no data block, is none: "outside the volume", "a system
  // block", ...
  std::string_view not_data_text(uint64_t block) const noexcept;
  // Reads buf.size() bytes at `offset` of block `block`; a fault names `inode`
  // when given.
  ImageResult<void> read_bytes(uint64_t block, uint64_t offset, std::span<uint8_t> buf,
                               std::optional<uint64_t> inode) const;
  class MapCollector;
  // The first out.size() block numbers of index block `block`, unchecked.
  ImageResult<void> read_indirect(uint64_t inode, uint64_t block, std::span<uint32_t> out) const;
  // Whether `block` may be one of `inode`'s blocks; a zero is the fault
  // `missing`.
  ImageResult<void> check_block(uint64_t inode, uint64_t block, std::string_view what,
                                format::FaultCode missing) const;

  std::shared_ptr<ostrel_fs::dev::Device> device_;
  structs::SuperBlock super_block_;
};

}  // namespace ostrel_fs_sfs
