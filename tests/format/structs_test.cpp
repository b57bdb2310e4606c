// The SFS on-disk records: exact byte images, round trips, fixed-size strings
// and the format constants.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs/src/dev.hpp"
#include "support/mem_device.hpp"

namespace {

using namespace ostrel_fs_sfs::structs;

// Bytes placed at an offset of an otherwise zero image.
struct Placed {
  // Counted from the start of the image. Ranges may come in any order, and where two overlap the
  // later one in the list wins.
  size_t offset;
  std::vector<uint8_t> bytes;
};

// Builds the expected image by hand, independently of the encoders. Bytes that no field covers
// stay zero, so a comparison also proves that gaps and padding are zero.
template <size_t N>
std::array<uint8_t, N> image_of(const std::vector<Placed>& fields) {
  std::array<uint8_t, N> image{};
  for (const auto& field : fields) {
    // at() throws when a field runs past N, so a mistyped offset fails the test instead of writing
    // outside the array.
    for (size_t i = 0; i < field.bytes.size(); ++i) image.at(field.offset + i) = field.bytes[i];
  }
  return image;
}

// Adds no terminator: the zero that ends the text in an image comes from the zero fill of
// image_of.
std::vector<uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Compares byte by byte so that a failure names each differing offset. Both sizes are N, so a
// length mismatch does not compile.
template <size_t N>
void expect_same_image(const std::array<uint8_t, N>& got, const std::array<uint8_t, N>& want) {
  for (size_t i = 0; i < N; ++i) {
    EXPECT_EQ(got[i], want[i]) << "byte " << i;
  }
}

// Keeps the length in the span's type, deduced from the array. The span only borrows, so the array
// must outlive it.
template <size_t N>
std::span<const uint8_t, N> view(const std::array<uint8_t, N>& image) {
  return std::span<const uint8_t, N>(image);
}

// The numbers agree with each other: 131072 blocks of 4096 bytes are 512 MiB, and at 32768 bits
// per map block they need 131072 / 32768 = 4 free-map blocks.
SuperBlock formatted_512mib() {
  SuperBlock sb;
  sb.magic = SFS_MAGIC;
  sb.blocks = 131072;
  sb.unused_blocks = 131065;
  // Dereferenced unchecked because the 18 characters fit the 31 that a Str32 can hold.
  sb.info = *Str32::from_text("simple file system");
  sb.freemap_blocks = 4;
  return sb;
}

// ---------------------------------------------------------------- SuperBlock

TEST(SuperBlockTest, EncodesToTheExact48ByteImage) {
  // Words are stored low byte first: 131065 is 0x0001FFF9, hence F9 FF 01 00. The text field spans
  // bytes 12 to 43, which puts the last word at 44.
  const auto want = image_of<48>({
      {0, {0x2B, 0xBE, 0x8D, 0x2F}},
      {4, {0x00, 0x00, 0x02, 0x00}},
      {8, {0xF9, 0xFF, 0x01, 0x00}},
      {12, text_bytes("simple file system")},
      {44, {0x04, 0x00, 0x00, 0x00}},
  });
  const auto got = formatted_512mib().encode();
  static_assert(std::tuple_size_v<decltype(got)> == 48);
  expect_same_image(got, want);
  // Decodes the handwritten image rather than the encoder's output, so matching mistakes in encode
  // and decode cannot cancel out.
  EXPECT_EQ(SuperBlock::decode(view(want)), formatted_512mib());
}

TEST(SuperBlockTest, FieldsAreIndependentLittleEndianWords) {
  SuperBlock sb;
  // Every byte of the first three words is different, so a swapped byte or a swapped field shows
  // up at its offset.
  sb.magic = 0x04030201;
  sb.blocks = 0x14131211;
  sb.unused_blocks = 0x24232221;
  sb.info.bytes.fill(0);
  sb.info.bytes[31] = 0xAA;  // the last byte of the field is its own
  // All ones directly after the text field: together with the 0xAA at byte 43 (12 + 31) it shows
  // that neither field spills into the other.
  sb.freemap_blocks = 0xFFFFFFFF;
  const auto want = image_of<48>({
      {0, {0x01, 0x02, 0x03, 0x04}},
      {4, {0x11, 0x12, 0x13, 0x14}},
      {8, {0x21, 0x22, 0x23, 0x24}},
      {43, {0xAA}},
      {44, {0xFF, 0xFF, 0xFF, 0xFF}},
  });
  expect_same_image(sb.encode(), want);
  EXPECT_EQ(SuperBlock::decode(view(want)), sb);
}

TEST(SuperBlockTest, TextForm) {
  const auto sb = formatted_512mib();
  const std::string want =
      "SuperBlock { magic: 797818411, blocks: 131072, unused_blocks: 131065, info: simple file "
      "system, freemap_blocks: 4 }";
  EXPECT_EQ(sb.to_string(), want);
  // The fmt formatter must give the same text as to_string.
  EXPECT_EQ(fmt::format("{}", sb), want);
}

TEST(SuperBlockTest, DecodesAsStoredWithoutChecks) {
  std::array<uint8_t, 48> image{};
  image.fill(0xFF);  // no zero byte in info, wrong magic: taken as stored
  const auto sb = SuperBlock::decode(view(image));
  EXPECT_EQ(sb.magic, 0xFFFFFFFFU);
  EXPECT_EQ(sb.blocks, 0xFFFFFFFFU);
  EXPECT_FALSE(sb.info.as_ref().has_value());
  // The raw text bytes survive a round trip even though as_ref can make no text of them.
  expect_same_image(sb.encode(), image);
}

// ---------------------------------------------------------------- DiskInode

DiskInode every_field_distinct() {
  DiskInode inode;
  inode.size = 0x11223344;
  inode.file_type = DiskFileType::Dir;
  inode.nlinks = 0x5566;
  inode.blocks = 0x778899AA;
  // Each slot carries its index twice: slot 3 holds 0xC0030003, stored as 03 00 03 C0, so a
  // misplaced slot identifies itself.
  for (uint32_t i = 0; i < 12; ++i) inode.direct[i] = 0xC0000000U + (i << 16) + i;
  inode.indirect = 0xA1A2A3A4;
  inode.db_indirect = 0xB1B2B3B4;
  inode.device_inode_id = 0x0102030405060708;
  // Negative and extreme times check that the sign survives: -2 is stored as FE followed by seven
  // FF, and INT64_MIN as seven zeros and 80.
  inode.atime_seconds = -2;
  inode.atime_nanoseconds = 0x0A0B0C0D;
  inode.mtime_seconds = 0x1122334455667788;
  inode.mtime_nanoseconds = 999999999;
  inode.ctime_seconds = INT64_MIN;
  inode.ctime_nanoseconds = -1;
  return inode;
}

std::array<uint8_t, 128> every_field_distinct_image() {
  std::vector<Placed> fields = {
      {0, {0x44, 0x33, 0x22, 0x11}},
      {4, {0x02, 0x00}},
      {6, {0x66, 0x55}},
      {8, {0xAA, 0x99, 0x88, 0x77}},
      {60, {0xA4, 0xA3, 0xA2, 0xA1}},
      {64, {0xB4, 0xB3, 0xB2, 0xB1}},
      {72, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {80, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {88, {0x0D, 0x0C, 0x0B, 0x0A}},
      {96, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {104, {0xFF, 0xC9, 0x9A, 0x3B}},
      {112, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
      {120, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (uint8_t i = 0; i < 12; ++i) {
    // The twelve slots fill bytes 12 to 59, right up to the indirect number at 60. The size_t{12}
    // keeps the sum a size_t, as a narrowing conversion is not allowed inside the braces.
    fields.push_back({size_t{12} + 4 * i, {i, 0x00, i, 0xC0}});
  }
  return image_of<128>(fields);
}

TEST(DiskInodeTest, EncodesEveryFieldAtItsOffsetAndReservedBytesAsZero) {
  const auto got = every_field_distinct().encode();
  static_assert(std::tuple_size_v<decltype(got)> == 128);
  expect_same_image(got, every_field_distinct_image());
  // Four-byte gaps: the first precedes the 8-byte field at 72, the others follow the 4-byte
  // nanoseconds at 88, 104 and 120. The image comparison covers them already; this loop names them
  // when they fail.
  for (size_t reserved : {68, 92, 108, 124}) {
    for (size_t i = reserved; i < reserved + 4; ++i) EXPECT_EQ(got[i], 0) << "reserved byte " << i;
  }
}

TEST(DiskInodeTest, DecodeRoundTripsAndIgnoresReservedBytes) {
  auto image = every_field_distinct_image();
  EXPECT_EQ(DiskInode::decode(view(image)), every_field_distinct());
  for (size_t reserved : {68, 92, 108, 124}) {
    // Nonzero filler in the gaps must not reach any field, so the record still compares equal.
    for (size_t i = reserved; i < reserved + 4; ++i) image[i] = 0xEE;
  }
  EXPECT_EQ(DiskInode::decode(view(image)), every_field_distinct());
}

TEST(DiskInodeTest, NewRecordIsANonDeviceWithZeroTimes) {
  const auto got = DiskInode{}.encode();
  // The one nonzero byte is the 100 at offset 72, the value of NO_DEVICE in the device inode
  // field. A zero there would not mean "no device".
  expect_same_image(got, image_of<128>({{72, {100}}}));
}

TEST(DiskInodeTest, FileTypeCodesAndUnknownCodesAreKept) {
  const std::vector<std::pair<DiskFileType, uint16_t>> codes = {
      {DiskFileType::Invalid, 0}, {DiskFileType::File, 1},       {DiskFileType::Dir, 2},
      {DiskFileType::SymLink, 3}, {DiskFileType::CharDevice, 4}, {DiskFileType::BlockDevice, 5},
  };
  for (const auto& [type, code] : codes) {
    DiskInode inode;
    inode.file_type = type;
    const auto image = inode.encode();
    // The code takes two bytes, low byte first. All the known codes fit the first, so the second
    // must be zero.
    EXPECT_EQ(image[4], code);
    EXPECT_EQ(image[5], 0);
  }
  auto image = DiskInode{}.encode();
  // Both bytes are set, giving 0x0109, so a decoder that reads only the low byte or maps unknown
  // codes to Invalid fails here.
  image[4] = 0x09;
  image[5] = 0x01;
  const auto odd = DiskInode::decode(view(image));
  EXPECT_EQ(static_cast<uint16_t>(odd.file_type), 0x0109);
  expect_same_image(odd.encode(), image);
}

// ---------------------------------------------------------------- DiskDirEntry

TEST(DiskDirEntryTest, NameAIsStoredAs0x61AndZeros) {
  DiskDirEntry entry;
  entry.id = 7;
  entry.name = *Str256::from_text("a");
  const auto got = entry.encode();
  static_assert(std::tuple_size_v<decltype(got)> == 260);
  // The 4-byte id is followed by the 256-byte name field, 260 bytes in all. The 255 bytes after
  // the 0x61 must be zero.
  expect_same_image(got, image_of<260>({{0, {7, 0, 0, 0}}, {4, {0x61}}}));
  EXPECT_EQ(DiskDirEntry::decode(view(got)), entry);
}

TEST(DiskDirEntryTest, LongestNameFillsTheFieldUpToItsLastByte) {
  const std::string name(255, 'n');
  DiskDirEntry entry;
  entry.id = 0xDEADBEEF;
  entry.name = *Str256::from_text(name);
  const auto got = entry.encode();
  expect_same_image(got, image_of<260>({{0, {0xEF, 0xBE, 0xAD, 0xDE}}, {4, text_bytes(name)}}));
  // The name occupies bytes 4 to 258, which leaves exactly one byte for the terminator.
  EXPECT_EQ(got[259], 0);
  const auto back = DiskDirEntry::decode(view(got));
  EXPECT_EQ(back.id, 0xDEADBEEFU);
  EXPECT_EQ(back.name.as_ref(), name);
}

// ---------------------------------------------------------------- block ids

TEST(BlockIdTest, FourLittleEndianBytes) {
  // 0x12345678 has four different bytes and so pins their order; 0 and 0xFFFFFFFF are the ends of
  // the range.
  const std::vector<std::pair<uint32_t, std::array<uint8_t, 4>>> cases = {
      {0, {0, 0, 0, 0}},
      {6, {6, 0, 0, 0}},
      {0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& [id, bytes] : cases) {
    EXPECT_EQ(encode_block_id(id), bytes) << id;
    EXPECT_EQ(decode_block_id(view(bytes)), id);
  }
}

// ---------------------------------------------------------------- strings

TEST(FixedStrTest, TextIsStoredFromByteZeroAndZeroFilled) {
  const auto field = Str32::from_text("simple file system");
  ASSERT_TRUE(field.has_value());
  expect_same_image(field->bytes, image_of<32>({{0, text_bytes("simple file system")}}));
  EXPECT_EQ(field->as_ref(), "simple file system");

  // Empty text is a valid value, an all-zero field, and not the same as a failed conversion.
  const auto empty = Str256::from_text("");
  ASSERT_TRUE(empty.has_value());
  expect_same_image(empty->bytes, std::array<uint8_t, 256>{});
  EXPECT_EQ(empty->as_ref(), "");

  // Lengths count bytes, not characters: each accented letter here takes two.
  const auto utf8 = Str256::from_text("r\xC3\xA9sum\xC3\xA9.txt");
  ASSERT_TRUE(utf8.has_value());
  EXPECT_EQ(utf8->as_ref(), "r\xC3\xA9sum\xC3\xA9.txt");
}

TEST(FixedStrTest, LongestTextIsOneByteShortOfTheField) {
  const std::string longest256(255, 'x');
  const auto name = Str256::from_text(longest256);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->bytes[254], 'x');
  EXPECT_EQ(name->bytes[255], 0);
  EXPECT_EQ(name->as_ref(), longest256);
  // Text that leaves no room for the terminator is refused, not cut short: 256 bytes would fill
  // the field completely.
  EXPECT_FALSE(Str256::from_text(std::string(256, 'x')).has_value());
  EXPECT_FALSE(Str256::from_text(std::string(1000, 'x')).has_value());

  const std::string longest32(31, 'i');
  const auto info = Str32::from_text(longest32);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->as_ref(), longest32);
  EXPECT_FALSE(Str32::from_text(std::string(32, 'i')).has_value());
  EXPECT_EQ(Str32::MAX_LEN, 31U);
  EXPECT_EQ(Str256::MAX_LEN, 255U);
}

TEST(FixedStrTest, DecodingNeedsATerminatorAndValidUtf8) {
  std::array<uint8_t, 32> image{};
  image.fill('z');  // 32 bytes, no zero
  // The letters are valid UTF-8, so the missing terminator is the only possible reason for the
  // error.
  EXPECT_EQ(Str32::decode(view(image)).as_ref(), std::unexpected(StrError::NoTerminator));
  image[31] = 0;  // 31 bytes of text
  EXPECT_EQ(Str32::decode(view(image)).as_ref(), std::string(31, 'z'));

  // Byte 2 stays zero from the initialiser and ends the text, so the result is "ab" although more
  // letters follow.
  std::array<uint8_t, 32> stale{};
  const std::string before = "ab";
  stale[0] = 'a';
  stale[1] = 'b';
  stale[3] = 'c';  // bytes after the first zero are not text
  stale[4] = 'd';
  EXPECT_EQ(Str32::decode(view(stale)).as_ref(), before);

  std::array<uint8_t, 256> bad{};
  bad[0] = 'o';
  // 0xC3 opens a two-byte sequence, but the next byte is the terminating zero. 0xFF, tried next,
  // cannot occur in UTF-8 at all, while C3 A9 is a complete character.
  bad[1] = 0xC3;  // truncated sequence before the terminator
  EXPECT_EQ(Str256::decode(view(bad)).as_ref(), std::unexpected(StrError::InvalidUtf8));
  bad[1] = 0xFF;
  EXPECT_EQ(Str256::decode(view(bad)).as_ref(), std::unexpected(StrError::InvalidUtf8));
  bad[1] = 0xC3;
  bad[2] = 0xA9;
  EXPECT_EQ(Str256::decode(view(bad)).as_ref(), "o\xC3\xA9");

  std::array<uint8_t, 256> full{};
  full.fill('y');
  EXPECT_EQ(Str256::decode(view(full)).as_ref(), std::unexpected(StrError::NoTerminator));
}

TEST(FixedStrTest, Str32TextFormIsTheTextWithoutQuotes) {
  EXPECT_EQ(fmt::format("{}", *Str32::from_text("simple file system")), "simple file system");
  // The angle brackets make an empty result visible, so stray padding or zero bytes would show.
  EXPECT_EQ(fmt::format("<{}>", *Str32::from_text("")), "<>");
  std::array<uint8_t, 32> full{};
  full.fill('z');
  // Only rules out printing the raw bytes; what is printed instead is left open.
  EXPECT_NE(fmt::format("{}", Str32::decode(view(full))), std::string(32, 'z'))
      << "a field with no terminator has no text";
}

// ---------------------------------------------------------------- constants

TEST(FormatConstantsTest, Values) {
  struct Constant {
    const char* name;
    uint64_t value;
    uint64_t want;
  };
  // Some rows tie constants to each other: 4096 * 8 = 32768 bits, 4096 / 4 = 1024 entries, 12 +
  // 1024 = 1036 for INDIRECT_END, and 1036 + 1024 * 1024 = 1049612 for DB_INDIRECT_END.
  const Constant constants[] = {
      {"BLOCK_SIZE", BLOCK_SIZE, 4096U},
      {"BLOCK_SIZE", BLOCK_SIZE, ostrel_fs::dev::BLOCK_SIZE},
      {"uint64_t{1} << LOG2_BLOCK_SIZE", uint64_t{1} << LOG2_BLOCK_SIZE, BLOCK_SIZE},
      {"SFS_MAGIC", SFS_MAGIC, 797818411U},
      {"SFS_MAGIC", SFS_MAGIC, 0x2F8DBE2BU},
      {"ROOT_INODE_ID", ROOT_INODE_ID, 1U},
      {"FREE_MAP_START", FREE_MAP_START, 2U},
      {"BITS_PER_BLOCK", BITS_PER_BLOCK, 32768U},
      {"DIRECT_COUNT", DIRECT_COUNT, 12U},
      {"ENTRIES_PER_BLOCK", ENTRIES_PER_BLOCK, 1024U},
      {"DIR_ENTRY_SIZE", DIR_ENTRY_SIZE, 260U},
      {"MIN_BLOCKS", MIN_BLOCKS, 16U},
      {"NO_DEVICE", NO_DEVICE, 100U},
      {"INDIRECT_END", INDIRECT_END, 1036U},
      {"DB_INDIRECT_END", DB_INDIRECT_END, 1049612U},
      {"MAX_FILE_SIZE", MAX_FILE_SIZE, 4294967295U},
      {"SuperBlock::ENCODED_SIZE", SuperBlock::ENCODED_SIZE, 48U},
      {"DiskInode::ENCODED_SIZE", DiskInode::ENCODED_SIZE, 128U},
      {"DiskDirEntry::ENCODED_SIZE", DiskDirEntry::ENCODED_SIZE, DIR_ENTRY_SIZE},
      {"BLOCK_ID_SIZE * ENTRIES_PER_BLOCK", BLOCK_ID_SIZE * ENTRIES_PER_BLOCK, BLOCK_SIZE},
  };
  for (const Constant& c : constants) EXPECT_EQ(c.value, c.want) << c.name;
}

// ------------------------------------------------ records through a device

TEST(RecordTransferTest, RecordsLoadFromTheirBlocks) {
  // Filled with 0xEE, not zeros, so that a write running past its record would be noticed.
  tamblet_test::MemDevice device(std::vector<uint8_t>(3 * 4096, 0xEE));
  const auto sb = formatted_512mib();
  const auto inode = every_field_distinct();
  ostrel_fs::dev::write_block_bytes(device, 0, 0, sb.encode());
  ostrel_fs::dev::write_block_bytes(device, 1, 0, inode.encode());
  EXPECT_EQ(device.bytes(48, 1), std::vector<uint8_t>{0xEE}) << "only 48 bytes are written";
  EXPECT_EQ(device.bytes(4096 + 128, 1), std::vector<uint8_t>{0xEE}) << "only 128 bytes";

  EXPECT_EQ(ostrel_fs::dev::load_block_record<SuperBlock>(device, 0), sb);
  EXPECT_EQ(ostrel_fs::dev::load_block_record<DiskInode>(device, 1), inode);
  // Calls 0 and 1 are the two writes, 2 and 3 the two loads. The lengths show that a load reads
  // just the record, not the whole 4096-byte block.
  const auto calls = device.calls();
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[2].length, 48U);
  EXPECT_EQ(calls[3].offset, 4096U);
  EXPECT_EQ(calls[3].length, 128U);
}

}  // namespace
