/*
 * Compares two images block by block. The constructor does the work: it notes differing super
 * block fields, loads both free maps, then sweeps the block numbers once in increasing order,
 * sorting them into freed, taken and used in both. Blocks used in both are gathered into runs,
 * read from each image and compared, first whole and then by the bytes that matter to their
 * owners. Owner lookups and the search in known_same() both depend on the increasing order.
 */
#include "src/diff/block_diff.hpp"

#include <algorithm>
#include <cstring>

namespace tamblet::diff {

namespace {

using ostrel_fs_sfs::structs::BLOCK_SIZE;
using ostrel_fs_sfs::structs::SuperBlock;

// The text ends at the first zero byte, or fills the whole array when there is none.
std::string info_text(const SuperBlock& sb) {
  const auto end = std::find(sb.info.bytes.begin(), sb.info.bytes.end(), uint8_t{0});
  return std::string(sb.info.bytes.begin(), end);
}

// Adds `block` to the last run of `runs` when it follows it with the same
// owners, or starts a new run.
void extend(std::vector<BlockRun>& runs, uint64_t block, Owner owner_1, Owner owner_2) {
  if (!runs.empty()) {
    BlockRun& last = runs.back();
    // With a run of 5..7, block 8 with equal owners makes it 5..8, while block 9 or another owner
    // starts a new run.
    if (last.last + 1 == block && last.owner_1 == owner_1 && last.owner_2 == owner_2) {
      last.last = block;
      return;
    }
  }
  runs.push_back({block, block, std::move(owner_1), std::move(owner_2)});
}

// On failure the map comes back empty and `ok` becomes false; it is never set to true here, so one
// flag can serve both images.
std::vector<bool> free_map_of(const ImageTree& tree, int image, std::vector<SideDamage>& damage,
                              bool& ok) {
  auto free = tree.reader().free_blocks();
  if (free) return std::move(*free);
  damage.push_back({image, {"", free.error()}});
  ok = false;
  return {};
}

}  // namespace

BlockDiff::BlockDiff(const ImageTree& one, const ImageTree& two, std::vector<SideDamage>& damage)
    : one_(one), two_(two), damage_(damage), owners_1_(one), owners_2_(two) {
  compare_super_blocks();
  bool ok = true;
  free_1_ = free_map_of(one, 1, damage, ok);
  free_2_ = free_map_of(two, 2, damage, ok);
  // With one map missing, that image's blocks would all count as unused and show up as false
  // changes.
  if (ok) sweep();
}

void BlockDiff::compare_super_blocks() {
  const SuperBlock& a = one_.reader().super_block();
  const SuperBlock& b = two_.reader().super_block();
  auto& fields = changes_.super_block;
  const auto note = [&fields](const char* field, FieldValue old_value, FieldValue new_value) {
    if (old_value != new_value) fields.push_back({field, std::move(old_value), std::move(new_value)});
  };
  note("blocks", uint64_t{a.blocks}, uint64_t{b.blocks});
  note("unused_blocks", uint64_t{a.unused_blocks}, uint64_t{b.unused_blocks});
  note("info", info_text(a), info_text(b));
  note("freemap_blocks", uint64_t{a.freemap_blocks}, uint64_t{b.freemap_blocks});
}

bool BlockDiff::used(int image, uint64_t block) const {
  const auto& free = image == 1 ? free_1_ : free_2_;
  // A block past the end of a map counts as not used, so with sizes 100 and 120 the used blocks
  // among 100..119 are reported as taken.
  return block < free.size() && !free[block];
}

void BlockDiff::sweep() {
  const uint64_t end = std::max(free_1_.size(), free_2_.size());
  uint64_t run_first = 0;
  uint64_t run_count = 0;
  for (uint64_t b = 0; b < end; ++b) {
    const bool in_1 = used(1, b);
    const bool in_2 = used(2, b);
    const bool both = in_1 && in_2;
    // The pending run is compared before `b` is looked up below, because the owner cursors cannot
    // go back to that run's lower blocks.
    if (run_count > 0 && (!both || run_count == COMPARE_RUN_BLOCKS)) {
      compare_run(run_first, run_count);
      run_count = 0;
    }
    if (both) {
      if (run_count++ == 0) run_first = b;
    } else if (in_1) {
      extend(changes_.freed, b, owners_1_.owner(b), {});
    } else if (in_2) {
      extend(changes_.taken, b, {}, owners_2_.owner(b));
    }
  }
  if (run_count > 0) compare_run(run_first, run_count);
  swept_ = true;
}

void BlockDiff::compare_run(uint64_t first, uint64_t count) {
  std::vector<uint8_t> a(count * BLOCK_SIZE);
  std::vector<uint8_t> b(count * BLOCK_SIZE);
  auto got_a = one_.reader().read_raw_blocks(first, a);
  auto got_b = two_.reader().read_raw_blocks(first, b);
  if (!got_a || !got_b) {
    if (!got_a) damage_.push_back({1, {"", got_a.error()}});
    if (!got_b) damage_.push_back({2, {"", got_b.error()}});
    for (uint64_t k = 0; k < count; ++k) unsettled_.push_back(first + k);
    return;
  }
  // Rounded down: if the shorter read gave 10000 bytes, `whole` is 2 and the blocks from index 2
  // on are unsettled.
  const uint64_t whole = std::min(*got_a, *got_b) / BLOCK_SIZE;
  for (uint64_t k = 0; k < count; ++k) {
    const auto span_a = std::span<const uint8_t>(a).subspan(k * BLOCK_SIZE, BLOCK_SIZE);
    const auto span_b = std::span<const uint8_t>(b).subspan(k * BLOCK_SIZE, BLOCK_SIZE);
    compare_block(first + k, span_a, span_b);
    // A block the file does not hold whole is not known to be the same.
    if (k >= whole && (unsettled_.empty() || unsettled_.back() != first + k)) {
      unsettled_.push_back(first + k);
    }
  }
}

void BlockDiff::compare_block(uint64_t block, std::span<const uint8_t> a,
                              std::span<const uint8_t> b) {
  if (std::memcmp(a.data(), b.data(), BLOCK_SIZE) == 0) return;
  // Recorded before the checks below, since known_same() speaks of the full block even where the
  // difference is not reported.
  unsettled_.push_back(block);
  Owner owner_1 = owners_1_.owner(block);
  Owner owner_2 = owners_2_.owner(block);
  // An inode is named alike on both sides while image 1's name still names it.
  if (owner_2.inode == owner_1.inode && owner_2.role == owner_1.role) {
    const TreeEntry* there = two_.find(owner_1.path);
    if (there && there->inode == owner_1.inode) owner_2.path = owner_1.path;
  }
  // The super block and the free map are shown as fields and as taken and
  // freed blocks.
  if (owner_1.role == Role::SuperBlock || owner_1.role == Role::FreeMap) return;
  // The larger extent, so that bytes that matter in just one image are still compared.
  const uint64_t meaningful =
      std::max(owners_1_.meaningful_bytes(block), owners_2_.meaningful_bytes(block));
  if (std::memcmp(a.data(), b.data(), meaningful) == 0) return;
  extend(changes_.rewritten, block, std::move(owner_1), std::move(owner_2));
}

bool BlockDiff::known_same(uint64_t block) const {
  return swept_ && used(1, block) && used(2, block) &&
         !std::binary_search(unsettled_.begin(), unsettled_.end(), block);
}

}  // namespace tamblet::diff
