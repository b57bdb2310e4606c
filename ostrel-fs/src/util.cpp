/*
 * Cuts a byte range into per-block pieces, one per call.
 */
#include "ostrel-fs/src/util.hpp"

namespace ostrel_fs::util {

std::optional<BlockSpan> BlockIter::next() noexcept {
  if (cursor >= limit) return std::nullopt;
  const uint64_t block_size = uint64_t{1} << log2_block_size;
  const uint64_t block = cursor >> log2_block_size;
  const uint64_t start = cursor % block_size;
  // With 4096-byte blocks and limit 8192, block 1 differs from limit's block 2, so stop is 4096.
  const uint64_t stop = block == (limit >> log2_block_size) ? limit % block_size : block_size;
  cursor = block * block_size + stop;
  return BlockSpan{block, start, stop, log2_block_size};
}

}  // namespace ostrel_fs::util
