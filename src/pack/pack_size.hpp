#pragma once
// How many blocks a volume needs to hold a scanned tree, counted exactly as
// the volume allocates them: one block per inode, the content blocks and the
// index blocks a content length brings (the format core's `owned_blocks`).
// The system blocks of a volume of that size are added by the core's
// `smallest_volume`.

#include <cstdint>

#include "src/pack/pack_tree.hpp"

namespace tamblet {

// Blocks the tree's inodes and content take, the root directory's content
// included and the system blocks left out.
uint64_t tree_blocks(const Tree& tree);

}  // namespace tamblet
