/*
 * Finds whether, and where, the contents of two files differ. Pass walks their block maps in step,
 * skips blocks already known to be equal, joins neighbours into runs and hands the bytes of each
 * run to a callback. same() stops at the first run that differs, while ranges() goes on to the
 * end, collects differing offsets into joined ranges and adds the tail of the longer file without
 * reading it.
 */
#include "src/diff/content_compare.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>

namespace tamblet::diff {

namespace {

using ostrel_fs_sfs::structs::BLOCK_SIZE;

// Collects differing byte offsets, in increasing order, into joined ranges.
class RangeCollector {
 public:
  void add(uint64_t at) {
    // With the last difference at 100, one at 116 still joins and one at 117 opens a new range.
    // Offsets must not decrease, or the unsigned subtraction would wrap.
    if (open_ && at - current_.last <= RANGE_JOIN_GAP) {
      current_.last = at;
      return;
    }
    close();
    current_ = {at, at, 0};
    open_ = true;
  }
  std::vector<ByteRange> take() {
    // The last range is still open here and would be lost without this.
    close();
    return std::move(ranges_);
  }

 private:
  void close() {
    if (open_) ranges_.push_back(current_);
    open_ = false;
  }

  std::vector<ByteRange> ranges_;
  ByteRange current_;
  bool open_ = false;
};

}  // namespace

// One walk over the first `length` content bytes of two files: the blocks
// that need reading, gathered into runs, handed with their content offset to
// a callback that returns false to stop.
class ContentComparer::Pass {
 public:
  using Take = std::function<bool(uint64_t at, std::span<const uint8_t> one,
                                  std::span<const uint8_t> two)>;

  // Both inodes need a block map that covers `length`. The block lists are held by reference, so
  // they must outlive the Pass.
  Pass(const ContentComparer& comparer, const TreeInode& a, const TreeInode& b, uint64_t length)
      : comparer_(comparer), a_(a.map->data_blocks), b_(b.map->data_blocks), length_(length) {}

  std::expected<void, SideFault> run(const Take& take) {
    const uint64_t count = (length_ + BLOCK_SIZE - 1) / BLOCK_SIZE;
    uint64_t k = 0;
    while (k < count) {
      if (settled(k)) {
        ++k;
        continue;
      }
      const uint64_t end = run_end(k, count);
      const uint64_t at = k * BLOCK_SIZE;
      // The last block may count in part: for a length of 5000, a run of blocks 0 and 1 hands over
      // 5000 bytes, not 8192.
      const uint64_t bytes = std::min(end * BLOCK_SIZE, length_) - at;
      auto read = read_both(k, bytes);
      if (!read) return std::unexpected(read.error());
      // Stopping early at the callback's wish is a success, not a fault.
      if (!take(at, std::span(one_).first(bytes), std::span(two_).first(bytes))) return {};
      k = end;
    }
    return {};
  }

 private:
  // Whether content block `k` needs no reading: the same block in both images,
  // known to hold the same bytes.
  bool settled(uint64_t k) const {
    // Without verdicts no block is settled and each one is read.
    return a_[k] == b_[k] && comparer_.verdicts_ && comparer_.verdicts_->known_same(a_[k]);
  }

  // The end of the run of blocks from `k` that follow one another in both
  // images and need reading.
  uint64_t run_end(uint64_t k, uint64_t count) const {
    uint64_t end = k + 1;
    // The run ends at the end of the content, at the size limit, at a gap in either image, or at a
    // block that needs no reading.
    while (end < count && end - k < COMPARE_RUN_BLOCKS && a_[end] == a_[end - 1] + 1 &&
           b_[end] == b_[end - 1] + 1 && !settled(end)) {
      ++end;
    }
    return end;
  }

  std::expected<void, SideFault> read_both(uint64_t k, uint64_t bytes) {
    // The buffers never shrink, so later runs reuse them; what lies past `bytes` may be left from
    // an earlier run.
    one_.resize(std::max<size_t>(one_.size(), bytes));
    two_.resize(std::max<size_t>(two_.size(), bytes));
    if (auto read = comparer_.one_.reader().read_blocks(a_[k], std::span(one_).first(bytes)); !read) {
      return std::unexpected(SideFault{1, read.error()});
    }
    if (auto read = comparer_.two_.reader().read_blocks(b_[k], std::span(two_).first(bytes)); !read) {
      return std::unexpected(SideFault{2, read.error()});
    }
    return {};
  }

  const ContentComparer& comparer_;
  const std::vector<uint32_t>& a_;
  const std::vector<uint32_t>& b_;
  const uint64_t length_;
  std::vector<uint8_t> one_;
  std::vector<uint8_t> two_;
};

std::expected<bool, SideFault> ContentComparer::same(const TreeInode& a, const TreeInode& b,
                                                     uint64_t length) const {
  // Stays true when no block had to be read, as for a length of 0.
  bool same = true;
  auto run = Pass(*this, a, b, length).run([&](uint64_t, auto one, auto two) {
    same = std::memcmp(one.data(), two.data(), one.size()) == 0;
    return same;
  });
  if (!run) return std::unexpected(run.error());
  return same;
}

std::expected<std::vector<ByteRange>, SideFault> ContentComparer::ranges(const TreeInode& a,
                                                                         const TreeInode& b) const {
  const uint64_t size_a = a.record.disk.size;
  const uint64_t size_b = b.record.disk.size;
  const uint64_t common = std::min(size_a, size_b);
  RangeCollector collector;
  auto run = Pass(*this, a, b, common).run([&](uint64_t at, auto one, auto two) {
    for (uint64_t i = 0; i < one.size(); i += BLOCK_SIZE) {
      const uint64_t n = std::min<uint64_t>(BLOCK_SIZE, one.size() - i);
      // Blocks that match as a whole skip the byte loop.
      if (std::memcmp(one.data() + i, two.data() + i, n) == 0) continue;
      for (uint64_t j = i; j < i + n; ++j) {
        if (one[j] != two[j]) collector.add(at + j);
      }
    }
    return true;
  });
  if (!run) return std::unexpected(run.error());
  std::vector<ByteRange> ranges = collector.take();
  // Sizes 100 and 150 add bytes 100 to 149 as present only in image 2.
  if (size_a != size_b) ranges.push_back({common, std::max(size_a, size_b) - 1, size_a > size_b ? 1 : 2});
  return ranges;
}

}  // namespace tamblet::diff
