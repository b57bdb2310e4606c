// Sizes for people: the unit steps and the rounding up that `ls -h` uses.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/cli/human_size.hpp"

namespace {

TEST(HumanSizeTest, UnitsAndRoundingUp) {
  const std::vector<std::pair<uint64_t, std::string>> table = {
      {0, "0"},
      {1023, "1023"},
      {1024, "1.0K"},
      {1025, "1.1K"},                       // rounded up, never down
      {5000, "4.9K"},
      {10239, "10K"},                       // 9.99K needs no decimal once rounded to 10
      {10240, "10K"},
      {10241, "11K"},
      {1048575, "1.0M"},                    // 1023.999K rounds up into the next unit
      {3000000, "2.9M"},
      {536870912, "512M"},
      {4294967295ull, "4.0G"},
      {UINT64_MAX, "16E"},
  };
  for (const auto& [bytes, text] : table) EXPECT_EQ(tamblet::human_size(bytes), text) << bytes;
}

}  // namespace
