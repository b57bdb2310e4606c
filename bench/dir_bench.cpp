// Times the directory operations whose locking and ordering matter under
// threads, on one thread and an in-memory device: a file made, written,
// released and removed over and over; reading a directory's entries one by
// one and as a listing; and moves between two directories, with and without
// an entry of the new name in the target. Prints the median of 5 runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <cstring>
#include <mutex>

#include "ostrel-fs-sfs/src/volume.hpp"

namespace {

// Holds the whole volume as one zero-filled vector of fixed size, so neither host file access nor
// growth of the store enters the timings.
class FlatDevice final : public ostrel_fs::dev::Device {
 public:
  explicit FlatDevice(uint64_t size) : bytes_(size) {}
  ostrel_fs::dev::DevResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    std::lock_guard lock(mutex_);
    // This test must come before the subtraction below, which is unsigned and would wrap for an
    // offset past the end. Near the end the count is cut: with 10 bytes stored, reading 4 at
    // offset 8 copies 2 and returns 2.
    if (offset >= bytes_.size()) return 0;
    const uint64_t n = std::min<uint64_t>(buf.size(), bytes_.size() - offset);
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
  }
  ostrel_fs::dev::DevResult<uint64_t> write_at(uint64_t offset,
                                               std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    // A write past the end stores nothing and reports 0 bytes, and one that crosses it is cut
    // short; the vector is never extended.
    if (offset >= bytes_.size()) return 0;
    const uint64_t n = std::min<uint64_t>(data.size(), bytes_.size() - offset);
    std::memcpy(bytes_.data() + offset, data.data(), n);
    return n;
  }
  ostrel_fs::dev::DevResult<void> sync() override { return {}; }

 private:
  std::mutex mutex_;
  std::vector<uint8_t> bytes_;
};

using Clock = std::chrono::steady_clock;
using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::INode;

// Median wall time of `runs` runs of `work`, in nanoseconds per operation.
double median_ns(int runs, uint64_t ops, const std::function<void()>& work) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    work();
    // One call of `work` must perform exactly `ops` operations, or the figure per operation is
    // wrong.
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                    static_cast<double>(ops));
  }
  std::sort(times.begin(), times.end());
  // With 5 runs this is index 2, the third smallest time, so one slow run does not shift the
  // result. An even count gives the upper of the two middle times. `runs` must be at least 1,
  // since an empty vector has no element 0.
  return times[times.size() / 2];
}

// Ends the program with status 1, so that a failed call is not timed as if it were a fast one.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main() {
  constexpr uint64_t CAPACITY = 64 << 20;
  auto device = std::make_shared<FlatDevice>(CAPACITY);
  auto volume = ostrel_fs_sfs::SimpleFileSystem::create(device, CAPACITY).value();
  auto root = volume->root_inode();
  auto dir = root->create("d", FileType::Dir, 0).value();
  const std::vector<uint8_t> data(8192, 7);

  constexpr uint64_t CYCLES = 20000;
  // Each cycle removes the name it made, so every cycle and every run starts with "x" absent and
  // `create` can succeed again.
  const double cycle = median_ns(5, CYCLES, [&] {
    for (uint64_t i = 0; i < CYCLES; ++i) {
      {
        // The inner block ends the life of `file` before `unlink` is called, so the handle is
        // released while the name still exists, and the cost of that release is part of the cycle.
        auto file = dir->create("x", FileType::File, 0).value();
        must(file->write_at(0, data).has_value(), "write");
      }
      must(dir->unlink("x").has_value(), "unlink");
    }
  });
  std::printf("create, write 8 KiB, release, unlink: %.0f ns per cycle\n", cycle);

  constexpr uint64_t ENTRIES = 2000;
  auto big = root->create("big", FileType::Dir, 0).value();
  for (uint64_t i = 0; i < ENTRIES; ++i) {
    must(big->create("entry-" + std::to_string(i), FileType::File, 0).has_value(), "create");
  }
  // Indices 0 and 1 are the entries "." and "..", so the 2000 files end at index 2001. Ten passes
  // over 2002 entries make 20020 operations per run, the divisor given here.
  const double get_entry = median_ns(5, 10 * (ENTRIES + 2), [&] {
    for (int pass = 0; pass < 10; ++pass) {
      for (uint64_t i = 0; i < ENTRIES + 2; ++i) must(big->get_entry(i).has_value(), "get_entry");
    }
  });
  std::printf("get_entry in a directory of %llu entries: %.0f ns per entry\n",
              static_cast<unsigned long long>(ENTRIES + 2), get_entry);
  // Counts a whole listing as one operation, unlike the measurement above, which is per entry.
  const double listing = median_ns(5, 100, [&] {
    for (int pass = 0; pass < 100; ++pass) must(big->list().has_value(), "list");
  });
  std::printf("list of %llu entries: %.0f ns per listing\n",
              static_cast<unsigned long long>(ENTRIES + 2), listing);

  auto a = root->create("a", FileType::Dir, 0).value();
  auto b = root->create("b", FileType::Dir, 0).value();
  must(a->create("m", FileType::File, 0).has_value(), "create");
  constexpr uint64_t MOVES = 20000;
  const double move = median_ns(5, MOVES, [&] {
    // Steps by 2 because each turn makes two moves: 10000 turns give the 20000 moves divided by.
    // `MOVES` must stay even for that to hold. The file ends each turn back in `a`, which the next
    // turn and the next measurement need.
    for (uint64_t i = 0; i < MOVES; i += 2) {
      must(a->move_("m", b, "m").has_value(), "move");
      must(b->move_("m", a, "m").has_value(), "move back");
    }
  });
  std::printf("move between two directories: %.0f ns per move\n", move);
  const double displacing = median_ns(5, MOVES, [&] {
    // Steps by 1, so the printed time covers all three calls of a round. The move onto `b`
    // replaces the "m" just created there, and the move back leaves `b` without that name, so the
    // next `create` does not meet an existing entry.
    for (uint64_t i = 0; i < MOVES; ++i) {
      must(b->create("m", FileType::File, 0).has_value(), "create target");
      must(a->move_("m", b, "m").has_value(), "move onto");
      must(b->move_("m", a, "m").has_value(), "move back");
    }
  });
  std::printf("create in target, move onto it, move back: %.0f ns per round\n", displacing);
  return 0;
}
