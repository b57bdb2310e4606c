// The free map rebuilt from what the repaired volume uses, and the super
// block's count of unused blocks set to match it.

#include <fmt/format.h>

#include <bit>

#include "ostrel-fs-sfs/src/repair/repairer.hpp"

namespace ostrel_fs_sfs::repair {

namespace {

// Unscoped, so that a kind fits the same int in which rebuild_free_map uses -1 for no open run.
enum RunKind { USED, LEAK, SYSTEM };

}  // namespace

// Reports blocks `first` to `last`, both included. A USED run names the owner of its first block
// only, which holds for all of it because rebuild_free_map starts a new run when the owner
// changes.
void Repairer::report_free_map_run(int kind, uint64_t first, uint64_t last) {
  const bool one = first == last;
  const std::string blocks =
      one ? fmt::format("block {}", first) : fmt::format("blocks {}-{}", first, last);
  if (kind == SYSTEM) {
    act(ActionCode::FreeMapSystem, format::FaultCode::SystemBlockFree, fmt::format("free map: system {} marked used", blocks),
        std::nullopt, first);
  } else if (kind == LEAK) {
    act(ActionCode::FreeMapLeak, format::FaultCode::Leaked,
        one ? fmt::format("{}: freed (reached by nothing)", blocks)
            : fmt::format("{}: freed ({} blocks reached by nothing)", blocks, last - first + 1),
        std::nullopt, first);
  } else {
    const uint32_t owner = claims_[first].node;
    act(ActionCode::FreeMapUsed, format::FaultCode::UsedButFree,
        fmt::format("{}: marked used (owned by {})", blocks, path_of(owner)), nodes_[owner].id,
        first, owner);
  }
}

// Must follow the last allocate, including those made through write_map, or blocks claimed later
// would stay marked free.
void Repairer::rebuild_free_map() {
  std::vector<uint8_t> map = map_;
  const uint64_t bits = map.size() * 8;
  struct {
    int kind = -1;
    uint64_t first = 0, last = 0;
    uint32_t owner = 0;
  } run;
  auto flush = [&] {
    if (run.kind >= 0) report_free_map_run(run.kind, run.first, run.last);
    run.kind = -1;
  };
  uint64_t beyond = 0;
  for (uint64_t b = 0; b < bits; ++b) {
    const Use use = b < claims_.size() ? claims_[b].use : Use::None;
    const bool free = format::is_data_block(geometry_, b) && use == Use::None;
    if (free == marked_free(b)) continue;
    // A set bit means free. The bit is known to be wrong, so flipping it corrects it: block 19 is
    // bit 3 of byte 2.
    map[b / 8] = static_cast<uint8_t>(map[b / 8] ^ (1u << (b % 8)));
    if (b >= blocks_) {
      ++beyond;
      continue;
    }
    // The bit is already corrected; just the report is skipped, as this block was taken by the
    // repair itself.
    if (use == Use::Made) continue;
    const int kind = free ? LEAK : is_system(b) ? SYSTEM : USED;
    // Owner 0 for the other kinds keeps ownership from splitting their runs.
    const uint32_t owner = kind == USED ? claims_[b].node : 0;
    // If blocks 40 and 41 belong to node 3 and block 42 to node 5, two runs are reported.
    if (run.kind == kind && run.last + 1 == b && run.owner == owner) {
      run.last = b;
      continue;
    }
    flush();
    run = {kind, b, b, owner};
  }
  flush();
  if (beyond != 0) {
    act(ActionCode::FreeMapBeyond, format::FaultCode::FreeBeyondVolume,
        fmt::format("free map: {} bit{} beyond the volume's {} blocks cleared", beyond,
                    beyond == 1 ? "" : "s", blocks_),
        std::nullopt, std::nullopt);
  }
  (void)overlay_.write_at(structs::FREE_MAP_START * BLOCK_BYTES, map);
  uint64_t unused = 0;
  // Counted on the corrected map, so the super block agrees with what was just written.
  for (const uint8_t byte : map) unused += static_cast<uint64_t>(std::popcount(byte));
  if (unused != sb_.unused_blocks) {
    act(ActionCode::UnusedBlocks, format::FaultCode::UnusedCount,
        fmt::format("super block: unused blocks {} -> {}", sb_.unused_blocks, unused),
        std::nullopt, 0);
    sb_.unused_blocks = static_cast<uint32_t>(unused);
    const auto bytes = sb_.encode();
    (void)overlay_.write_at(0, bytes);
  }
}

}  // namespace ostrel_fs_sfs::repair
