#pragma once
// The SFS image format: constants and on-disk records, each encoded to and
// decoded from its exact little-endian byte image field by field. Derived
// numbers (free-map size, index blocks, smallest volume) are in geometry.hpp.
//
// Layout of an image of N blocks with F free-map blocks:
//   block 0            SuperBlock (bytes 0..47)
//   block 1            DiskInode of the root directory
//   blocks 2..F+1      free map, one bit per block, set = free
//   blocks F+2..N-1    inode blocks, content blocks, indirect blocks
// Blocks 0..F+1 are never marked free, and free-map bits N and above are always
// clear. An inode's number is the number of the block that holds its record.
// Blocks are not cleared when allocated or freed.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel_fs_sfs::structs {

inline constexpr uint64_t BLOCK_SIZE = 4096;
inline constexpr uint8_t LOG2_BLOCK_SIZE = 12;
inline constexpr uint32_t SFS_MAGIC = 0x2F8DBE2B;
inline constexpr uint64_t ROOT_INODE_ID = 1;
inline constexpr uint64_t FREE_MAP_START = 2;
inline constexpr uint64_t BITS_PER_BLOCK = BLOCK_SIZE * 8;
inline constexpr uint64_t DIRECT_COUNT = 12;
inline constexpr uint64_t ENTRIES_PER_BLOCK = BLOCK_SIZE / 4;
inline constexpr uint64_t DIR_ENTRY_SIZE = 260;
// The smallest volume: formatting refuses fewer blocks.
inline constexpr uint64_t MIN_BLOCKS = 16;
// The largest volume: block numbers are 32 bits wide.
inline constexpr uint64_t MAX_BLOCKS = 0xFFFFFFFF;
inline constexpr uint64_t NO_DEVICE = 100;
// Longest content: `size` is 32 bits wide.
inline constexpr uint64_t MAX_FILE_SIZE = 0xFFFFFFFF;
// Content block indices of the single- and double-indirect ranges.
inline constexpr uint64_t INDIRECT_END = DIRECT_COUNT + ENTRIES_PER_BLOCK;                 // 1036
inline constexpr uint64_t DB_INDIRECT_END = INDIRECT_END + ENTRIES_PER_BLOCK * ENTRIES_PER_BLOCK;  // 1049612

// Why a fixed-size string field has no text.
enum class StrError { NoTerminator, InvalidUtf8 };

// A string stored as its UTF-8 bytes followed by zero bytes to the end of the
// field; at least one zero byte ends the text, so the longest text is N - 1.
template <size_t N>
struct FixedStr {
  static constexpr size_t ENCODED_SIZE = N;
  static constexpr size_t MAX_LEN = N - 1;

  std::array<uint8_t, N> bytes{};

  // The field holding `text`, or nothing when the text is longer than MAX_LEN.
  static std::optional<FixedStr> from_text(std::string_view text);
  // The text before the first zero byte; fails when there is no zero byte or
  // the text is not valid UTF-8. Never reads past the field.
  std::expected<std::string_view, StrError> as_ref() const;

  static FixedStr decode(std::span<const uint8_t, N> image);
  bool operator==(const FixedStr&) const = default;
};

using Str32 = FixedStr<32>;
using Str256 = FixedStr<256>;

enum class DiskFileType : uint16_t {
  Invalid = 0,
  File = 1,
  Dir = 2,
  SymLink = 3,
  CharDevice = 4,
  BlockDevice = 5,
};

// The records below declare each field's byte offset in the encoded record
// beside the field, as `<FIELD>_AT`; the encoder and the decoder use only these
// names. Static assertions at the end of this file check that the fields of
// each record follow one another without overlapping and that the last one
// ends inside the record.

// 48 bytes at offset 0 of block 0.
struct SuperBlock {
  static constexpr size_t ENCODED_SIZE = 48;

  static constexpr size_t MAGIC_AT = 0;
  uint32_t magic = 0;
  static constexpr size_t BLOCKS_AT = 4;
  uint32_t blocks = 0;
  // Always the number of set bits in the free map.
  static constexpr size_t UNUSED_BLOCKS_AT = 8;
  uint32_t unused_blocks = 0;
  static constexpr size_t INFO_AT = 12;
  Str32 info;
  static constexpr size_t FREEMAP_BLOCKS_AT = 44;
  uint32_t freemap_blocks = 0;

  std::array<uint8_t, ENCODED_SIZE> encode() const;
  static SuperBlock decode(std::span<const uint8_t, ENCODED_SIZE> image);
  // "SuperBlock { magic: .., blocks: .., unused_blocks: .., info: .., freemap_blocks: .. }"
  std::string to_string() const;
  bool operator==(const SuperBlock&) const = default;
};

// 128 bytes at offset 0 of the inode's block.
//
// Block map: content block i is `direct[i]` for i < 12, entry i - 12 of block
// `indirect` for i < 1036, and entry (i - 1036) % 1024 of the second-level
// block named by entry (i - 1036) / 1024 of block `db_indirect` below 1049612.
// `indirect` exists exactly when blocks >= 12 and `db_indirect` exactly when
// blocks >= 1036; slots past the mapped range keep stale numbers.
struct DiskInode {
  static constexpr size_t ENCODED_SIZE = 128;

  static constexpr size_t SIZE_AT = 0;
  uint32_t size = 0;
  // Stored as its 16-bit code.
  static constexpr size_t FILE_TYPE_AT = 4;
  DiskFileType file_type = DiskFileType::Invalid;
  static constexpr size_t NLINKS_AT = 6;
  uint16_t nlinks = 0;
  // ceil(size / 4096); indirect blocks are not counted.
  static constexpr size_t BLOCKS_AT = 8;
  uint32_t blocks = 0;
  // 12 block numbers of 4 bytes each, direct[i] at DIRECT_AT + 4 * i.
  static constexpr size_t DIRECT_AT = 12;
  std::array<uint32_t, DIRECT_COUNT> direct{};
  static constexpr size_t INDIRECT_AT = 60;
  uint32_t indirect = 0;
  static constexpr size_t DB_INDIRECT_AT = 64;
  uint32_t db_indirect = 0;
  // Bytes 68..71 are padding, written as zeros.
  static constexpr size_t DEVICE_INODE_ID_AT = 72;
  uint64_t device_inode_id = NO_DEVICE;
  // Each time is 8 bytes of seconds, 4 of nanoseconds and 4 of padding.
  static constexpr size_t ATIME_SECONDS_AT = 80;
  int64_t atime_seconds = 0;
  static constexpr size_t ATIME_NANOSECONDS_AT = 88;
  int32_t atime_nanoseconds = 0;
  static constexpr size_t MTIME_SECONDS_AT = 96;
  int64_t mtime_seconds = 0;
  static constexpr size_t MTIME_NANOSECONDS_AT = 104;
  int32_t mtime_nanoseconds = 0;
  static constexpr size_t CTIME_SECONDS_AT = 112;
  int64_t ctime_seconds = 0;
  static constexpr size_t CTIME_NANOSECONDS_AT = 120;
  int32_t ctime_nanoseconds = 0;

  std::array<uint8_t, ENCODED_SIZE> encode() const;
  static DiskInode decode(std::span<const uint8_t, ENCODED_SIZE> image);
  bool operator==(const DiskInode&) const = default;
};

// 260 bytes: entry k of a directory occupies content bytes 260k..260k+259, so
// entries straddle block boundaries.
struct DiskDirEntry {
  static constexpr size_t ENCODED_SIZE = 260;

  static constexpr size_t ID_AT = 0;
  uint32_t id = 0;
  static constexpr size_t NAME_AT = 4;
  Str256 name;

  std::array<uint8_t, ENCODED_SIZE> encode() const;
  static DiskDirEntry decode(std::span<const uint8_t, ENCODED_SIZE> image);
  bool operator==(const DiskDirEntry&) const = default;
};

// A block number inside an indirect or double-indirect block: 4 bytes, 0 = none.
inline constexpr size_t BLOCK_ID_SIZE = 4;
std::array<uint8_t, BLOCK_ID_SIZE> encode_block_id(uint32_t id);
uint32_t decode_block_id(std::span<const uint8_t, BLOCK_ID_SIZE> image);

namespace layout {
// One encoded field: where it starts and how many bytes it takes.
struct Field {
  size_t at;
  size_t size;
};

// Whether `fields`, listed in record order, each start at or after the end of
// the one before and the last ends within `record_size` bytes.
template <size_t N>
constexpr bool fields_fit(const Field (&fields)[N], size_t record_size) {
  size_t end = 0;
  for (const Field& field : fields) {
    if (field.at < end) return false;
    end = field.at + field.size;
  }
  return end <= record_size;
}
}  // namespace layout

static_assert(layout::fields_fit(
                  {
                      {SuperBlock::MAGIC_AT, sizeof(SuperBlock::magic)},
                      {SuperBlock::BLOCKS_AT, sizeof(SuperBlock::blocks)},
                      {SuperBlock::UNUSED_BLOCKS_AT, sizeof(SuperBlock::unused_blocks)},
                      {SuperBlock::INFO_AT, Str32::ENCODED_SIZE},
                      {SuperBlock::FREEMAP_BLOCKS_AT, sizeof(SuperBlock::freemap_blocks)},
                  },
                  SuperBlock::ENCODED_SIZE),
              "SuperBlock fields overlap or end past the record");
static_assert(SuperBlock::FREEMAP_BLOCKS_AT + sizeof(uint32_t) == SuperBlock::ENCODED_SIZE);

static_assert(sizeof(DiskFileType) == 2);
static_assert(layout::fields_fit(
                  {
                      {DiskInode::SIZE_AT, sizeof(DiskInode::size)},
                      {DiskInode::FILE_TYPE_AT, sizeof(DiskInode::file_type)},
                      {DiskInode::NLINKS_AT, sizeof(DiskInode::nlinks)},
                      {DiskInode::BLOCKS_AT, sizeof(DiskInode::blocks)},
                      {DiskInode::DIRECT_AT, sizeof(DiskInode::direct)},
                      {DiskInode::INDIRECT_AT, sizeof(DiskInode::indirect)},
                      {DiskInode::DB_INDIRECT_AT, sizeof(DiskInode::db_indirect)},
                      {DiskInode::DEVICE_INODE_ID_AT, sizeof(DiskInode::device_inode_id)},
                      {DiskInode::ATIME_SECONDS_AT, sizeof(DiskInode::atime_seconds)},
                      {DiskInode::ATIME_NANOSECONDS_AT, sizeof(DiskInode::atime_nanoseconds)},
                      {DiskInode::MTIME_SECONDS_AT, sizeof(DiskInode::mtime_seconds)},
                      {DiskInode::MTIME_NANOSECONDS_AT, sizeof(DiskInode::mtime_nanoseconds)},
                      {DiskInode::CTIME_SECONDS_AT, sizeof(DiskInode::ctime_seconds)},
                      {DiskInode::CTIME_NANOSECONDS_AT, sizeof(DiskInode::ctime_nanoseconds)},
                  },
                  DiskInode::ENCODED_SIZE),
              "DiskInode fields overlap or end past the record");
static_assert(sizeof(DiskInode::direct) == BLOCK_ID_SIZE * DIRECT_COUNT);

static_assert(layout::fields_fit(
                  {
                      {DiskDirEntry::ID_AT, sizeof(DiskDirEntry::id)},
                      {DiskDirEntry::NAME_AT, Str256::ENCODED_SIZE},
                  },
                  DiskDirEntry::ENCODED_SIZE),
              "DiskDirEntry fields overlap or end past the record");
static_assert(DIR_ENTRY_SIZE == 4 + 256);
static_assert(DIR_ENTRY_SIZE == DiskDirEntry::ENCODED_SIZE);
static_assert(SuperBlock::ENCODED_SIZE <= BLOCK_SIZE && DiskInode::ENCODED_SIZE <= BLOCK_SIZE);
static_assert(ENTRIES_PER_BLOCK * BLOCK_ID_SIZE == BLOCK_SIZE);
static_assert(DiskDirEntry::NAME_AT + Str256::ENCODED_SIZE == DiskDirEntry::ENCODED_SIZE);

// The text form of a Str32: its text itself, or a marker when it has none.
std::string to_string(const Str32& text);

}  // namespace ostrel_fs_sfs::structs

template <>
struct fmt::formatter<ostrel_fs_sfs::structs::SuperBlock> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const ostrel_fs_sfs::structs::SuperBlock& sb, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", sb.to_string());
  }
};

template <>
struct fmt::formatter<ostrel_fs_sfs::structs::Str32> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const ostrel_fs_sfs::structs::Str32& text, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", ostrel_fs_sfs::structs::to_string(text));
  }
};
