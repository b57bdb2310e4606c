/*
 * Reads an SFS image through a device and reports what it cannot use as an ImageFault. Opening
 * decodes the super block, whose block counts bound the later checks. From there an inode number
 * leads to a checked record, the record to a map of its content blocks, and the map to content
 * bytes, from which directory listings and symbolic link targets are built; path resolution
 * repeats this for each component. A listing keeps a damaged entry with its fault attached, while
 * a bad record or block map ends the call. The methods work from the device and the decoded super
 * block, so each call reads the image again.
 */
#include "ostrel-fs-sfs/src/image_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_set>
#include <utility>

#include "ostrel-fs-sfs/src/format/block_map_walk.hpp"
#include "ostrel-fs-sfs/src/format/geometry.hpp"
#include "ostrel-fs-sfs/src/format/rules.hpp"

namespace ostrel_fs_sfs {

namespace {

using structs::BLOCK_SIZE;
using structs::DIR_ENTRY_SIZE;
using structs::DIRECT_COUNT;
using structs::DiskDirEntry;
using structs::DiskFileType;
using structs::DiskInode;
using structs::ENTRIES_PER_BLOCK;
using structs::INDIRECT_END;
using structs::SuperBlock;

// Entries decoded per device read while listing a directory (about 16 KiB).
constexpr uint64_t ENTRIES_PER_READ = 63;

// The end of the image is kept apart from a device failure so that read_bytes can report
// BlockBeyondDevice for the one and BlockUnreadable for the other.
enum class ReadOutcome { Complete, DeviceFailed, EndOfImage };

// Reads buf.size() bytes at `offset`, repeating after short counts until the
// device reports its end with a count of 0.
ReadOutcome read_exact(ostrel_fs::dev::Device& device, uint64_t offset, std::span<uint8_t> buf) {
  uint64_t done = 0;
  while (done < buf.size()) {
    const auto n = device.read_at(offset + done, buf.subspan(done));
    if (!n) return ReadOutcome::DeviceFailed;
    if (*n == 0) return ReadOutcome::EndOfImage;
    // A count larger than the space left is cut to it, so `done` cannot pass the end of `buf` and
    // the subspan above stays in range.
    done += std::min<uint64_t>(*n, buf.size() - done);
  }
  return ReadOutcome::Complete;
}

std::string inode_prefix(std::optional<uint64_t> inode) {
  return inode ? fmt::format("inode {}: ", *inode) : std::string();
}

using format::FaultCode;

ImageFault inode_fault(FaultCode code, uint64_t inode, std::string_view message) {
  return ImageFault{fmt::format("inode {}: {}", inode, message), inode, std::nullopt, code, {}};
}

ImageFault block_fault(FaultCode code, uint64_t inode, uint64_t block, std::string_view message) {
  return ImageFault{fmt::format("inode {}: {}", inode, message), inode, block, code, {}};
}

// A fault of an entry of directory `dir` (the message is the bare reason;
// callers say which directory and entry).
ImageFault entry_fault(FaultCode code, uint64_t dir, std::string message) {
  return ImageFault{std::move(message), dir, std::nullopt, code, {}};
}

// Both misplaced dot entries share the code DotEntry; only the words of name_fault tell them
// apart. HoldsSlash leaves the switch for the return below, so a problem without a case of its own
// would also be reported as a slash.
FaultCode name_code(format::NameProblem problem) {
  switch (problem) {
    case format::NameProblem::NoTerminator: return FaultCode::NameNoTerminator;
    case format::NameProblem::InvalidUtf8: return FaultCode::NameNotUtf8;
    case format::NameProblem::NotDot:
    case format::NameProblem::NotDotDot: return FaultCode::DotEntry;
    case format::NameProblem::DotOutOfPlace: return FaultCode::DotName;
    case format::NameProblem::Empty: return FaultCode::NameEmpty;
    case format::NameProblem::HoldsSlash: break;
  }
  return FaultCode::NameHoldsSlash;
}

// The reader's words for a name that breaks the entry-name rules.
std::string_view name_fault(format::NameProblem problem) {
  switch (problem) {
    case format::NameProblem::NoTerminator: return "name has no terminating zero byte";
    case format::NameProblem::InvalidUtf8: return "name is not valid UTF-8";
    case format::NameProblem::NotDot: return "entry 0 is not \".\"";
    case format::NameProblem::NotDotDot: return "entry 1 is not \"..\"";
    case format::NameProblem::DotOutOfPlace: return "\".\" or \"..\" after entry 1";
    case format::NameProblem::Empty: return "empty name";
    case format::NameProblem::HoldsSlash: break;
  }
  return "name holds '/'";
}

// The index, number and raw name are filled in even when the name is bad, so a listing can show
// the entry beside its fault. Such a name may be invalid UTF-8, and it has all 256 bytes when no
// zero byte ends it.
DirEntry decode_entry(uint64_t dir, uint64_t index,
                      std::span<const uint8_t, DIR_ENTRY_SIZE> image) {
  const DiskDirEntry disk = DiskDirEntry::decode(image);
  DirEntry entry;
  entry.index = index;
  entry.id = disk.id;
  entry.name = format::raw_name(disk.name);
  if (const auto problem = format::entry_name_problem(index, disk.name)) {
    entry.fault = entry_fault(name_code(*problem), dir, std::string(name_fault(*problem)));
  }
  return entry;
}

}  // namespace

std::string_view type_name(DiskFileType type) noexcept {
  switch (type) {
    case DiskFileType::File: return "file";
    case DiskFileType::Dir: return "dir";
    case DiskFileType::SymLink: return "symlink";
    case DiskFileType::CharDevice: return "chardev";
    case DiskFileType::BlockDevice: return "blockdev";
    case DiskFileType::Invalid: break;
  }
  return "invalid";
}

// The device must not be null, as it is read at once. Only the length and the magic decide here;
// the block counts are taken as stored, and free_map_bytes compares them before it reads the map.
std::expected<ImageReader, Unusable> ImageReader::open(
    std::shared_ptr<ostrel_fs::dev::Device> device) {
  uint8_t bytes[SuperBlock::ENCODED_SIZE];
  uint64_t got = 0;
  // The loop works like read_exact but keeps the count, so that a short image can say how many of
  // the 48 bytes it holds.
  while (got < sizeof bytes) {
    const auto n = device->read_at(got, std::span<uint8_t>(bytes).subspan(got));
    if (!n) return std::unexpected(Unusable{UnusableReason::CannotRead, "cannot read the super block"});
    if (*n == 0) break;
    got += std::min<uint64_t>(*n, sizeof bytes - got);
  }
  if (got < sizeof bytes) {
    return std::unexpected(Unusable{
        UnusableReason::TooShort,
        fmt::format("shorter than its super block ({} of {} bytes)", got, sizeof bytes)});
  }
  const SuperBlock sb = SuperBlock::decode(std::span<const uint8_t, SuperBlock::ENCODED_SIZE>(bytes));
  if (sb.magic != structs::SFS_MAGIC) {
    return std::unexpected(Unusable{UnusableReason::NotSfs,
                                    fmt::format("not an SFS image (magic 0x{:08X})", sb.magic)});
  }
  return ImageReader(std::move(device), sb);
}

uint64_t ImageReader::first_data_block() const noexcept {
  return structs::FREE_MAP_START + uint64_t{super_block_.freemap_blocks};
}

bool ImageReader::is_data_block(uint64_t block) const noexcept {
  return format::is_data_block(format::Geometry::of(super_block_), block);
}

// One free-map block describes 32768 blocks, so with a map too small for the volume this is less
// than super_block_.blocks, and the blocks past it are no data blocks.
uint64_t ImageReader::described_blocks() const noexcept {
  return format::Geometry::of(super_block_).end_block();
}

// Meant for a block that is_data_block has refused. The upper limits are tested first, so what
// reaches the last line is a system block, block 0 included.
std::string_view ImageReader::not_data_text(uint64_t block) const noexcept {
  if (block >= super_block_.blocks) return "outside the volume";
  if (block >= described_blocks()) return "beyond what the free map describes";
  return "a system block";
}

// `offset` counts from the start of `block`, and `buf` may run on into the blocks after it, as it
// can for read_blocks; a fault still names the first block. `inode` serves only the fault and its
// message prefix.
ImageResult<void> ImageReader::read_bytes(uint64_t block, uint64_t offset, std::span<uint8_t> buf,
                                          std::optional<uint64_t> inode) const {
  switch (read_exact(*device_, block * BLOCK_SIZE + offset, buf)) {
    case ReadOutcome::Complete: return {};
    case ReadOutcome::DeviceFailed:
      return std::unexpected(ImageFault{
          fmt::format("{}block {}: cannot be read from the image", inode_prefix(inode), block),
          inode, block, FaultCode::BlockUnreadable, {}});
    case ReadOutcome::EndOfImage: break;
  }
  return std::unexpected(ImageFault{
      fmt::format("{}block {}: the image ends before byte {}", inode_prefix(inode), block,
                  block * BLOCK_SIZE + offset + buf.size()),
      inode, block, FaultCode::BlockBeyondDevice, {}});
}

// The result holds exactly ceil(blocks / 8) bytes, so 20 blocks give 3. Bits past the volume in
// the last byte are left as read; callers must mask or skip them.
ImageResult<std::vector<uint8_t>> ImageReader::free_map_bytes() const {
  const uint64_t blocks = super_block_.blocks;
  const uint64_t map_bytes = format::ceil_div(blocks, 8);
  // This refusal is what lets callers look up a bit for each block of the volume without a range
  // check.
  if (map_bytes > uint64_t{super_block_.freemap_blocks} * BLOCK_SIZE) {
    return std::unexpected(ImageFault{
        fmt::format("super block: {} free-map blocks cannot describe {} blocks",
                    super_block_.freemap_blocks, blocks),
        std::nullopt, std::nullopt, FaultCode::FreeMapSize, {}});
  }
  // Block by block, so that a fault names the free-map block that is
  // missing, and memory grows only with what the image really holds.
  std::vector<uint8_t> bytes;
  for (uint64_t k = 0; k * BLOCK_SIZE < map_bytes; ++k) {
    // For 40000 blocks the map takes 5000 bytes: 4096 from the first free-map block and 904 from
    // the second.
    const uint64_t length = std::min(BLOCK_SIZE, map_bytes - k * BLOCK_SIZE);
    bytes.resize(k * BLOCK_SIZE + length);
    const auto piece = std::span(bytes).subspan(k * BLOCK_SIZE, length);
    if (auto read = read_bytes(structs::FREE_MAP_START + k, 0, piece, std::nullopt); !read) {
      return std::unexpected(read.error());
    }
  }
  return bytes;
}

ImageResult<uint64_t> ImageReader::count_free_blocks() const {
  const auto bytes = free_map_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  const uint64_t blocks = super_block_.blocks;
  uint64_t free = 0;
  for (uint64_t i = 0; i < bytes->size(); ++i) {
    uint8_t byte = (*bytes)[i];
    const uint64_t first_bit = i * 8;
    // Bits past the volume must not be counted. With 20 blocks, byte 2 starts at bit 16, so the
    // mask is (1 << 4) - 1 = 0x0F. The shift is between 1 and 7, because the map has no byte that
    // starts past the volume.
    if (first_bit + 8 > blocks) byte &= static_cast<uint8_t>((1u << (blocks - first_bit)) - 1);
    free += static_cast<uint64_t>(std::popcount(byte));
  }
  return free;
}

ImageResult<std::vector<bool>> ImageReader::free_blocks() const {
  const auto bytes = free_map_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<bool> free(super_block_.blocks);
  // The lowest bit of a byte stands for its first block: block 10 is bit 2 of byte 1. The loop
  // ends at the volume's last block, so the spare bits need no mask.
  for (uint64_t b = 0; b < free.size(); ++b) free[b] = ((*bytes)[b / 8] >> (b % 8)) & 1;
  return free;
}

ImageResult<void> ImageReader::read_blocks(uint64_t first, std::span<uint8_t> buf) const {
  return read_bytes(first, 0, buf, std::nullopt);
}

// An image that ends early is no fault here, unlike in read_blocks: the rest of `buf` is zeroed,
// and the returned count tells how many bytes came from the image, so real zeros can be told from
// the filling.
ImageResult<uint64_t> ImageReader::read_raw_blocks(uint64_t first, std::span<uint8_t> buf) const {
  uint64_t done = 0;
  while (done < buf.size()) {
    const auto n = device_->read_at(first * BLOCK_SIZE + done, buf.subspan(done));
    if (!n) {
      // Reads can fail part way: with 5000 bytes read from block 7 on, the block named is 7 + 5000
      // / 4096 = 8.
      const uint64_t block = first + done / BLOCK_SIZE;
      return std::unexpected(
          ImageFault{fmt::format("block {}: cannot be read from the image", block), {}, block,
                     FaultCode::BlockUnreadable, {}});
    }
    if (*n == 0) break;
    done += std::min<uint64_t>(*n, buf.size() - done);
  }
  std::fill(buf.begin() + static_cast<std::ptrdiff_t>(done), buf.end(), uint8_t{0});
  return done;
}

// The number is judged before the device is read. Whether the free map marks the block as free is
// not asked here, and the blocks the record names are not looked at until block_map.
ImageResult<InodeRecord> ImageReader::inode(uint64_t id) const {
  if (id == 0) {
    return std::unexpected(inode_fault(FaultCode::BadInodeNumber, id, "not an inode number"));
  }
  if (id >= super_block_.blocks) {
    return std::unexpected(
        inode_fault(FaultCode::BadInodeNumber, id,
                    fmt::format("outside the volume ({} blocks)", super_block_.blocks)));
  }
  if (id >= described_blocks()) {
    return std::unexpected(inode_fault(
        FaultCode::BadInodeNumber, id,
        fmt::format("beyond the {} blocks the free map describes", described_blocks())));
  }
  // The root is exempt because block 1 is itself a system block.
  if (id != structs::ROOT_INODE_ID && !is_data_block(id)) {
    return std::unexpected(ImageFault{
        fmt::format("inode {}: block {} is a system block", id, id), id, id,
        FaultCode::BadInodeNumber, {}});
  }
  uint8_t bytes[DiskInode::ENCODED_SIZE];
  if (auto read = read_bytes(id, 0, bytes, id); !read) return std::unexpected(read.error());
  InodeRecord record{id, DiskInode::decode(std::span<const uint8_t, DiskInode::ENCODED_SIZE>(bytes))};
  // Callers can count on one of the five known types. `size` and `blocks` are passed on as stored;
  // block_map compares them.
  if (!format::is_known_type(record.disk.file_type)) {
    return std::unexpected(inode_fault(
        FaultCode::UnknownType, id,
        fmt::format("unknown type code {}", static_cast<uint16_t>(record.disk.file_type))));
  }
  return record;
}

ImageResult<InodeRecord> ImageReader::root() const {
  auto root = inode(structs::ROOT_INODE_ID);
  if (root && root->disk.file_type != DiskFileType::Dir) {
    return std::unexpected(inode_fault(
        FaultCode::RootNotDirectory, root->id,
        fmt::format("the root is not a directory (type code {})",
                    static_cast<uint16_t>(root->disk.file_type))));
  }
  return root;
}

// `missing` is the code for block 0, since content and index blocks report it differently. Both
// upper limits are tested before is_data_block, so a refusal by that one can only mean a system
// block.
ImageResult<void> ImageReader::check_block(uint64_t inode, uint64_t block, std::string_view what,
                                           FaultCode missing) const {
  if (block == 0) {
    return std::unexpected(inode_fault(missing, inode, fmt::format("{} is missing", what)));
  }
  if (block >= super_block_.blocks) {
    return std::unexpected(block_fault(
        FaultCode::BlockOutsideVolume, inode, block,
        fmt::format("{} is block {}, outside the volume ({} blocks)", what, block,
                    super_block_.blocks)));
  }
  if (block >= described_blocks()) {
    return std::unexpected(block_fault(
        FaultCode::BlockOutsideVolume, inode, block,
        fmt::format("{} is block {}, beyond the {} blocks the free map describes", what, block,
                    described_blocks())));
  }
  if (!is_data_block(block)) {
    return std::unexpected(
        block_fault(FaultCode::SystemBlockUsed, inode, block,
                    fmt::format("{} is block {}, a system block", what, block)));
  }
  return {};
}

ImageResult<void> ImageReader::read_indirect(uint64_t inode, uint64_t block,
                                            std::span<uint32_t> out) const {
  // An empty `out` needs no device read. Otherwise it may hold at most 1024 entries, as the buffer
  // is one block; only the bytes of the entries asked for are read.
  if (out.empty()) return {};
  std::array<uint8_t, BLOCK_SIZE> bytes;
  const auto raw = std::span(bytes).first(out.size() * structs::BLOCK_ID_SIZE);
  if (auto read = read_bytes(block, 0, raw, inode); !read) return read;
  for (uint64_t k = 0; k < out.size(); ++k) {
    out[k] = structs::decode_block_id(
        std::span<const uint8_t>(raw).subspan(k * structs::BLOCK_ID_SIZE).first<structs::BLOCK_ID_SIZE>());
  }
  return {};
}

// The reader's side of the block-map walk: every index block is checked
// before it is read, the content blocks are collected and checked after the
// walk, and the first fault ends it.
class ImageReader::MapCollector final : public format::MapVisitor {
 public:
  MapCollector(const ImageReader& reader, uint64_t id, BlockMap& map)
      : reader_(reader), id_(id), map_(map) {}

  // Content numbers are stored unchecked, because block_map judges them afterwards by their
  // position in data_blocks. Index blocks are judged at once, since the walk reads their entries
  // next.
  format::MapStep visit(const format::MapBlock& block) override {
    if (block.role == format::MapRole::Content) {
      map_.data_blocks.push_back(block.block);
      return format::MapStep::Go;
    }
    if (block.role == format::MapRole::SecondLevel) map_.second_level.push_back(block.block);
    return keep(reader_.check_block(id_, block.block, what(block), FaultCode::MissingIndexBlock));
  }

  format::MapStep read_entries(const format::MapBlock& of, std::span<uint32_t> out) override {
    return keep(reader_.read_indirect(id_, of.block, out));
  }

  std::optional<ImageFault> fault;

 private:
  static std::string what(const format::MapBlock& block) {
    switch (block.role) {
      case format::MapRole::Indirect: return "indirect block";
      case format::MapRole::DoubleIndirect: return "double-indirect block";
      default: return fmt::format("second-level block {}", block.slot);
    }
  }

  // The fault is stored before Stop is returned, because block_map takes it from here when the
  // walk is cut short.
  format::MapStep keep(const ImageResult<void>& outcome) {
    if (outcome) return format::MapStep::Go;
    fault = outcome.error();
    return format::MapStep::Stop;
  }

  const ImageReader& reader_;
  uint64_t id_;
  BlockMap& map_;
};

ImageResult<BlockMap> ImageReader::block_map(const InodeRecord& inode) const {
  const DiskInode& disk = inode.disk;
  const uint64_t id = inode.id;
  const uint64_t blocks = disk.blocks;
  if (!format::blocks_match_size(blocks, disk.size)) {
    return std::unexpected(inode_fault(
        FaultCode::BlocksAgainstSize, id,
        fmt::format("blocks is {}, but size {} needs {}", blocks, disk.size,
                        format::blocks_for_size(disk.size))));
  }
  const uint64_t data_capacity = format::Geometry::of(super_block_).data_capacity();
  // This test comes before the reserve below, so the memory asked for is bounded by the volume's
  // data blocks and not by whatever number the record holds.
  if (blocks > data_capacity) {
    return std::unexpected(inode_fault(
        FaultCode::TooManyBlocks, id,
        fmt::format("{} content blocks, more than the volume's {} data blocks", blocks,
                        data_capacity)));
  }
  BlockMap map;
  map.data_blocks.reserve(blocks);
  MapCollector collector(*this, id, map);
  if (!format::walk_block_map(disk, collector)) return std::unexpected(std::move(*collector.fault));
  // Since these checks follow the walk, a bad index block is reported ahead of a bad content
  // block, even one that comes earlier in the content.
  for (uint64_t i = 0; i < map.data_blocks.size(); ++i) {
    const auto ok = check_block(id, map.data_blocks[i], fmt::format("content block {}", i),
                                FaultCode::MissingBlock);
    if (!ok) {
      return std::unexpected(ok.error());
    }
  }
  return map;
}

namespace {
// The bytes from byte `inside` of content block `index` on, at most `wanted`,
// that lie on consecutive disk blocks.
uint64_t run_length(const BlockMap& map, uint64_t index, uint64_t inside, uint64_t wanted) {
  // With inside = 1000, wanted = 10000 and content on disk blocks 50, 51 and 60, the first block
  // gives 3096 bytes, block 51 adds 4096 and block 60 breaks the run, so the result is 7192.
  // `index` must lie in the map and `inside` below 4096.
  uint64_t length = std::min<uint64_t>(BLOCK_SIZE - inside, wanted);
  for (uint64_t next = index + 1; length < wanted && next < map.data_blocks.size() &&
                                  map.data_blocks[next] == map.data_blocks[next - 1] + 1;
       ++next) {
    length += std::min<uint64_t>(BLOCK_SIZE, wanted - length);
  }
  return length;
}
}  // namespace

// `map` must be the one block_map built for this inode, as its numbers are used without another
// check. The map is the limit, not the inode's size: bytes after the end of the content in its
// last block are returned as found.
ImageResult<void> ImageReader::read_content(const InodeRecord& inode, const BlockMap& map,
                                            uint64_t offset, std::span<uint8_t> buf) const {
  uint64_t done = 0;
  while (done < buf.size()) {
    const uint64_t at = offset + done;
    const uint64_t index = at / BLOCK_SIZE;
    const uint64_t inside = at % BLOCK_SIZE;
    const uint64_t length = std::min<uint64_t>(BLOCK_SIZE - inside, buf.size() - done);
    if (index >= map.data_blocks.size()) {
      return std::unexpected(
          inode_fault(FaultCode::MissingBlock, inode.id, fmt::format("no content block {}", index)));
    }
    // Content blocks on consecutive disk blocks are read in one device read;
    // should that fail, they are read one at a time, so the fault names the
    // first block that cannot be read.
    const uint64_t run = run_length(map, index, inside, buf.size() - done);
    if (run > length && read_exact(*device_, map.data_blocks[index] * BLOCK_SIZE + inside,
                                   buf.subspan(done, run)) == ReadOutcome::Complete) {
      done += run;
      continue;
    }
    auto read = read_bytes(map.data_blocks[index], inside, buf.subspan(done, length), inode.id);
    if (!read) return read;
    done += length;
  }
  return {};
}

// A bad record, map or content read fails the whole listing, while a bad entry only carries its
// own fault. The result is in index order, with entry k at position k.
ImageResult<std::vector<DirEntry>> ImageReader::entries(const InodeRecord& dir) const {
  if (dir.disk.file_type != DiskFileType::Dir) {
    return std::unexpected(inode_fault(FaultCode::NotDirectory, dir.id, "not a directory"));
  }
  auto map = block_map(dir);
  if (!map) return std::unexpected(map.error());
  const uint64_t count = dir.disk.size / DIR_ENTRY_SIZE;
  std::vector<DirEntry> entries;
  entries.reserve(count + 1);
  std::unordered_set<std::string> names;
  std::vector<uint8_t> bytes(ENTRIES_PER_READ * DIR_ENTRY_SIZE);
  for (uint64_t first = 0; first < count; first += ENTRIES_PER_READ) {
    const uint64_t n = std::min(ENTRIES_PER_READ, count - first);
    const auto piece = std::span(bytes).first(n * DIR_ENTRY_SIZE);
    if (auto read = read_content(dir, *map, first * DIR_ENTRY_SIZE, piece); !read) {
      return std::unexpected(read.error());
    }
    for (uint64_t k = 0; k < n; ++k) {
      DirEntry entry = decode_entry(
          dir.id, first + k, std::span<const uint8_t>(piece).subspan(k * DIR_ENTRY_SIZE).first<DIR_ENTRY_SIZE>());
      // The root's number is let through although it is a system block, since entries such as "."
      // and ".." can name it. Only the number is judged; the inode's record is not read.
      if (!entry.fault && entry.id != structs::ROOT_INODE_ID && !is_data_block(entry.id)) {
        entry.fault = entry_fault(FaultCode::BadInodeNumber, dir.id,
                                  fmt::format("names inode {}, {}", entry.id, not_data_text(entry.id)));
      }
      // A name enters the set only when its entry has no fault so far, so a bad entry does not
      // turn a later good one of the same name into a repeat. The first good holder keeps the
      // name.
      if (!entry.fault && !names.insert(entry.name).second) {
        entry.fault = entry_fault(FaultCode::NameRepeated, dir.id, "a second entry of this name");
      }
      entries.push_back(std::move(entry));
    }
  }
  // A size of 1000 gives 3 whole entries and 220 bytes over, which become a last element with
  // index 3 that carries a fault.
  if (const uint64_t rest = dir.disk.size % DIR_ENTRY_SIZE; rest != 0) {
    DirEntry partial;
    partial.index = count;
    partial.fault = entry_fault(
        FaultCode::DirectorySize, dir.id,
        fmt::format("partial entry of {} bytes at the end (size {})", rest, dir.disk.size));
    entries.push_back(std::move(partial));
  }
  return entries;
}

ImageResult<std::string> ImageReader::symlink_target(const InodeRecord& link) const {
  if (link.disk.file_type != DiskFileType::SymLink) {
    return std::unexpected(inode_fault(FaultCode::NotSymlink, link.id, "not a symbolic link"));
  }
  // The limit is tested before the map is built and the string is allocated, so a damaged 32-bit
  // size cannot ask for gigabytes.
  if (link.disk.size > MAX_SYMLINK_TARGET) {
    return std::unexpected(inode_fault(
        FaultCode::SymlinkTooLong, link.id,
        fmt::format("symbolic link of {} bytes, longer than {}", link.disk.size,
                             MAX_SYMLINK_TARGET)));
  }
  auto map = block_map(link);
  if (!map) return std::unexpected(map.error());
  std::string target(link.disk.size, '\0');
  auto read = read_content(
      link, *map, 0, std::span(reinterpret_cast<uint8_t*>(target.data()), target.size()));
  if (!read) return std::unexpected(read.error());
  return target;
}

// The walk starts at the root whether or not the path begins with '/', and empty parts from
// doubled slashes are skipped. Each part is looked up in a full listing, where entries with a
// fault do not match. Symbolic links are not followed: one at the end is returned itself, and one
// in the middle ends in "not a directory".
ImageResult<ResolvedPath> ImageReader::resolve(std::string_view path) const {
  std::vector<std::string> shown;
  const auto canonical = [&shown] {
    std::string text;
    for (const std::string& part : shown) text += "/" + part;
    return text.empty() ? std::string("/") : text;
  };
  const auto not_found = [&](FaultCode code, std::string_view what) {
    return std::unexpected(ImageFault{fmt::format("{}: {}", canonical(), what), std::nullopt,
                                      std::nullopt, code, canonical()});
  };
  // A record on the way that cannot be used: its fault, under the path.
  const auto broken = [&](ImageFault fault) {
    fault.message = fmt::format("{}: {}", canonical(), fault.message);
    fault.path = canonical();
    return std::unexpected(std::move(fault));
  };
  auto current = root();
  if (!current) return broken(current.error());
  size_t at = 0;
  while (at < path.size()) {
    // Without a further '/', `end` is the path's size, and `at` then moves one past it, which ends
    // the loop.
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    if (current->disk.file_type != DiskFileType::Dir) return not_found(FaultCode::NotDirectory, "not a directory");
    auto listed = entries(*current);
    if (!listed) return broken(listed.error());
    const auto found = std::find_if(listed->begin(), listed->end(), [&](const DirEntry& entry) {
      return !entry.fault && entry.name == part;
    });
    if (found == listed->end()) {
      // The missing part is added first so that the message names it, as in "/a/b: no such file or
      // directory" when /a has no b.
      shown.emplace_back(part);
      return not_found(FaultCode::NotFound, "no such file or directory");
    }
    // The shown path just drops its last part for "..", while the inode comes from the entry
    // stored in the directory. At the root there is nothing to drop, so "/../a" is shown as "/a".
    if (part == "..") {
      if (!shown.empty()) shown.pop_back();
    } else if (part != ".") {
      shown.emplace_back(part);
    }
    current = inode(found->id);
    if (!current) return broken(current.error());
  }
  // A trailing slash asks for a directory: for a regular file a, "/a" resolves and "/a/" does not.
  if (path.ends_with('/') && current->disk.file_type != DiskFileType::Dir) {
    return not_found(FaultCode::NotDirectory, "not a directory");
  }
  return ResolvedPath{canonical(), *current};
}

}  // namespace ostrel_fs_sfs
