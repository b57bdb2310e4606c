#pragma once
// Splitting a byte range into per-block pieces.

#include <cstdint>
#include <optional>

namespace ostrel_fs::util {

// One block's share of a byte range: bytes [start, stop) of block `block`.
struct BlockSpan {
  uint64_t block;
  uint64_t start;
  // One past the last byte inside the block, 1 up to the block size.
  uint64_t stop;
  uint8_t log2_block_size;

  uint64_t length() const noexcept { return stop - start; }
  bool operator==(const BlockSpan&) const = default;
};

// Walks the blocks that the byte range [cursor, limit) touches: a possibly
// partial first span, whole spans, and a possibly partial last span. A limit
// on a block boundary ends the last span at the block size.
class BlockIter {
 public:
  BlockIter(uint64_t begin, uint64_t end, uint8_t log2_block_size) noexcept
      : cursor(begin), limit(end), log2_block_size(log2_block_size) {}

  // The next span, or nothing once the range is used up (the state is then
  // left as it is).
  std::optional<BlockSpan> next() noexcept;

  uint64_t cursor;
  uint64_t limit;
  uint8_t log2_block_size;
};

}  // namespace ostrel_fs::util
