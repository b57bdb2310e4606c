/*
 * Moves byte ranges between memory and a Device addressed by block number. The single-block calls
 * turn a failed or short transfer into an error that names the block and offset. The run calls try
 * one device call for the whole range first and fall back on the single-block calls, which trace a
 * failure to its block.
 */
#include "ostrel-fs/src/dev.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs::dev {

void read_block_bytes(Device& device, uint64_t block_id, uint64_t offset,
                      std::span<uint8_t> buf) {
  const auto read = device.read_at(block_id * BLOCK_SIZE + offset, buf);
  if (!read || *read != buf.size()) {
    util::damaged(fmt::format("cannot read block {} offset {} from device", block_id, offset));
  }
}

void write_block_bytes(Device& device, uint64_t block_id, uint64_t offset,
                       std::span<const uint8_t> data) {
  const auto written = device.write_at(block_id * BLOCK_SIZE + offset, data);
  if (!written || *written != data.size()) {
    util::fatal(fmt::format("cannot write block {} offset {} to device", block_id, offset));
  }
}

namespace {
// Calls `per_block(block, offset inside it, piece)` for each block's share of
// a run of `length` bytes that starts at `offset` inside `first_block`.
template <class Bytes, class PerBlock>
void block_by_block(uint64_t first_block, uint64_t offset, Bytes bytes, PerBlock&& per_block) {
  // An offset of a block or more moves on to a later block. With first_block 10, offset 5000 and
  // 10000 bytes, the pieces are block 11 from 904 (3192 bytes), block 12 (4096) and block 13
  // (2712).
  uint64_t block = first_block + offset / BLOCK_SIZE;
  uint64_t start = offset % BLOCK_SIZE;
  uint64_t pos = 0;
  while (pos < bytes.size()) {
    const uint64_t length = std::min<uint64_t>(BLOCK_SIZE - start, bytes.size() - pos);
    per_block(block, start, bytes.subspan(pos, length));
    pos += length;
    block += 1;
    // Only the first piece can begin inside a block.
    start = 0;
  }
}
}  // namespace

void read_block_run(Device& device, uint64_t first_block, uint64_t offset,
                    std::span<uint8_t> buf) {
  const auto read = device.read_at(first_block * BLOCK_SIZE + offset, buf);
  if (read && *read == buf.size()) return;
  // Pieces that the short call already placed are read again too.
  block_by_block(first_block, offset, buf, [&](uint64_t block, uint64_t start, auto piece) {
    read_block_bytes(device, block, start, piece);
  });
}

void write_block_run(Device& device, uint64_t first_block, uint64_t offset,
                     std::span<const uint8_t> data) {
  const auto written = device.write_at(first_block * BLOCK_SIZE + offset, data);
  if (written && *written == data.size()) return;
  block_by_block(first_block, offset, data, [&](uint64_t block, uint64_t start, auto piece) {
    write_block_bytes(device, block, start, piece);
  });
}

}  // namespace ostrel_fs::dev
