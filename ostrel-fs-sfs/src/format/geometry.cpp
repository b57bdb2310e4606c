#include "ostrel-fs-sfs/src/format/geometry.hpp"

#include <algorithm>

namespace ostrel_fs_sfs::format {

uint64_t smallest_volume(uint64_t payload) noexcept {
  // Starting below the answer, each step can only rise, and stops at the
  // least N that holds the payload and its own free map.
  uint64_t blocks = payload + system_blocks(1);
  for (;;) {
    const uint64_t needed = payload + system_blocks(blocks);
    if (needed <= blocks) break;
    blocks = needed;
  }
  return std::max(blocks, structs::MIN_BLOCKS);
}

}  // namespace ostrel_fs_sfs::format
