#include "src/pack/pack_size.hpp"

#include <algorithm>

#include "ostrel-fs-sfs/src/format/records.hpp"

namespace tamblet {

namespace {

using namespace ostrel_fs_sfs::structs;

uint64_t ceil_div(uint64_t value, uint64_t unit) noexcept {
  return value / unit + (value % unit != 0);
}

uint64_t dir_content_bytes(const TreeEntry& dir) noexcept {
  return DIR_ENTRY_SIZE * (2 + dir.children.size());
}

uint64_t subtree_blocks(const TreeEntry& dir) noexcept {
  uint64_t blocks = 0;
  for (const TreeEntry& entry : dir.children) {
    switch (entry.kind) {
      case TreeEntryKind::File:
      case TreeEntryKind::SymLink:
        blocks += 1 + content_blocks(entry.size);
        break;
      case TreeEntryKind::Dir:
        blocks += 1 + content_blocks(dir_content_bytes(entry)) + subtree_blocks(entry);
        break;
      case TreeEntryKind::HardLink:
        break;
    }
  }
  return blocks;
}

}  // namespace

uint64_t content_blocks(uint64_t bytes) noexcept {
  const uint64_t data = ceil_div(bytes, BLOCK_SIZE);
  uint64_t blocks = data;
  if (data >= DIRECT_COUNT) blocks += 1;
  if (data >= INDIRECT_END) blocks += 1 + (data - INDIRECT_END) / ENTRIES_PER_BLOCK + 1;
  return blocks;
}

uint64_t system_blocks(uint64_t blocks) noexcept {
  return FREE_MAP_START + ceil_div(blocks, BITS_PER_BLOCK);
}

uint64_t tree_blocks(const Tree& tree) noexcept {
  return content_blocks(dir_content_bytes(tree.root)) + subtree_blocks(tree.root);
}

uint64_t smallest_volume(uint64_t payload) noexcept {
  // Starting below the answer, each step can only rise, and stops at the
  // least N that holds the payload and its own free map.
  uint64_t blocks = payload + system_blocks(1);
  for (;;) {
    const uint64_t needed = payload + system_blocks(blocks);
    if (needed <= blocks) break;
    blocks = needed;
  }
  return std::max(blocks, MIN_VOLUME_BLOCKS);
}

}  // namespace tamblet
