#pragma once
// How many blocks a volume needs to hold a scanned tree, counted exactly as
// the volume allocates them: one block per inode, the content blocks, and the
// map blocks a content length brings (an indirect block from 12 content
// blocks on, a double-indirect block and its second-level blocks from 1036
// on), plus the system blocks (super block, root inode, free map) of a volume
// of that size.

#include <cstdint>

#include "src/pack/pack_tree.hpp"

namespace tamblet {

// The smallest volume the format allows, and the largest it can address
// (block numbers are 32 bits wide).
inline constexpr uint64_t MIN_VOLUME_BLOCKS = 16;
inline constexpr uint64_t MAX_VOLUME_BLOCKS = 0xFFFFFFFF;

// Blocks an inode owns besides its own block for `bytes` of content.
uint64_t content_blocks(uint64_t bytes) noexcept;

// Super block, root inode and free map of a volume of `blocks` blocks.
uint64_t system_blocks(uint64_t blocks) noexcept;

// Blocks the tree's inodes and content take, the root directory's content
// included and the system blocks left out.
uint64_t tree_blocks(const Tree& tree) noexcept;

// The smallest block count N (at least MIN_VOLUME_BLOCKS) with
// N >= payload + system_blocks(N). The free map grows by one block per 32768
// blocks, so N is found as the least fixed point of that sum. May exceed
// MAX_VOLUME_BLOCKS; the caller decides.
uint64_t smallest_volume(uint64_t payload) noexcept;

}  // namespace tamblet
