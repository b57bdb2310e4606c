#pragma once
// A device that keeps every write in memory, in front of a device it only
// reads: a planned change of an image can be made, read back and checked
// before a byte of the image itself is written.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "ostrel-fs-sfs/src/repair/block_change.hpp"
#include "ostrel-fs/src/dev.hpp"

namespace ostrel_fs_sfs::repair {

class OverlayDevice final : public ostrel_fs::dev::Device {
 public:
  explicit OverlayDevice(ostrel_fs::dev::Device& base) : base_(base) {}

  // Reads see the written blocks over the base. A block that was written
  // reads whole even where the base ends before it, and the gap between the
  // base's end and a written block reads as zeros.
  ostrel_fs::dev::DevResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) override;
  // Writes go to memory only: the block is read from the base first (zeros
  // where the base has none) and the bytes are laid over it.
  ostrel_fs::dev::DevResult<uint64_t> write_at(uint64_t offset,
                                               std::span<const uint8_t> data) override;
  ostrel_fs::dev::DevResult<void> sync() override { return {}; }

  // The written blocks whose bytes now differ from the base's, in block order.
  std::vector<BlockChange> changes() const;

 private:
  // The base's bytes of `block`, zeros past its end or after a failed read.
  BlockBytes base_block(uint64_t block) const;
  BlockBytes& held(uint64_t block);

  ostrel_fs::dev::Device& base_;
  std::map<uint64_t, BlockBytes> blocks_;
};

}  // namespace ostrel_fs_sfs::repair
