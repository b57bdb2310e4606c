#pragma once
// How blocks become cells of a picture: one block per cell up to
// MAX_CELLS blocks, several per cell beyond, each cell showing one role.

#include <cstdint>

#include "src/map/block_roles.hpp"

namespace tamblet::map {

inline constexpr uint64_t MAX_CELLS = 131072;

// Blocks per cell so that `blocks` fit in MAX_CELLS cells.
uint64_t blocks_per_cell(uint64_t blocks) noexcept;

// The role a cell of blocks first .. first + count - 1 shows: the most
// frequent damaged role when any block is damaged, else the most frequent
// role (ties to the lower code).
Role cell_role(const BlockRoles& roles, uint64_t first, uint64_t count);

}  // namespace tamblet::map
