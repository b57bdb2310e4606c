#pragma once
// The undo file: the old bytes of every block a change of an image replaces,
// written (and flushed) before the image is touched, so that the change can
// be taken back byte for byte. Any verb that rewrites blocks of an image in
// place can make one; `tamblet undo` applies it.
//
// Layout (integers little-endian):
//   0   8 bytes  "TAMBUNDO"
//   8   u32      version (1)
//   12  u32      block size (4096)
//   16  u64      the image file's length before the change
//   24  u64      its length after the change
//   32  u64      identity: checksum of the image's first 48 bytes (its super
//                block) after the change
//   40  u32      number of saved blocks
//   44  u32      reserved (0)
//   48  saved blocks, each: u64 block number, u64 checksum of the block's
//       bytes after the change, 4096 old bytes
//   end u64      checksum of every byte before it
// Checksums are 64-bit FNV-1a. The undo is refused unless the image still
// has the length and super block the change left and every saved block still
// holds the bytes the change wrote (or already its old bytes again, so that
// an interrupted undo can be run once more).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/repair/block_change.hpp"
#include "ostrel-fs/src/dev.hpp"

namespace ostrel_fs_sfs::repair {

uint64_t checksum(std::span<const uint8_t> bytes) noexcept;

struct SavedBlock {
  uint64_t block = 0;
  uint64_t new_checksum = 0;
  BlockBytes old_bytes{};
};

struct UndoFile {
  uint64_t length_before = 0;
  uint64_t length_after = 0;
  uint64_t identity = 0;
  std::vector<SavedBlock> saved;
};

// The undo of `changes` to an image of `length_before` bytes that is
// `length_after` bytes long afterwards; `super_after` is the image's first
// 48 bytes after the change.
UndoFile make_undo(const std::vector<BlockChange>& changes, uint64_t length_before,
                   uint64_t length_after, std::span<const uint8_t> super_after);

std::vector<uint8_t> encode_undo(const UndoFile& undo);
// The reason is one line ("not an undo file", "damaged: ...").
std::expected<UndoFile, std::string> decode_undo(std::span<const uint8_t> bytes);

// Whether `undo` may be applied to the image on `device`, which is `length`
// bytes long: the reason it may not, naming the first block that differs.
std::expected<void, std::string> undo_applies(ostrel_fs::dev::Device& device, uint64_t length,
                                              const UndoFile& undo);

// Writes every saved block's old bytes back and flushes the device.
std::expected<void, std::string> apply_undo(ostrel_fs::dev::Device& device, const UndoFile& undo);

}  // namespace ostrel_fs_sfs::repair
