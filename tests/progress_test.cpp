// pack's progress line for states given directly: entries and bytes of the
// totals, the rate and the time left, also for a tree of empty files only.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "src/pack/progress.hpp"

namespace {

using std::chrono::duration;

TEST(ProgressTest, LineShowsEntriesBytesRateAndTimeLeft) {
  struct Case {
    uint64_t total_bytes, total_entries, bytes, entries;
    double seconds;
    std::string line;
  };
  const std::vector<Case> table = {
      // 20,000 empty files: the entries carry the share and the rate.
      {0, 20000, 0, 12000, 2.0,
       "packing [############--------]  60% 12000/20000 entries, 0 of 0, 6000 entries/s, 0:01 left"},
      // Content: 10 MiB of 20 MiB in 4 s, one entry of two.
      {20 << 20, 2, 10 << 20, 1, 4.0,
       "packing [##########----------]  50% 1/2 entries, 10M of 20M, 2.5M/s, 0:04 left"},
      // Nothing done yet, or too soon to tell.
      {20 << 20, 2, 0, 0, 0.0,
       "packing [--------------------]   0% 0/2 entries, 0 of 20M, --, --:-- left"},
      // All of it.
      {4096, 1, 4096, 1, 1.0,
       "packing [####################] 100% 1/1 entries, 4.0K of 4.0K, 4.0K/s, done"},
      // An empty tree is done at once.
      {0, 0, 0, 0, 0.0, "packing [####################] 100% 0/0 entries, 0 of 0, --, done"},
  };
  for (const Case& c : table) {
    const tamblet::ProgressBar bar(stderr, c.total_bytes, c.total_entries);
    EXPECT_EQ(bar.line(c.bytes, c.entries, duration<double>(c.seconds)), c.line);
  }
}

}  // namespace
