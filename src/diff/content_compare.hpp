#pragma once
// Comparing the content of a file in image 1 with that of a file in image 2,
// block by block through their block maps. Runs of blocks that lie one after
// another in both images are read with one device read per image (at most
// COMPARE_RUN_BLOCKS blocks), and a block with the same number in both images
// is not read at all when the layout comparison already found its bytes equal
// in both.

#include <cstdint>
#include <expected>
#include <vector>

#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "src/diff/changes.hpp"
#include "src/diff/image_tree.hpp"

namespace tamblet::diff {

// Blocks read from each image at a time while comparing (1 MiB).
inline constexpr uint64_t COMPARE_RUN_BLOCKS = 256;
// Differing byte runs closer than this many equal bytes are reported as one.
inline constexpr uint64_t RANGE_JOIN_GAP = 16;

// A read that failed in image 1 or 2.
struct SideFault {
  int image = 0;
  ostrel_fs_sfs::ImageFault fault;
};

// Which blocks hold the same 4096 bytes at the same number in both images, as
// far as the layout comparison found out.
class BlockVerdicts {
 public:
  virtual ~BlockVerdicts() = default;
  // True when block `block` is known to hold the same bytes in both images.
  virtual bool known_same(uint64_t block) const = 0;
};

class ContentComparer {
 public:
  ContentComparer(const ImageTree& one, const ImageTree& two, const BlockVerdicts* verdicts)
      : one_(one), two_(two), verdicts_(verdicts) {}

  // Whether the first `length` content bytes of `a` (image 1) and `b` (image
  // 2) are equal; both have block maps covering `length`.
  std::expected<bool, SideFault> same(const TreeInode& a, const TreeInode& b, uint64_t length) const;

  // Where the contents of `a` and `b` differ: runs of differing bytes in the
  // part both have (joined across fewer than RANGE_JOIN_GAP equal bytes), and
  // the part only the longer one has.
  std::expected<std::vector<ByteRange>, SideFault> ranges(const TreeInode& a,
                                                          const TreeInode& b) const;

 private:
  class Pass;

  const ImageTree& one_;
  const ImageTree& two_;
  const BlockVerdicts* verdicts_;
};

}  // namespace tamblet::diff
