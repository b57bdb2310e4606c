// Repair on in-memory images: a table of corruptions of a tiny image, each
// mended with the actions expected, after which the image passes the check,
// a second repair finds nothing to do, the files the damage did not touch
// keep their bytes, and the undo file puts the damaged bytes back exactly.
// Then what is not mended (a wrong super block, a root that is no
// directory), block copies and cycles on a larger image, and the undo file's
// refusals.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs-sfs/src/repair/repair.hpp"
#include "ostrel-fs-sfs/src/repair/undo_file.hpp"
#include "support/mem_device.hpp"
#include "support/sample_images.hpp"
#include "support/sfs_fixture.hpp"
#include "support/tool_image.hpp"

namespace {

using ostrel_fs_sfs::check::check_volume;
using ostrel_fs_sfs::repair::ActionCode;
using ostrel_fs_sfs::repair::plan_repair;
using ostrel_fs_sfs::repair::RepairPlan;
using tamblet_test::DevOp;
using tamblet_test::MemDevice;
using C = ActionCode;

constexpr uint64_t BLOCK = 4096;
constexpr uint64_t ENTRY = 260;

// The tiny image of the check tests (support/sample_images.hpp):
//   0 super block   1 root inode   2 free map   3 root entries
//   4 file "a" (5000 bytes: blocks 5 and 6)   7 directory "d" (entries in 8)
//   9 file "d/b" (10 bytes: block 10)        11-15 free
constexpr uint64_t ROOT_DATA = 3, A = 4, A0 = 5, A1 = 6, D = 7, D_DATA = 8, B = 9, B0 = 10;

std::string dump(const RepairPlan& plan) {
  std::string out;
  for (const auto& a : plan.actions) out += fmt::format("  action: {}\n", a.message);
  for (const auto& v : plan.after.violations) out += fmt::format("  left: {}\n", v.message);
  if (plan.refused) out += "  refused: " + *plan.refused + "\n";
  return out;
}

// A device holding `bytes`; the repaired and undone images are copies.
std::shared_ptr<MemDevice> device_of(const std::vector<uint8_t>& bytes) {
  return std::make_shared<MemDevice>(bytes);
}

void apply(MemDevice& device, const RepairPlan& plan) {
  for (const auto& change : plan.changes) device.poke(change.block * BLOCK, change.new_bytes);
}

// The content of the file at `path` ("d/b", "lost+found/#9"), read through
// the library from a copy of the image; empty when there is none.
std::optional<std::vector<uint8_t>> content(const std::vector<uint8_t>& image,
                                            const std::string& path) {
  auto fs = ostrel_fs_sfs::SimpleFileSystem::open(device_of(image));
  if (!fs) return std::nullopt;
  std::shared_ptr<ostrel_fs::vfs::INode> at = (*fs)->root_inode();
  size_t from = 0;
  while (from <= path.size()) {
    const size_t slash = std::min(path.find('/', from), path.size());
    auto next = at->find(path.substr(from, slash - from));
    if (!next) return std::nullopt;
    at = *next;
    from = slash + 1;
  }
  return tamblet_test::content_of(*at, path);
}

class Tiny {
 public:
  Tiny() {
    auto volume = tamblet_test::create_volume(16 * BLOCK);
    tamblet_images::populate_tiny(*volume.fs->root_inode());
    volume.fs.reset();
    device = volume.device;
    EXPECT_EQ(tamblet_test::stored_inode(*device, A).direct[1], A1);
    EXPECT_EQ(tamblet_test::stored_inode(*device, B).direct[0], B0);
  }
  void put32(uint64_t at, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    device->poke(at, b);
  }
  void put16(uint64_t at, uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    device->poke(at, b);
  }
  void text(uint64_t at, std::string_view t) {
    device->poke(at, std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  }
  void size(uint64_t inode, uint32_t v) { put32(inode * BLOCK, v); }
  void type(uint64_t inode, uint16_t v) { put16(inode * BLOCK + 4, v); }
  void nlinks(uint64_t inode, uint16_t v) { put16(inode * BLOCK + 6, v); }
  void blocks(uint64_t inode, uint32_t v) { put32(inode * BLOCK + 8, v); }
  void direct(uint64_t inode, int i, uint32_t v) { put32(inode * BLOCK + 12 + 4 * i, v); }
  void indirect(uint64_t inode, uint32_t v) { put32(inode * BLOCK + 60, v); }
  void entry_id(uint64_t data, uint64_t k, uint32_t v) { put32(data * BLOCK + k * ENTRY, v); }
  uint64_t name_at(uint64_t data, uint64_t k) { return data * BLOCK + k * ENTRY + 4; }
  void mark(uint64_t block, bool free) {
    const uint64_t at = 2 * BLOCK + block / 8;
    uint8_t byte = device->bytes(at, 1)[0];
    const auto bit = static_cast<uint8_t>(1u << (block % 8));
    byte = free ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
    device->poke(at, std::span(&byte, 1));
  }
  void unused(uint32_t v) { put32(8, v); }

  std::shared_ptr<MemDevice> device;
};

struct Corruption {
  const char* name;
  std::function<void(Tiny&)> corrupt;
  // Each must be among the actions taken.
  std::vector<ActionCode> actions;
  // Files whose bytes must come through unchanged, and where they are after
  // the repair ("lost+found/#4" for an orphan).
  std::map<std::string, std::string> kept;
};

const std::map<std::string, std::string> BOTH = {{"a", "a"}, {"d/b", "d/b"}};

const std::vector<Corruption>& corruptions() {
  static const std::vector<Corruption> table = {
      {"unused count", [](Tiny& t) { t.unused(6); }, {C::UnusedBlocks}, BOTH},
      {"used block marked free", [](Tiny& t) { t.mark(A0, true), t.unused(6); },
       {C::FreeMapUsed}, BOTH},
      {"system block marked free", [](Tiny& t) { t.mark(2, true), t.unused(6); },
       {C::FreeMapSystem}, BOTH},
      {"bit beyond the volume", [](Tiny& t) { t.mark(20, true); }, {C::FreeMapBeyond}, BOTH},
      {"leaked block", [](Tiny& t) { t.mark(12, false), t.unused(4); }, {C::FreeMapLeak}, BOTH},
      {"file link count", [](Tiny& t) { t.nlinks(A, 2); }, {C::LinkCount}, BOTH},
      {"directory link count", [](Tiny& t) { t.nlinks(1, 2); }, {C::LinkCount}, BOTH},
      {"block used twice", [](Tiny& t) { t.direct(B, 0, A0); }, {C::BlockCloned, C::FreeMapLeak},
       {{"a", "a"}}},
      {"content in an inode block", [](Tiny& t) { t.direct(B, 0, A); }, {C::BlockCloned},
       {{"a", "a"}}},
      {"block outside the volume", [](Tiny& t) { t.direct(A, 1, 99); },
       {C::BlockMapCut, C::FreeMapLeak}, {{"d/b", "d/b"}}},
      {"system block as content", [](Tiny& t) { t.direct(A, 1, 2); }, {C::BlockMapCut},
       {{"d/b", "d/b"}}},
      {"missing content block", [](Tiny& t) { t.direct(A, 1, 0); }, {C::BlockMapCut},
       {{"d/b", "d/b"}}},
      {"blocks above what size needs", [](Tiny& t) { t.blocks(A, 3); }, {C::BlocksForSize}, BOTH},
      {"blocks below what size needs", [](Tiny& t) { t.blocks(A, 1); },
       {C::BlockMapCut, C::FreeMapLeak}, {{"d/b", "d/b"}}},
      {"indirect block not needed", [](Tiny& t) { t.indirect(A, 11); }, {C::IndexBlock}, BOTH},
      {"indirect block missing", [](Tiny& t) { t.size(A, 12 * BLOCK), t.blocks(A, 12); },
       {C::BlockMapCut}, {{"d/b", "d/b"}}},
      {"unknown type code", [](Tiny& t) { t.type(B, 9); },
       {C::EntryRemoved, C::FreeMapLeak}, {{"a", "a"}}},
      {"directory size", [](Tiny& t) { t.size(1, 4 * ENTRY + 1); }, {C::DirectorySize}, BOTH},
      {"directory size cutting an entry off", [](Tiny& t) { t.size(1, 3 * ENTRY + 1); },
       {C::DirectorySize, C::OrphanConnected}, {{"a", "a"}, {"d/b", "lost+found/#7/b"}}},
      {"directory too small", [](Tiny& t) { t.size(D, 260); },
       {C::DotEntry, C::LostFoundMade, C::OrphanConnected}, {{"a", "a"}, {"d/b", "lost+found/#9"}}},
      {"dot names another inode", [](Tiny& t) { t.entry_id(ROOT_DATA, 0, D); }, {C::DotEntry},
       BOTH},
      {"dot-dot names another inode", [](Tiny& t) { t.entry_id(D_DATA, 1, D); }, {C::DotEntry},
       BOTH},
      {"entry 0 not dot", [](Tiny& t) { t.text(t.name_at(D_DATA, 0), "x"); }, {C::DotEntry},
       BOTH},
      {"name without terminator",
       [](Tiny& t) { t.text(t.name_at(ROOT_DATA, 2), std::string(256, 'n')); },
       {C::EntryRemoved, C::OrphanConnected}, {{"a", "lost+found/#4"}, {"d/b", "d/b"}}},
      {"name not UTF-8", [](Tiny& t) { t.text(t.name_at(ROOT_DATA, 2), "\xff"); },
       {C::EntryRemoved, C::OrphanConnected}, {{"a", "lost+found/#4"}, {"d/b", "d/b"}}},
      {"name with a slash", [](Tiny& t) { t.text(t.name_at(ROOT_DATA, 2), "a/"); },
       {C::EntryRemoved, C::OrphanConnected}, {{"a", "lost+found/#4"}, {"d/b", "d/b"}}},
      {"repeated name: the directory keeps its tree in lost+found",
       [](Tiny& t) { t.text(t.name_at(ROOT_DATA, 3), "a"); },
       {C::EntryRemoved, C::OrphanConnected, C::DotEntry},
       {{"a", "a"}, {"d/b", "lost+found/#7/b"}}},
      {"entry names inode 0", [](Tiny& t) { t.entry_id(D_DATA, 2, 0); },
       {C::EntryRemoved, C::OrphanConnected}, {{"a", "a"}, {"d/b", "lost+found/#9"}}},
      {"entry names a block outside", [](Tiny& t) { t.entry_id(D_DATA, 2, 70000); },
       {C::EntryRemoved, C::OrphanConnected}, {{"a", "a"}, {"d/b", "lost+found/#9"}}},
      {"entry names a system block", [](Tiny& t) { t.entry_id(D_DATA, 2, 2); },
       {C::EntryRemoved, C::OrphanConnected}, {{"a", "a"}, {"d/b", "lost+found/#9"}}},
      {"entry names a content block", [](Tiny& t) { t.entry_id(D_DATA, 2, A0); },
       {C::EntryRemoved, C::OrphanConnected}, {{"a", "a"}, {"d/b", "lost+found/#9"}}},
      {"entry names a freed inode", [](Tiny& t) { t.mark(B, true), t.unused(6); },
       {C::EntryRemoved, C::FreeMapLeak}, {{"a", "a"}}},
      {"directory named twice", [](Tiny& t) { t.entry_id(ROOT_DATA, 2, D); },
       {C::SecondName, C::OrphanConnected}, {{"a", "lost+found/#4"}, {"d/b", "a/b"}}},
      {"directory cycle", [](Tiny& t) { t.entry_id(D_DATA, 2, 1); },
       {C::SecondName, C::OrphanConnected}, {{"a", "a"}, {"d/b", "lost+found/#9"}}},
      {"unlinked but not freed (a crash between the two)",
       [](Tiny& t) { t.size(D, 2 * ENTRY), t.nlinks(B, 0); },
       {C::LostFoundMade, C::OrphanConnected, C::LinkCount},
       {{"a", "a"}, {"d/b", "lost+found/#9"}}},
      {"an orphan when no block is marked free: lost+found takes leaked blocks, not the orphan's",
       [](Tiny& t) {
         for (uint64_t b = 11; b < 16; ++b) t.mark(b, false);
         t.unused(0), t.entry_id(ROOT_DATA, 2, 0);
       },
       {C::EntryRemoved, C::LostFoundMade, C::OrphanConnected, C::FreeMapLeak},
       {{"a", "lost+found/#4"}, {"d/b", "d/b"}}},
      {"several faults at once",
       [](Tiny& t) {
         t.nlinks(A, 7), t.mark(A1, true), t.mark(13, false), t.unused(9), t.entry_id(D_DATA, 1, B);
       },
       {C::LinkCount, C::FreeMapUsed, C::FreeMapLeak, C::UnusedBlocks, C::DotEntry}, BOTH},
  };
  return table;
}

std::set<ActionCode> codes_of(const RepairPlan& plan) {
  std::set<ActionCode> codes;
  for (const auto& action : plan.actions) codes.insert(action.code);
  return codes;
}

TEST(RepairTiny, EachCorruptionIsMendedAndUndone) {
  const std::vector<uint8_t> clean = Tiny().device->bytes();
  for (const auto& corruption : corruptions()) {
    SCOPED_TRACE(corruption.name);
    Tiny tiny;
    corruption.corrupt(tiny);
    const std::vector<uint8_t> damaged = tiny.device->bytes();
    tiny.device->clear_calls();
    const RepairPlan plan = plan_repair(*tiny.device);
    EXPECT_EQ(tiny.device->count(DevOp::Write), 0u) << "planning writes nothing";
    ASSERT_FALSE(plan.clean());
    EXPECT_TRUE(plan.after.ok()) << dump(plan);
    EXPECT_FALSE(plan.refused);
    const auto codes = codes_of(plan);
    for (const ActionCode code : corruption.actions) {
      EXPECT_TRUE(codes.contains(code)) << "no " << code_name(code) << "\n" << dump(plan);
    }

    auto repaired = device_of(damaged);
    apply(*repaired, plan);
    EXPECT_TRUE(check_volume(*repaired).ok());
    const RepairPlan again = plan_repair(*repaired);
    EXPECT_TRUE(again.clean()) << dump(again);
    const auto repaired_bytes = repaired->bytes();
    for (const auto& [before, after] : corruption.kept) {
      EXPECT_EQ(content(repaired_bytes, after), content(clean, before)) << before << " as " << after;
    }

    // A copy may have gone past the device's end; the tool cuts the image
    // file back to its old length after an undo.
    const auto super = repaired->bytes(0, 48);
    const auto undo = ostrel_fs_sfs::repair::decode_undo(ostrel_fs_sfs::repair::encode_undo(
        ostrel_fs_sfs::repair::make_undo(plan.changes, damaged.size(), repaired->size(), super)));
    ASSERT_TRUE(undo.has_value()) << undo.error();
    ASSERT_TRUE(undo_applies(*repaired, repaired->size(), *undo).has_value());
    ASSERT_TRUE(apply_undo(*repaired, *undo).has_value());
    EXPECT_EQ(repaired->bytes(0, damaged.size()), damaged);
  }
}

// The directories above an orphan connected in lost+found are on its path:
// an entry of the orphan naming the root closes a cycle, it is not a second
// name of a directory met elsewhere.
TEST(RepairTiny, AnOrphanedDirectoryNamingTheRootIsACycle) {
  Tiny tiny;
  tiny.text(tiny.name_at(ROOT_DATA, 3), "d/");  // the entry of d is removed: d is an orphan
  tiny.entry_id(D_DATA, 2, 1);                  // and its entry "b" names the root
  const RepairPlan plan = plan_repair(*tiny.device);
  EXPECT_TRUE(plan.after.ok()) << dump(plan);
  const auto second = std::find_if(plan.actions.begin(), plan.actions.end(),
                                   [](const auto& a) { return a.code == C::SecondName; });
  ASSERT_NE(second, plan.actions.end()) << dump(plan);
  EXPECT_EQ(second->mends, ostrel_fs_sfs::format::FaultCode::DirectoryCycle) << second->message;
  EXPECT_EQ(second->path, "/lost+found/#7");
}

TEST(RepairTiny, CleanImageIsLeftAlone) {
  Tiny tiny;
  tiny.device->clear_calls();
  const RepairPlan plan = plan_repair(*tiny.device);
  EXPECT_TRUE(plan.clean());
  EXPECT_TRUE(plan.actions.empty());
  EXPECT_TRUE(plan.changes.empty());
  EXPECT_EQ(tiny.device->count(DevOp::Write), 0u);
}

// Damage the repair does not mend: it changes nothing and leaves the
// checker's findings as they were.
TEST(RepairTiny, WhatIsNotMendedIsLeftAsFound) {
  const std::vector<std::pair<const char*, std::function<void(Tiny&)>>> cases = {
      {"free-map count", [](Tiny& t) { t.put32(44, 2); }},
      {"too few blocks", [](Tiny& t) { t.put32(4, 12); }},
      {"root not a directory", [](Tiny& t) { t.type(1, 1); }},
      {"root record of unknown type", [](Tiny& t) { t.type(1, 9); }},
  };
  for (const auto& [name, corrupt] : cases) {
    SCOPED_TRACE(name);
    Tiny tiny;
    corrupt(tiny);
    const RepairPlan plan = plan_repair(*tiny.device);
    EXPECT_TRUE(plan.before.usable);
    EXPECT_FALSE(plan.after.ok());
    EXPECT_TRUE(plan.changes.empty());
    EXPECT_TRUE(plan.actions.empty()) << dump(plan);
  }
  Tiny wrong_magic;
  wrong_magic.put32(0, 0x12345678);
  const RepairPlan plan = plan_repair(*wrong_magic.device);
  EXPECT_FALSE(plan.before.usable);
  EXPECT_TRUE(plan.changes.empty());
}

TEST(RepairTiny, CopiesTakeLeakedBlocksAndNoBlockAtAllRefusesTheRepair) {
  // No block is marked free, but 11-15 are leaked: the copy takes one.
  Tiny leaks;
  for (uint64_t b = 11; b < 16; ++b) leaks.mark(b, false);
  leaks.unused(0);
  leaks.direct(B, 0, A0);
  const RepairPlan plan = plan_repair(*leaks.device);
  EXPECT_TRUE(plan.after.ok()) << dump(plan);
  EXPECT_TRUE(codes_of(plan).contains(C::BlockCloned));
  // Every block is a's content (10-15 too), and b shares a's first block.
  Tiny full;
  const uint8_t zero = 0;
  full.device->poke(16 * BLOCK - 1, std::span(&zero, 1));  // the device holds all 16 blocks
  for (uint64_t b = 11; b < 16; ++b) full.mark(b, false);
  full.unused(0);
  for (int i = 2; i < 8; ++i) full.direct(A, i, static_cast<uint32_t>(8 + i));
  full.size(A, 8 * BLOCK);
  full.blocks(A, 8);
  full.direct(B, 0, A0);
  const RepairPlan refused = plan_repair(*full.device);
  ASSERT_TRUE(refused.refused) << dump(refused);
  EXPECT_TRUE(refused.changes.empty());
}

// ---------------------------------------------------------------------------
// A larger image: files with indirect and double-indirect blocks.

class Large {
 public:
  Large() {
    auto volume = tamblet_test::create_volume(8 << 20);
    auto root = volume.fs->root_inode();
    tamblet_images::populate_large(*root);
    big = root->find("big").value()->metadata().value().inode_id;
    root.reset();
    volume.fs.reset();
    device = volume.device;
  }
  std::shared_ptr<MemDevice> device;
  uint64_t big = 0;
};

TEST(RepairLarge, IndexBlockCyclesAndSharedIndexBlocksAreBroken) {
  Large large;
  if (large.big == 0) GTEST_SKIP() << "populate_large has no file \"big\"";
  const auto record = tamblet_test::stored_inode(*large.device, large.big);
  ASSERT_GE(record.blocks, 1036u);
  const std::vector<uint8_t> clean = large.device->bytes();
  // Content block 12 (entry 0 of the indirect block) is the indirect block
  // itself, and the double-indirect block's entry 0 names the same block.
  const uint32_t ind = record.indirect;
  const uint8_t as_bytes[4] = {uint8_t(ind), uint8_t(ind >> 8), uint8_t(ind >> 16), uint8_t(ind >> 24)};
  large.device->poke(uint64_t{ind} * BLOCK, as_bytes);
  large.device->poke(uint64_t{record.db_indirect} * BLOCK, as_bytes);
  ASSERT_FALSE(check_volume(*large.device).ok());
  const RepairPlan plan = plan_repair(*large.device);
  EXPECT_TRUE(plan.after.ok()) << dump(plan);
  EXPECT_TRUE(codes_of(plan).contains(C::BlockCloned)) << dump(plan);
  auto repaired = device_of(large.device->bytes());
  apply(*repaired, plan);
  EXPECT_TRUE(plan_repair(*repaired).clean());
  EXPECT_EQ(content(repaired->bytes(), "sub/n0"), content(clean, "sub/n0"));
}

// ---------------------------------------------------------------------------
// The undo file.

TEST(UndoFile, RefusesAnotherImageAChangedImageAndDamagedFiles) {
  Tiny tiny;
  tiny.nlinks(A, 5);
  const auto damaged = tiny.device->bytes();
  const RepairPlan plan = plan_repair(*tiny.device);
  auto repaired = device_of(damaged);
  apply(*repaired, plan);
  const auto undo = ostrel_fs_sfs::repair::make_undo(plan.changes, damaged.size(), damaged.size(),
                                                     repaired->bytes(0, 48));
  using ostrel_fs_sfs::repair::undo_applies;
  EXPECT_TRUE(undo_applies(*repaired, repaired->size(), undo).has_value());
  // The image as it was before the change: every block holds its old bytes
  // already, so the undo applies and changes nothing.
  EXPECT_TRUE(undo_applies(*device_of(damaged), damaged.size(), undo).has_value());
  // Another image.
  Tiny other;
  other.unused(7);
  EXPECT_FALSE(undo_applies(*other.device, other.device->size(), undo).has_value());
  // The repaired image changed again in a saved block, or in length.
  auto changed = device_of(repaired->bytes());
  const uint8_t other_count = 0x77;
  changed->poke(A * BLOCK + 6, std::span(&other_count, 1));
  const auto refusal = undo_applies(*changed, changed->size(), undo);
  ASSERT_FALSE(refusal.has_value());
  EXPECT_NE(refusal.error().find("block 4"), std::string::npos) << refusal.error();
  EXPECT_FALSE(undo_applies(*repaired, repaired->size() + 1, undo).has_value());
  // An undo that was interrupted can run again.
  ASSERT_TRUE(apply_undo(*repaired, undo).has_value());
  EXPECT_TRUE(undo_applies(*repaired, repaired->size(), undo).has_value());

  auto bytes = ostrel_fs_sfs::repair::encode_undo(undo);
  EXPECT_TRUE(ostrel_fs_sfs::repair::decode_undo(bytes).has_value());
  for (const size_t at : {size_t{0}, size_t{20}, bytes.size() / 2, bytes.size() - 1}) {
    auto broken = bytes;
    broken[at] ^= 0x40;
    EXPECT_FALSE(ostrel_fs_sfs::repair::decode_undo(broken).has_value()) << "byte " << at;
  }
  bytes.pop_back();
  EXPECT_FALSE(ostrel_fs_sfs::repair::decode_undo(bytes).has_value());
}

}  // namespace
