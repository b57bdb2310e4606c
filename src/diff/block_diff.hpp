#pragma once
// The layout level of `diff`: the super block fields that differ, the blocks
// whose free-map bit changed (taken or freed, with their owner), and the
// blocks used in both images whose meaningful bytes differ (rewritten, with
// their owner in each image), each as runs of consecutive blocks with the
// same owners. Every block used in both images is read once from each, in
// runs of up to COMPARE_RUN_BLOCKS blocks; what was found about each block's
// bytes is kept, so that the tree level reads no block twice.

#include <cstdint>
#include <span>
#include <vector>

#include "src/diff/block_owners.hpp"
#include "src/diff/changes.hpp"
#include "src/diff/content_compare.hpp"
#include "src/diff/image_tree.hpp"
#include "src/diff/tree_diff.hpp"

namespace tamblet::diff {

class BlockDiff : public BlockVerdicts {
 public:
  // Compares the layouts; faults (a free map that cannot be read, a block
  // the device cannot read) are added to `damage` and leave that part out.
  BlockDiff(const ImageTree& one, const ImageTree& two, std::vector<SideDamage>& damage);

  const BlockChanges& changes() const noexcept { return changes_; }
  bool known_same(uint64_t block) const override;

 private:
  void compare_super_blocks();
  void sweep();
  void compare_run(uint64_t first, uint64_t count);
  void compare_block(uint64_t block, std::span<const uint8_t> a, std::span<const uint8_t> b);
  bool used(int image, uint64_t block) const;

  const ImageTree& one_;
  const ImageTree& two_;
  std::vector<SideDamage>& damage_;
  BlockOwners owners_1_;
  BlockOwners owners_2_;
  std::vector<bool> free_1_;
  std::vector<bool> free_2_;
  bool swept_ = false;
  // Blocks used in both images whose 4096 bytes differ or were not all read,
  // in increasing order.
  std::vector<uint64_t> unsettled_;
  BlockChanges changes_;
};

}  // namespace tamblet::diff
