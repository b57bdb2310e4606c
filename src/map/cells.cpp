/*
 * Shrinks the block roles to a bounded number of cells, each showing a single role for its run of
 * blocks.
 */
#include "src/map/cells.hpp"

#include <algorithm>
#include <array>

namespace tamblet::map {

uint64_t blocks_per_cell(uint64_t blocks) noexcept {
  return std::max<uint64_t>(1, (blocks + MAX_CELLS - 1) / MAX_CELLS);
}

Role cell_role(const BlockRoles& roles, uint64_t first, uint64_t count) {
  const uint64_t end = std::min<uint64_t>(roles.roles.size(), first + count);
  if (end <= first + 1) return first < end ? roles.roles[first] : Role::Free;
  std::array<uint64_t, ROLE_COUNT> seen{};
  for (uint64_t b = first; b < end; ++b) ++seen[static_cast<size_t>(roles.roles[b])];
  const auto damage_begin = seen.begin() + static_cast<ptrdiff_t>(Role::Leaked);
  // Damage outranks quantity: one leaked block among 99 of file content makes the cell Leaked. On
  // a tie the lower role code wins.
  const auto worst = std::max_element(damage_begin, seen.end());
  if (*worst > 0) return static_cast<Role>(worst - seen.begin());
  return static_cast<Role>(std::max_element(seen.begin(), damage_begin) - seen.begin());
}

}  // namespace tamblet::map
