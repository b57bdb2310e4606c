// The directory name index: the index on its own against a plain model, and
// on a volume, where every lookup must give what a scan of the stored
// entries from the start would give, in damaged directories too, without
// reading the entries it does not need.

#include "ostrel-fs-sfs/src/lib/dir_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "support/mem_device.hpp"
#include "support/sfs_fixture.hpp"
#include "support/sfs_peer.hpp"

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::INode;
using ostrel_fs_sfs::DirIndex;
using ostrel_fs_sfs::INodeImpl;
using ostrel_fs_sfs::SfsTestPeer;
using tamblet_test::DevOp;

using Model = std::vector<std::optional<std::string>>;
constexpr uint64_t BLOCK = 4096;
constexpr uint64_t ENTRY = 260;

std::optional<uint64_t> first_in(const Model& model, const std::string& name) {
  for (uint64_t i = 0; i < model.size(); ++i) {
    if (model[i] == name) return i;
  }
  return std::nullopt;
}

// Random pushes, renames and removals on a few names, many of them twice,
// some positions without a name; after each step every name's first position
// must be the model's.
TEST(DirIndexTest, FirstPositionFollowsPushesRenamesAndRemovals) {
  const std::vector<std::string> pool = {"", "a", "b", "c", "long name " + std::string(200, 'z')};
  std::mt19937 random(7);
  const auto pick = [&]() -> std::optional<std::string> {
    const auto k = random() % (pool.size() + 1);
    if (k == pool.size()) return std::nullopt;
    return pool[k];
  };
  DirIndex index;
  Model model;
  index.start();
  for (int step = 0; step < 4000; ++step) {
    const auto what = model.empty() ? 0 : random() % 3;
    if (what == 0 && model.size() < 40) {
      const auto name = pick();
      index.push(name);
      model.push_back(name);
    } else if (what == 1) {
      const auto at = random() % model.size();
      const auto name = pick();
      index.rename(at, name);
      model[at] = name;
    } else {
      const auto at = random() % model.size();
      index.remove_moving_last(at);
      model[at] = model.back();
      model.pop_back();
    }
    ASSERT_TRUE(index.mirrors(model.size())) << "step " << step;
    for (const auto& name : pool) {
      ASSERT_EQ(index.first(name), first_in(model, name)) << "step " << step << " name " << name;
    }
  }
  index.drop();
  EXPECT_FALSE(index.mirrors(0));
  EXPECT_EQ(index.first("a"), std::nullopt);
}

class NameIndexTest : public tamblet_test::MountedVolumeTest {
 protected:
  void SetUp() override { mount_new(8 * tamblet_test::MIB); }

  std::shared_ptr<INode> make(INode& dir, const std::string& name) {
    auto made = dir.create(name, FileType::File, 0777);
    EXPECT_TRUE(made.has_value()) << name;
    return made.value_or(nullptr);
  }

  // Writes `name` over the stored name of entry `index` of `dir`, straight on
  // the device (the entry must lie in the directory's first block).
  void poke_name(INode& dir, uint64_t index, const std::string& name) {
    const auto block = SfsTestPeer::get_disk_block_id(dynamic_cast<INodeImpl&>(dir), 0).value();
    std::vector<uint8_t> field(name.begin(), name.end());
    field.resize(256, 0);
    device->poke(block * BLOCK + index * ENTRY + 4, field);
  }
};

// What a scan from the first entry finds for `name`: the inode of the first
// entry carrying it, or nothing.
std::optional<uint64_t> scanned(INode& dir, const std::string& name) {
  for (uint64_t i = 0;; ++i) {
    const auto entry = dir.get_entry_with_metadata(i);
    if (!entry) {
      if (entry.error() == FsError::EntryNotFound) return std::nullopt;
      continue;  // a damaged name: never a match
    }
    if (entry->second == name) return entry->first.inode_id;
  }
}

std::optional<uint64_t> found(INode& dir, const std::string& name) {
  const auto inode = dir.find(name);
  if (!inode) return std::nullopt;
  return (*inode)->metadata().value().inode_id;
}

TEST_F(NameIndexTest, OnANameStoredTwiceTheFirstEntryWins) {
  // ".", "..", then x, a, b, y at 2..5; b becomes a second "x", y a second "a".
  const auto id_of_new = [&](const char* name) { return make(*root, name)->metadata()->inode_id; };
  const uint64_t x_id = id_of_new("x"), a_id = id_of_new("a");
  const uint64_t b_id = id_of_new("b"), y_id = id_of_new("y");
  poke_name(*root, 5, "a");
  poke_name(*root, 4, "x");
  remount();

  EXPECT_EQ(found(*root, "a"), a_id);
  EXPECT_EQ(found(*root, "x"), x_id);
  EXPECT_EQ(root->create("a", FileType::File, 0).error(), FsError::EntryExist);
  EXPECT_EQ(root->link("x", root->find("a").value()).error(), FsError::EntryExist);

  // Unlinking the first "x" moves the last entry (the second "a") into its
  // slot, ahead of the first "a": it is now the one found, and the second "x"
  // is the only one left.
  ASSERT_TRUE(root->unlink("x").has_value());
  EXPECT_EQ(found(*root, "a"), y_id);
  EXPECT_EQ(found(*root, "x"), b_id);
  // Renaming the first "a" uncovers the other one.
  ASSERT_TRUE(root->move_("a", root, "c").has_value());
  EXPECT_EQ(found(*root, "c"), y_id);
  EXPECT_EQ(found(*root, "a"), a_id);
  for (const auto* name : {"a", "x", "c", "y", "b"}) {
    EXPECT_EQ(found(*root, name), scanned(*root, name)) << name;
  }
}

// Creates, links, unlinks, renames and moves between two directories, on a
// volume small enough that some of them run out of room, starting from a
// root that carries names twice: after every step each name is found where a
// scan finds it.
TEST_F(NameIndexTest, LookupsAgreeWithAScanThroughRandomChanges) {
  mount_new(256 * 1024);  // 64 blocks
  for (const auto* name : {"n0", "n1", "n2", "n3", "n4", "n5"}) make(*root, name);
  poke_name(*root, 6, "n1");
  poke_name(*root, 7, "n0");
  remount();
  auto other = root->create("sub", FileType::Dir, 0).value();
  const std::vector<std::shared_ptr<INode>> dirs = {root, other};
  std::vector<std::string> pool;
  for (int i = 0; i < 12; ++i) pool.push_back(fmt::format("n{}", i));
  std::mt19937 random(11);
  const auto name = [&] { return pool[random() % pool.size()]; };
  for (int step = 0; step < 600; ++step) {
    auto& dir = dirs[random() % 2];
    auto& to = dirs[random() % 2];
    switch (random() % 5) {
      case 0: (void)dir->create(name(), FileType::File, 0); break;
      case 1: (void)dir->unlink(name()); break;
      case 2: (void)dir->move_(name(), to, name()); break;
      case 3: {
        const auto target = dir->find(name());
        if (target && (*target)->metadata()->file_type == FileType::File) {
          (void)to->link(name(), *target);
        }
        break;
      }
      default: (void)dir->find(name()); break;
    }
    for (const auto& d : dirs) {
      for (const auto& n : pool) {
        ASSERT_EQ(found(*d, n), scanned(*d, n)) << "step " << step << " name " << n;
      }
    }
  }
}

TEST_F(NameIndexTest, LookupsInALargeDirectoryReadOnlyTheEntryFound) {
  mount_new(32 * tamblet_test::MIB);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(root->create(fmt::format("file{}", i), FileType::File, 0).has_value());
  }
  remount();
  ASSERT_TRUE(root->find("file0").has_value());  // builds the index
  device->clear_calls();
  ASSERT_TRUE(root->find("file2999").has_value());
  // The entry found (two blocks at most, each with its indirect entry) and the
  // inode it names; a scan would read every one of the directory's blocks.
  EXPECT_LE(device->count(DevOp::Read), 5U);
  device->clear_calls();
  EXPECT_EQ(root->find("missing").error(), FsError::EntryNotFound);
  EXPECT_EQ(root->create("file1500", FileType::File, 0).error(), FsError::EntryExist);
  EXPECT_LE(device->count(DevOp::Read), 4U);
  device->clear_calls();
  ASSERT_TRUE(root->create("new", FileType::File, 0).has_value());
  ASSERT_TRUE(root->unlink("file7").has_value());
  EXPECT_LE(device->count(DevOp::Read), 24U) << "no scan of the 3000 entries";
  EXPECT_EQ(found(*root, "new"), scanned(*root, "new"));
  EXPECT_EQ(root->get_entry(9).value(), "new") << "the last entry moved into file7's slot";
}

TEST_F(NameIndexTest, ListingReadsTheEntriesInRuns) {
  mount_new(32 * tamblet_test::MIB);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(root->create(fmt::format("file{}", i), FileType::File, 0).has_value());
  }
  const uint64_t blocks = root->metadata()->block_count;
  device->clear_calls();
  const auto listed = root->list().value();
  ASSERT_EQ(listed.size(), 3002U);
  EXPECT_EQ(listed[2], "file0");
  EXPECT_EQ(listed.back(), "file2999");
  // A read per content block and its block-map entry at most, not a read
  // per entry.
  EXPECT_LE(device->count(DevOp::Read), 2 * blocks + 2);
  const auto run = root->get_entries(2999, 10).value();
  EXPECT_EQ(run, (std::vector<std::string>{"file2997", "file2998", "file2999"}));
  EXPECT_EQ(root->get_entries(3002, 1).error(), FsError::EntryNotFound);
  EXPECT_EQ(make(*root, "f")->get_entries(0, 1).error(), FsError::NotDir);
}

// A directory whose blocks do not cover its size (a damaged image): entries
// that can be read are found and listed, the listing stops at the first one
// that cannot, and the directory can still grow.
// A directory whose size claims more entries than its blocks hold is a
// damaged record: it is refused when it is looked up, and its parent's index
// goes on answering.
TEST_F(NameIndexTest, DirectoryShorterThanItsSizeIsRefused) {
  auto sub = root->create("sub", FileType::Dir, 0777).value();
  for (int i = 0; i < 100; ++i) make(*sub, fmt::format("n{}", i));
  auto& dir = dynamic_cast<INodeImpl&>(*sub);
  ASSERT_EQ(SfsTestPeer::disk_inode(dir).read()->get().blocks, 7U);
  SfsTestPeer::disk_inode(dir).write()->get_mut().size = 300 * ENTRY;
  sub.reset();
  remount();
  EXPECT_EQ(root->find("sub").error(), FsError::DeviceError);
  const auto late = root->create("late", FileType::File, 0).value();
  EXPECT_EQ(found(*root, "late"), late->metadata()->inode_id);
}

}  // namespace
