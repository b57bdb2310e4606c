#pragma once
// One block whose bytes a planned change of an image replaces: what the
// repair plans, what an undo file saves and what the tool writes.

#include <array>
#include <cstdint>

namespace ostrel_fs_sfs::repair {

inline constexpr uint64_t BLOCK_BYTES = 4096;
using BlockBytes = std::array<uint8_t, BLOCK_BYTES>;

// What the block held and what it holds after the change.
struct BlockChange {
  uint64_t block = 0;
  BlockBytes old_bytes{};
  BlockBytes new_bytes{};
};

}  // namespace ostrel_fs_sfs::repair
