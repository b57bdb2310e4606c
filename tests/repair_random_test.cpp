// Repair on randomly damaged images: a few random bytes written over the
// records, entries and free map of the small sample images, each held to
// the repair property of support/repair_property.hpp (the fuzz harness
// fuzz/repair_fuzz.cpp holds its inputs to the same).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/volume.hpp"
#include "support/repair_property.hpp"
#include "support/sample_images.hpp"
#include "support/sfs_fixture.hpp"

namespace {

using tamblet_images::RepairOutcome;

constexpr uint64_t BLOCK = 4096;

std::vector<uint8_t> image_of(void (*populate)(ostrel_fs::vfs::INode&), uint64_t capacity) {
  auto volume = tamblet_test::create_volume(capacity);
  populate(*volume.fs->root_inode());
  volume.fs.reset();
  return volume.device->bytes();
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
      const auto verdict = tamblet_images::check_repair_property(input);
      ASSERT_FALSE(verdict.failure) << *verdict.failure;
      ++stats[verdict.outcome == RepairOutcome::Repaired      ? "repaired"
              : verdict.outcome == RepairOutcome::LeftAsFound ? "left as found"
              : verdict.outcome == RepairOutcome::Clean       ? "clean"
                                                              : "unusable"];
    }
    std::string summary;
    for (const auto& [what, n] : stats) summary += fmt::format(" {} {},", what, n);
    std::cout << name << ":" << summary << "\n";
    EXPECT_GT(stats["repaired"], 200) << name;
  }
}

}  // namespace
