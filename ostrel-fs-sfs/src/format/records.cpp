/*
 * Converts the on-disk records between their structs and fixed-size little-endian byte images.
 * Each encode and decode pair names the same offset constants and moves its fields through put and
 * get, so neither host byte order nor struct padding reaches the image. Decoding judges nothing:
 * any bytes give a record, and the caller must check the values. Stored text is likewise copied
 * raw and examined only when as_ref is called.
 */
#include "ostrel-fs-sfs/src/format/records.hpp"

#include <algorithm>
#include <cstring>

#include "ostrel-fs/src/util/utf8.hpp"

namespace ostrel_fs_sfs::structs {

namespace {
// Little-endian field access on a byte image.
template <class T>
void put(std::span<uint8_t> image, size_t offset, T value) {
  using U = std::make_unsigned_t<T>;
  // Going through the unsigned type gives signed fields their two's complement bytes: an int32_t
  // of -2 is stored as fe ff ff ff.
  auto bits = static_cast<U>(value);
  // Lowest byte first, so 0x2f8dbe2b is stored as 2b be 8d 2f.
  for (size_t i = 0; i < sizeof(T); ++i) {
    image[offset + i] = static_cast<uint8_t>(bits >> (8 * i));
  }
}

template <class T>
T get(std::span<const uint8_t> image, size_t offset) {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // The byte is widened to U before the shift; left as an int, it could not be shifted by 32 or
    // more for a 64-bit field. The outer casts narrow the int that 16-bit arithmetic yields.
    bits = static_cast<U>(bits | static_cast<U>(static_cast<U>(image[offset + i]) << (8 * i)));
  }
  return static_cast<T>(bits);
}

// Copies all N bytes, including those after the terminator, so a decoded field is written back
// unchanged.
template <size_t N>
void put_str(std::span<uint8_t> image, size_t offset, const FixedStr<N>& text) {
  std::copy(text.bytes.begin(), text.bytes.end(), image.begin() + static_cast<ptrdiff_t>(offset));
}

// The image must hold at least N bytes from `offset` on.
template <size_t N>
FixedStr<N> get_str(std::span<const uint8_t> image, size_t offset) {
  return FixedStr<N>::decode(image.subspan(offset).template first<N>());
}
}  // namespace

// Text that is too long is refused, not cut. A zero byte inside the text is not refused, but
// as_ref would then end there: "a", zero, "b" reads back as "a".
template <size_t N>
std::optional<FixedStr<N>> FixedStr<N>::from_text(std::string_view text) {
  if (text.size() > MAX_LEN) return std::nullopt;
  FixedStr field;
  std::memcpy(field.bytes.data(), text.data(), text.size());
  return field;
}

// The text ends at the first zero byte and what follows is ignored; a zero in the first byte gives
// an empty text, not an error. The view points into this field, so it must not outlive or be kept
// across a change of it.
template <size_t N>
std::expected<std::string_view, StrError> FixedStr<N>::as_ref() const {
  const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  if (end == bytes.end()) return std::unexpected(StrError::NoTerminator);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                              static_cast<size_t>(end - bytes.begin()));
  if (!ostrel_fs::util::is_valid_utf8(text)) return std::unexpected(StrError::InvalidUtf8);
  return text;
}

template <size_t N>
FixedStr<N> FixedStr<N>::decode(std::span<const uint8_t, N> image) {
  FixedStr field;
  std::copy(image.begin(), image.end(), field.bytes.begin());
  return field;
}

// The member templates are defined in this source file, so a further size used elsewhere needs its
// own line here to link.
template struct FixedStr<32>;
template struct FixedStr<256>;

// The image starts zeroed, so bytes that no field covers are written as zero.
std::array<uint8_t, SuperBlock::ENCODED_SIZE> SuperBlock::encode() const {
  std::array<uint8_t, ENCODED_SIZE> image{};
  put(image, MAGIC_AT, magic);
  put(image, BLOCKS_AT, blocks);
  put(image, UNUSED_BLOCKS_AT, unused_blocks);
  put_str(image, INFO_AT, info);
  put(image, FREEMAP_BLOCKS_AT, freemap_blocks);
  return image;
}

SuperBlock SuperBlock::decode(std::span<const uint8_t, ENCODED_SIZE> image) {
  SuperBlock sb;
  sb.magic = get<uint32_t>(image, MAGIC_AT);
  sb.blocks = get<uint32_t>(image, BLOCKS_AT);
  sb.unused_blocks = get<uint32_t>(image, UNUSED_BLOCKS_AT);
  sb.info = get_str<32>(image, INFO_AT);
  sb.freemap_blocks = get<uint32_t>(image, FREEMAP_BLOCKS_AT);
  return sb;
}

std::string SuperBlock::to_string() const {
  // The qualifier is needed because the member to_string hides the free function of the same name.
  return fmt::format(
      "SuperBlock {{ magic: {}, blocks: {}, unused_blocks: {}, info: {}, freemap_blocks: {} }}",
      magic, blocks, unused_blocks, structs::to_string(info), freemap_blocks);
}

std::array<uint8_t, DiskInode::ENCODED_SIZE> DiskInode::encode() const {
  std::array<uint8_t, ENCODED_SIZE> image{};
  put(image, SIZE_AT, size);
  put(image, FILE_TYPE_AT, static_cast<uint16_t>(file_type));
  put(image, NLINKS_AT, nlinks);
  put(image, BLOCKS_AT, blocks);
  for (size_t i = 0; i < DIRECT_COUNT; ++i) put(image, DIRECT_AT + BLOCK_ID_SIZE * i, direct[i]);
  put(image, INDIRECT_AT, indirect);
  put(image, DB_INDIRECT_AT, db_indirect);
  put(image, DEVICE_INODE_ID_AT, device_inode_id);
  put(image, ATIME_SECONDS_AT, atime_seconds);
  put(image, ATIME_NANOSECONDS_AT, atime_nanoseconds);
  put(image, MTIME_SECONDS_AT, mtime_seconds);
  put(image, MTIME_NANOSECONDS_AT, mtime_nanoseconds);
  put(image, CTIME_SECONDS_AT, ctime_seconds);
  put(image, CTIME_NANOSECONDS_AT, ctime_nanoseconds);
  return image;
}

DiskInode DiskInode::decode(std::span<const uint8_t, ENCODED_SIZE> image) {
  DiskInode inode;
  inode.size = get<uint32_t>(image, SIZE_AT);
  // The code is kept as stored and may match no named type, so a switch on it must handle that
  // case.
  inode.file_type = static_cast<DiskFileType>(get<uint16_t>(image, FILE_TYPE_AT));
  inode.nlinks = get<uint16_t>(image, NLINKS_AT);
  inode.blocks = get<uint32_t>(image, BLOCKS_AT);
  for (size_t i = 0; i < DIRECT_COUNT; ++i) {
    // Every slot is copied whatever `blocks` says; those past the count in use may hold leftover
    // numbers.
    inode.direct[i] = get<uint32_t>(image, DIRECT_AT + BLOCK_ID_SIZE * i);
  }
  inode.indirect = get<uint32_t>(image, INDIRECT_AT);
  inode.db_indirect = get<uint32_t>(image, DB_INDIRECT_AT);
  inode.device_inode_id = get<uint64_t>(image, DEVICE_INODE_ID_AT);
  inode.atime_seconds = get<int64_t>(image, ATIME_SECONDS_AT);
  inode.atime_nanoseconds = get<int32_t>(image, ATIME_NANOSECONDS_AT);
  inode.mtime_seconds = get<int64_t>(image, MTIME_SECONDS_AT);
  inode.mtime_nanoseconds = get<int32_t>(image, MTIME_NANOSECONDS_AT);
  inode.ctime_seconds = get<int64_t>(image, CTIME_SECONDS_AT);
  inode.ctime_nanoseconds = get<int32_t>(image, CTIME_NANOSECONDS_AT);
  return inode;
}

std::array<uint8_t, DiskDirEntry::ENCODED_SIZE> DiskDirEntry::encode() const {
  std::array<uint8_t, ENCODED_SIZE> image{};
  put(image, ID_AT, id);
  put_str(image, NAME_AT, name);
  return image;
}

// Needs the whole 260-byte entry in one piece, although entries can straddle blocks: entry 15
// starts at byte 3900 and has its last 64 bytes in the next 4096-byte block.
DiskDirEntry DiskDirEntry::decode(std::span<const uint8_t, ENCODED_SIZE> image) {
  DiskDirEntry entry;
  entry.id = get<uint32_t>(image, ID_AT);
  entry.name = get_str<256>(image, NAME_AT);
  return entry;
}

// Gives the same byte order as the block numbers inside an inode record: 258 becomes 02 01 00 00.
std::array<uint8_t, BLOCK_ID_SIZE> encode_block_id(uint32_t id) {
  std::array<uint8_t, BLOCK_ID_SIZE> image{};
  put(image, 0, id);
  return image;
}

uint32_t decode_block_id(std::span<const uint8_t, BLOCK_ID_SIZE> image) {
  return get<uint32_t>(image, 0);
}

// Meant for display: both decoding errors become the same placeholder, and the result owns its
// text, unlike the view from as_ref.
std::string to_string(const Str32& text) {
  const auto decoded = text.as_ref();
  return decoded ? std::string(*decoded) : std::string("<not a valid string>");
}

}  // namespace ostrel_fs_sfs::structs
