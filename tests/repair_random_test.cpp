// Repair on randomly damaged images: a few random bytes written over the
// records, entries and free map of the small sample images. For every
// input, either the image is unusable, or the repair leaves an image that
// the checker finds as the plan said (clean, unless the super block's layout
// or the root itself is damaged, which is not mended), that a second repair
// leaves alone, and that the undo file turns back into the input exactly.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/lib.hpp"
#include "ostrel-fs-sfs/src/repair/repair.hpp"
#include "ostrel-fs-sfs/src/repair/undo_file.hpp"
#include "support/mem_device.hpp"
#include "support/sample_images.hpp"
#include "support/sfs_fixture.hpp"

namespace {

using ostrel_fs_sfs::check::check_volume;
using ostrel_fs_sfs::format::FaultCode;
using ostrel_fs_sfs::repair::plan_repair;
using tamblet_test::MemDevice;

constexpr uint64_t BLOCK = 4096;

std::vector<uint8_t> image_of(void (*populate)(ostrel_fs::vfs::INode&), uint64_t capacity) {
  auto volume = tamblet_test::create_volume(capacity);
  populate(*volume.fs->root_inode());
  volume.fs.reset();
  return volume.device->bytes();
}

// Damage of the kinds the repair leaves as it is (see repair.hpp).
bool not_mended(FaultCode code) {
  return code == FaultCode::FreeMapSize || code == FaultCode::TooFewBlocks ||
         code == FaultCode::RootNotDirectory ||
         code == FaultCode::FreeMapUnreadable;
}

std::string listing(const ostrel_fs_sfs::check::CheckReport& report) {
  std::string out;
  for (const auto& v : report.violations) out += "  " + v.message + "\n";
  return out;
}

// Writes 1 to 6 random values at random places: a record field, a directory
// entry, the free map or the super block, within the image's first blocks.
std::vector<uint8_t> damaged(const std::vector<uint8_t>& clean, std::mt19937& random) {
  std::vector<uint8_t> bytes = clean;
  const uint64_t blocks = bytes.size() / BLOCK;
  const int writes = 1 + static_cast<int>(random() % 6);
  for (int w = 0; w < writes; ++w) {
    const uint64_t block = random() % (blocks + 1);
    const uint64_t within = random() % 3 == 0 ? random() % 128 : random() % 1040;
    const uint64_t at = std::min<uint64_t>(block * BLOCK + within, bytes.size() - 4);
    const uint32_t value = random() % 2 ? static_cast<uint32_t>(random() % (blocks + 4))
                                        : static_cast<uint32_t>(random());
    const int width = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return bytes;
}

void expect_repair_property(const std::vector<uint8_t>& input, std::map<std::string, int>& stats) {
  auto device = std::make_shared<MemDevice>(input);
  const auto plan = plan_repair(*device);
  ASSERT_EQ(device->bytes(), input) << "planning wrote to the device";
  if (!plan.before.usable) return ++stats["unusable"], void();
  if (plan.clean()) return ++stats["clean"], void();
  const bool mendable = std::none_of(plan.before.violations.begin(), plan.before.violations.end(),
                                     [](const auto& v) { return not_mended(v.code); });
  if (!mendable) {
    EXPECT_TRUE(plan.changes.empty()) << "a volume that is not mended was changed";
    return ++stats["left as found"], void();
  }
  EXPECT_TRUE(plan.after.ok()) << "left:\n" << listing(plan.after) << "before:\n"
                               << listing(plan.before);
  EXPECT_FALSE(plan.changes.empty());
  ++stats[plan.after.ok() ? "repaired" : "partly repaired"];

  auto repaired = std::make_shared<MemDevice>(input);
  for (const auto& change : plan.changes) repaired->poke(change.block * BLOCK, change.new_bytes);
  const auto after = check_volume(*repaired);
  EXPECT_EQ(after.violations.size(), plan.after.violations.size()) << listing(after);
  if (after.ok()) {
    const auto again = plan_repair(*repaired);
    EXPECT_TRUE(again.clean()) << "second repair:\n" << listing(again.before) << "first:\n"
                               << listing(plan.before);
  }
  const auto undo = ostrel_fs_sfs::repair::make_undo(plan.changes, input.size(), repaired->size(),
                                                     repaired->bytes(0, 48));
  ASSERT_TRUE(undo_applies(*repaired, repaired->size(), undo).has_value());
  ASSERT_TRUE(apply_undo(*repaired, undo).has_value());
  EXPECT_EQ(repaired->bytes(0, input.size()), input);
}

TEST(RepairRandom, EveryDamagedImageIsRepairedOrLeftAndUndone) {
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> bases = {
      {"tiny", image_of(tamblet_images::populate_tiny, 16 * BLOCK)},
      {"small", image_of(tamblet_images::populate_small, 64 * BLOCK)},
  };
  std::mt19937 random(20261225);
  for (const auto& [name, clean] : bases) {
    std::map<std::string, int> stats;
    for (int round = 0; round < 1500; ++round) {
      const auto input = damaged(clean, random);
      SCOPED_TRACE(fmt::format("{} round {}", name, round));
      expect_repair_property(input, stats);
      if (HasFatalFailure() || ::testing::Test::HasFailure()) return;
    }
    std::string summary;
    for (const auto& [what, n] : stats) summary += fmt::format(" {} {},", what, n);
    std::cout << name << ":" << summary << "\n";
    EXPECT_GT(stats["repaired"], 200) << name;
  }
}

}  // namespace
