/*
 * Converts the SFS disk records to and from fixed-size byte images. Each field is moved byte by
 * byte at an explicit offset, so host byte order and struct padding have no effect on the format.
 * The record encoders start from a zeroed image and fill it through put and put_str; the decoders
 * mirror them with get and get_str. Decoding accepts any bytes and judges none of them: text is
 * checked when as_ref is called, and other fields are left to the caller. An encoder and its
 * decoder must change together.
 */
#include "ostrel-fs-sfs/src/structs.hpp"

#include <algorithm>
#include <cstring>

#include "ostrel-fs/src/util/utf8.hpp"

namespace ostrel_fs_sfs::structs {

namespace {
// Little-endian field access on a byte image.
template <class T>
void put(std::span<uint8_t> image, size_t offset, T value) {
  using U = std::make_unsigned_t<T>;
  // The unsigned form keeps the two's complement bits of negative times: an int32_t of -1 is
  // stored as FF FF FF FF.
  auto bits = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) {
    image[offset + i] = static_cast<uint8_t>(bits >> (8 * i));
  }
}

template <class T>
T get(std::span<const uint8_t> image, size_t offset) {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // The byte is widened to U before the shift, because shifting a promoted int by 32 or more is
    // undefined for 64-bit fields. Bytes 34 12 give 0x34 | 0x1200 = 0x1234.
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

template <size_t N>
FixedStr<N> get_str(std::span<const uint8_t> image, size_t offset) {
  return FixedStr<N>::decode(image.subspan(offset).template first<N>());
}

// DiskInode field offsets.
constexpr size_t INODE_SIZE = 0, INODE_TYPE = 4, INODE_NLINKS = 6, INODE_BLOCKS = 8,
                 INODE_DIRECT = 12, INODE_INDIRECT = 60, INODE_DB_INDIRECT = 64,
                 INODE_DEVICE = 72, INODE_ATIME = 80, INODE_MTIME = 96, INODE_CTIME = 112;
}  // namespace

template <size_t N>
std::optional<FixedStr<N>> FixedStr<N>::from_text(std::string_view text) {
  // Text that is too long is refused rather than cut, so a caller never stores a shortened name
  // unawares.
  if (text.size() > MAX_LEN) return std::nullopt;
  FixedStr field;
  std::memcpy(field.bytes.data(), text.data(), text.size());
  return field;
}

// The view points into this field's own bytes, so it must not outlive the field or a change to it.
// A field that starts with a zero byte yields empty text, not an error.
template <size_t N>
std::expected<std::string_view, StrError> FixedStr<N>::as_ref() const {
  const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  // Without this test a field filled to its last byte would pass as text of N bytes.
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

// The members are defined in this source file, so other sources can link only against the sizes
// instantiated here; a new size needs its own line.
template struct FixedStr<32>;
template struct FixedStr<256>;

// Three 4-byte fields end at 12, the 32-byte info runs to 44, and the last field ends at 48, the
// length the undo file's identity covers.
std::array<uint8_t, SuperBlock::ENCODED_SIZE> SuperBlock::encode() const {
  std::array<uint8_t, ENCODED_SIZE> image{};
  put(image, 0, magic);
  put(image, 4, blocks);
  put(image, 8, unused_blocks);
  put_str(image, 12, info);
  put(image, 44, freemap_blocks);
  return image;
}

// The magic number is copied, not compared, so the caller has to test it before relying on the
// other fields.
SuperBlock SuperBlock::decode(std::span<const uint8_t, ENCODED_SIZE> image) {
  SuperBlock sb;
  sb.magic = get<uint32_t>(image, 0);
  sb.blocks = get<uint32_t>(image, 4);
  sb.unused_blocks = get<uint32_t>(image, 8);
  sb.info = get_str<32>(image, 12);
  sb.freemap_blocks = get<uint32_t>(image, 44);
  return sb;
}

// Doubled braces print as single ones. The info text goes through to_string, so a broken label
// cannot make this fail.
std::string SuperBlock::to_string() const {
  return fmt::format(
      "SuperBlock {{ magic: {}, blocks: {}, unused_blocks: {}, info: {}, freemap_blocks: {} }}",
      magic, blocks, unused_blocks, structs::to_string(info), freemap_blocks);
}

std::array<uint8_t, DiskInode::ENCODED_SIZE> DiskInode::encode() const {
  // No field covers bytes 68 to 71, 92 to 95 or 108 to 111; the zero fill gives them a fixed
  // value.
  std::array<uint8_t, ENCODED_SIZE> image{};
  put(image, INODE_SIZE, size);
  put(image, INODE_TYPE, static_cast<uint16_t>(file_type));
  put(image, INODE_NLINKS, nlinks);
  put(image, INODE_BLOCKS, blocks);
  // Offsets 12 to 59 leave room for twelve 4-byte pointers before the indirect pointer at 60.
  for (size_t i = 0; i < DIRECT_COUNT; ++i) put(image, INODE_DIRECT + 4 * i, direct[i]);
  put(image, INODE_INDIRECT, indirect);
  put(image, INODE_DB_INDIRECT, db_indirect);
  put(image, INODE_DEVICE, device_inode_id);
  put(image, INODE_ATIME, atime_seconds);
  put(image, INODE_ATIME + 8, atime_nanoseconds);
  put(image, INODE_MTIME, mtime_seconds);
  put(image, INODE_MTIME + 8, mtime_nanoseconds);
  put(image, INODE_CTIME, ctime_seconds);
  put(image, INODE_CTIME + 8, ctime_nanoseconds);
  return image;
}

DiskInode DiskInode::decode(std::span<const uint8_t, ENCODED_SIZE> image) {
  DiskInode inode;
  inode.size = get<uint32_t>(image, INODE_SIZE);
  // The type number is not checked here; sound_orphan, for one, passes it to format::is_known_type
  // before using the record.
  inode.file_type = static_cast<DiskFileType>(get<uint16_t>(image, INODE_TYPE));
  inode.nlinks = get<uint16_t>(image, INODE_NLINKS);
  inode.blocks = get<uint32_t>(image, INODE_BLOCKS);
  for (size_t i = 0; i < DIRECT_COUNT; ++i) inode.direct[i] = get<uint32_t>(image, INODE_DIRECT + 4 * i);
  inode.indirect = get<uint32_t>(image, INODE_INDIRECT);
  inode.db_indirect = get<uint32_t>(image, INODE_DB_INDIRECT);
  inode.device_inode_id = get<uint64_t>(image, INODE_DEVICE);
  inode.atime_seconds = get<int64_t>(image, INODE_ATIME);
  inode.atime_nanoseconds = get<int32_t>(image, INODE_ATIME + 8);
  inode.mtime_seconds = get<int64_t>(image, INODE_MTIME);
  inode.mtime_nanoseconds = get<int32_t>(image, INODE_MTIME + 8);
  inode.ctime_seconds = get<int64_t>(image, INODE_CTIME);
  inode.ctime_nanoseconds = get<int32_t>(image, INODE_CTIME + 8);
  return inode;
}

// The id takes 4 bytes and the name 256, so an entry fills 260 bytes.
std::array<uint8_t, DiskDirEntry::ENCODED_SIZE> DiskDirEntry::encode() const {
  std::array<uint8_t, ENCODED_SIZE> image{};
  put(image, 0, id);
  put_str(image, 4, name);
  return image;
}

// The name may lack a terminator or hold invalid UTF-8, so users must test the result of as_ref,
// as append_entry does when it compares names.
DiskDirEntry DiskDirEntry::decode(std::span<const uint8_t, ENCODED_SIZE> image) {
  DiskDirEntry entry;
  entry.id = get<uint32_t>(image, 0);
  entry.name = get_str<256>(image, 4);
  return entry;
}

std::array<uint8_t, BLOCK_ID_SIZE> encode_block_id(uint32_t id) {
  std::array<uint8_t, BLOCK_ID_SIZE> image{};
  put(image, 0, id);
  return image;
}

uint32_t decode_block_id(std::span<const uint8_t, BLOCK_ID_SIZE> image) {
  return get<uint32_t>(image, 0);
}

// Bad text becomes a placeholder, which lets a damaged super block still be printed.
std::string to_string(const Str32& text) {
  const auto decoded = text.as_ref();
  return decoded ? std::string(*decoded) : std::string("<not a valid string>");
}

}  // namespace ostrel_fs_sfs::structs
