/*
 * Packs the old contents of changed blocks into a byte image, unpacks that image and writes the
 * old contents back to a device. make_undo builds an UndoFile, which encode_undo serialises; later
 * decode_undo rebuilds it for undo_applies and then apply_undo. The functions share no state
 * beyond that struct. apply_undo compares nothing before it writes, so undo_applies has to pass
 * first.
 */
#include "ostrel-fs-sfs/src/repair/undo_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace ostrel_fs_sfs::repair {

namespace {

constexpr char MAGIC[8] = {'T', 'A', 'M', 'B', 'U', 'N', 'D', 'O'};
constexpr uint32_t VERSION = 1;
// Magic 8, version and block size 4 each, three 8-byte fields, count and reserved 4 each: 8 + 8 +
// 24 + 8 = 48.
constexpr uint64_t HEADER = 48;
constexpr uint64_t ENTRY = 16 + BLOCK_BYTES;
// Measures the image's super block; it equals HEADER by value only, so neither may stand in for
// the other.
constexpr uint64_t SUPER_BYTES = 48;

void put(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Does no range check: the caller must know that at + width lies within the bytes.
uint64_t get(std::span<const uint8_t> bytes, uint64_t at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= uint64_t{bytes[at + static_cast<uint64_t>(i)]} << (8 * i);
  return value;
}

// Reads `buf.size()` bytes at `offset`; false on a failure or a short read.
bool read_whole(ostrel_fs::dev::Device& device, uint64_t offset, std::span<uint8_t> buf) {
  // A device may return fewer bytes than asked, so reading goes on from where it stopped; a read
  // of zero bytes ends it, or the loop would never finish.
  uint64_t got = 0;
  while (got < buf.size()) {
    const auto n = device.read_at(offset + got, buf.subspan(got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

}  // namespace

uint64_t checksum(std::span<const uint8_t> bytes) noexcept {
  // FNV-1a xors before it multiplies, and the 64-bit wraparound is part of the result. Any change
  // here makes existing undo files fail their checksum.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

UndoFile make_undo(const std::vector<BlockChange>& changes, uint64_t length_before,
                   uint64_t length_after, std::span<const uint8_t> super_after) {
  // super_after must hold at least SUPER_BYTES bytes, since first() does not check.
  UndoFile undo{length_before, length_after, checksum(super_after.first(SUPER_BYTES)), {}};
  undo.saved.reserve(changes.size());
  for (const BlockChange& change : changes) {
    // The new bytes need only be recognised later, so their checksum is enough; the old bytes must
    // be restored and are kept whole.
    undo.saved.push_back({change.block, checksum(change.new_bytes), change.old_bytes});
  }
  return undo;
}

std::vector<uint8_t> encode_undo(const UndoFile& undo) {
  std::vector<uint8_t> out(MAGIC, MAGIC + sizeof MAGIC);
  // With 4096-byte blocks, two saved blocks take 48 + 2 * 4112 + 8 = 8280 bytes.
  out.reserve(HEADER + undo.saved.size() * ENTRY + 8);
  put(out, VERSION, 4);
  put(out, BLOCK_BYTES, 4);
  put(out, undo.length_before, 8);
  put(out, undo.length_after, 8);
  put(out, undo.identity, 8);
  put(out, undo.saved.size(), 4);
  put(out, 0, 4);
  for (const SavedBlock& saved : undo.saved) {
    put(out, saved.block, 8);
    put(out, saved.new_checksum, 8);
    out.insert(out.end(), saved.old_bytes.begin(), saved.old_bytes.end());
  }
  // The argument is computed before put appends anything, so the checksum covers exactly the bytes
  // ahead of it.
  put(out, checksum(out), 8);
  return out;
}

std::expected<UndoFile, std::string> decode_undo(std::span<const uint8_t> bytes) {
  // The size test comes first so that memcmp and the fixed-offset header reads below stay within
  // the input.
  if (bytes.size() < HEADER + 8 || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) {
    return std::unexpected("not an undo file");
  }
  if (get(bytes, 8, 4) != VERSION || get(bytes, 12, 4) != BLOCK_BYTES) {
    return std::unexpected(fmt::format("undo file version {} with {}-byte blocks is not known",
                                       get(bytes, 8, 4), get(bytes, 12, 4)));
  }
  const uint64_t count = get(bytes, 40, 4);
  // Must precede the resize below: it ties count to bytes really there, so a false count cannot
  // cause a huge allocation. A 32-bit count times ENTRY cannot overflow 64 bits.
  if (bytes.size() != HEADER + count * ENTRY + 8) {
    return std::unexpected(fmt::format("damaged: {} bytes, but {} saved blocks need {}",
                                       bytes.size(), count, HEADER + count * ENTRY + 8));
  }
  if (checksum(bytes.first(bytes.size() - 8)) != get(bytes, bytes.size() - 8, 8)) {
    return std::unexpected("damaged: its checksum does not match its bytes");
  }
  UndoFile undo{get(bytes, 16, 8), get(bytes, 24, 8), get(bytes, 32, 8), {}};
  undo.saved.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = HEADER + i * ENTRY;
    SavedBlock& saved = undo.saved[i];
    saved.block = get(bytes, at, 8);
    saved.new_checksum = get(bytes, at + 8, 8);
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(at + 16), BLOCK_BYTES, saved.old_bytes.begin());
  }
  return undo;
}

std::expected<void, std::string> undo_applies(ostrel_fs::dev::Device& device, uint64_t length,
                                              const UndoFile& undo) {
  if (length != undo.length_after) {
    return std::unexpected(fmt::format(
        "the image is {} bytes long, but the change this undo file takes back left {}", length,
        undo.length_after));
  }
  BlockBytes bytes{};
  for (const SavedBlock& saved : undo.saved) {
    if (!read_whole(device, saved.block * BLOCK_BYTES, bytes)) {
      return std::unexpected(fmt::format("block {} cannot be read", saved.block));
    }
    // An undo that stopped halfway leaves some blocks old and some new, so either state is
    // accepted for each block.
    if (checksum(bytes) != saved.new_checksum && bytes != saved.old_bytes) {
      return std::unexpected(fmt::format(
          "block {} changed since (or the undo file was made for another image)", saved.block));
    }
  }
  const auto super_saved = std::find_if(undo.saved.begin(), undo.saved.end(),
                                        [](const SavedBlock& s) { return s.block == 0; });
  if (!read_whole(device, 0, std::span(bytes).first(SUPER_BYTES))) {
    return std::unexpected("the super block cannot be read");
  }
  // Once block 0 has been put back, the identity no longer matches; its saved old bytes then vouch
  // for the image instead. If block 0 was not saved, only the identity can match.
  const bool restored = super_saved != undo.saved.end() &&
                        std::equal(bytes.begin(), bytes.begin() + SUPER_BYTES,
                                   super_saved->old_bytes.begin());
  if (checksum(std::span(bytes).first(SUPER_BYTES)) != undo.identity && !restored) {
    return std::unexpected("the super block differs: the undo file was made for another image");
  }
  return {};
}

std::expected<void, std::string> apply_undo(ostrel_fs::dev::Device& device, const UndoFile& undo) {
  // Stops at the first failure and leaves earlier blocks restored. Only blocks are written:
  // length_before is not used to resize the image here.
  for (const SavedBlock& saved : undo.saved) {
    const auto n = device.write_at(saved.block * BLOCK_BYTES, saved.old_bytes);
    if (!n || *n != BLOCK_BYTES) {
      return std::unexpected(fmt::format("block {} cannot be written", saved.block));
    }
  }
  if (!device.sync()) return std::unexpected("the image cannot be flushed");
  return {};
}

}  // namespace ostrel_fs_sfs::repair
