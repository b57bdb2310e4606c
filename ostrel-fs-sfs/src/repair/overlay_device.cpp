/*
 * Layers changed blocks, kept whole in a map by block number, over a base device that is only ever
 * read. Writes pull a block into the map on first touch and patch it there; reads take mapped
 * blocks from memory and the rest from the base. The change list compares each mapped block with a
 * fresh read of the base.
 */
#include "ostrel-fs-sfs/src/repair/overlay_device.hpp"

#include <algorithm>

namespace ostrel_fs_sfs::repair {

using ostrel_fs::dev::DevResult;

BlockBytes OverlayDevice::base_block(uint64_t block) const {
  BlockBytes bytes{};
  uint64_t got = 0;
  while (got < BLOCK_BYTES) {
    const auto n = base_.read_at(block * BLOCK_BYTES + got, std::span(bytes).subspan(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  return bytes;
}

// The base is read only on the first touch, so later writes build on earlier ones. The reference
// stays valid while other blocks are added, because map nodes do not move.
BlockBytes& OverlayDevice::held(uint64_t block) {
  auto it = blocks_.find(block);
  if (it == blocks_.end()) it = blocks_.emplace(block, base_block(block)).first;
  return it->second;
}

DevResult<uint64_t> OverlayDevice::read_at(uint64_t offset, std::span<uint8_t> buf) {
  uint64_t done = 0;
  while (done < buf.size()) {
    const uint64_t at = offset + done;
    const uint64_t block = at / BLOCK_BYTES;
    const uint64_t within = at % BLOCK_BYTES;
    // Each pass stays inside one block: 10 bytes at offset 4090 split into 6 from block 0 and 4
    // from block 1.
    const uint64_t piece = std::min<uint64_t>(BLOCK_BYTES - within, buf.size() - done);
    const auto it = blocks_.find(block);
    if (it != blocks_.end()) {
      std::copy_n(it->second.begin() + static_cast<ptrdiff_t>(within), piece, buf.begin() + static_cast<ptrdiff_t>(done));
      done += piece;
      continue;
    }
    const auto n = base_.read_at(at, buf.subspan(done, piece));
    if (!n) return n;
    done += *n;
    if (*n == piece) continue;
    // The base ends here. Below a written block the bytes read as zeros, as
    // the image file's gap will once that block is written.
    if (blocks_.upper_bound(block) == blocks_.end()) break;
    std::fill_n(buf.begin() + static_cast<ptrdiff_t>(done), piece - *n, uint8_t{0});
    done += piece - *n;
  }
  return done;
}

DevResult<uint64_t> OverlayDevice::write_at(uint64_t offset, std::span<const uint8_t> data) {
  uint64_t done = 0;
  while (done < data.size()) {
    const uint64_t at = offset + done;
    const uint64_t within = at % BLOCK_BYTES;
    const uint64_t piece = std::min<uint64_t>(BLOCK_BYTES - within, data.size() - done);
    BlockBytes& bytes = held(at / BLOCK_BYTES);
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(done), piece, bytes.begin() + static_cast<ptrdiff_t>(within));
    done += piece;
  }
  return done;
}

std::vector<BlockChange> OverlayDevice::changes() const {
  std::vector<BlockChange> out;
  for (const auto& [block, bytes] : blocks_) {
    BlockBytes old = base_block(block);
    // A block written back to its original bytes drops out here, though it stays in the map.
    if (old != bytes) out.push_back({block, old, bytes});
  }
  return out;
}

}  // namespace ostrel_fs_sfs::repair
