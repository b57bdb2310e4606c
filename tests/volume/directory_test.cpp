// Directory operations: entries, lookups, link counts, removal, renaming and
// moving, and the refusals that must leave a directory as it was.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "support/mem_device.hpp"
#include "support/sfs_fixture.hpp"
#include "support/sfs_peer.hpp"
#include "support/stub_inode.hpp"

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::INode;
using ostrel_fs::vfs::Metadata;
using ostrel_fs_sfs::INodeImpl;
using ostrel_fs_sfs::SfsTestPeer;
using ostrel_fs_sfs::SimpleFileSystem;
using tamblet_test::DevOp;
using tamblet_test::MemDevice;

using Names = std::vector<std::string>;
// Converts a block number into a device byte offset. Tests that touch stored entries directly add
// index * 260 for the entry and another 4 bytes to reach its 256-byte name field.
constexpr uint64_t BLOCK = 4096;

// Gives SfsTestPeer the concrete inode it works on. The cast yields null for an inode of another
// implementation, and callers dereference the result at once, so pass only inodes that come from
// an SFS volume.
std::shared_ptr<INodeImpl> as_sfs(const std::shared_ptr<INode>& inode) {
  return std::dynamic_pointer_cast<INodeImpl>(inode);
}

// A failed listing is recorded without stopping the test and comes back as an empty list. Since
// even an empty directory lists "." and "..", a comparison with expected names then fails as well.
Names names(INode& dir) {
  auto listed = dir.list();
  EXPECT_TRUE(listed.has_value());
  return listed.value_or(Names{});
}

// Both helpers read the metadata afresh on each call, so they show the count at that moment.
// value() throws if the metadata cannot be read, which ends the test instead of comparing a
// made-up number.
uint64_t links(INode& inode) { return inode.metadata().value().link_count; }
uint64_t id_of(INode& inode) { return inode.metadata().value().inode_id; }

// Everything a directory operation could change in `dirs`: each entry's name,
// inode and that inode's link count and size.
std::string dump(const std::vector<std::shared_ptr<INode>>& dirs) {
  // Tests take this string before a refused operation and compare it afterwards, so a partial
  // change shows up as a text difference. Only the directories passed in are covered, so a test
  // must list each one that the operation could touch.
  std::string out;
  for (const auto& dir : dirs) {
    const auto meta = dir->metadata().value();
    out += fmt::format("[{} links {} size {}]", meta.inode_id, meta.link_count, meta.size);
    // The loop has no bound of its own: it ends at the first index that gives an error. That is
    // normally the index just past the last entry, but a damaged entry would end it too and hide
    // those behind it.
    for (uint64_t i = 0;; ++i) {
      const auto entry = dir->get_entry_with_metadata(i);
      if (!entry) break;
      out += fmt::format(" {}={}/{}/{}", entry->second, entry->first.inode_id,
                         entry->first.link_count, entry->first.size);
    }
    out += "\n";
  }
  return out;
}

// An inode of another implementation.
class ForeignINode final : public tamblet_test::StubINode {
 public:
  // Poses as a healthy directory with two links, so a refusal cannot be put down to its type:
  // NotSameFs has to come from noticing that the inode belongs to another implementation.
  R<Metadata> metadata() override {
    Metadata m;
    m.file_type = FileType::Dir;
    m.link_count = 2;
    return m;
  }
};

// Starts each test on a fresh 8 MiB volume with only the root directory. Tests that need a nearly
// full volume call mount_new again with a smaller size, which replaces this one.
class DirectoryTest : public tamblet_test::MountedVolumeTest {
 protected:
  void SetUp() override { mount_new(8 * tamblet_test::MIB); }

  // Creates an entry and returns its inode. A failure is recorded but does not stop the test, and
  // the result is then null. Ignoring the result leaves no handle behind, which matters where a
  // test counts the blocks freed by an unlink.
  std::shared_ptr<INode> make(INode& dir, const std::string& name,
                              FileType type = FileType::File) {
    auto made = dir.create(name, type, 0777);
    EXPECT_TRUE(made.has_value()) << name << ": " << (made ? "" : fmt::format("{}", made.error()));
    return made.value_or(nullptr);
  }
};

// A directory's link count is its name in the parent, its own ".", and one ".." for each
// subdirectory. So the new directory has 2, and the root goes from 2 to 3.
TEST_F(DirectoryTest, NewDirectoryHasDotEntriesAndLinkCounts) {
  auto dir = make(*root, "d", FileType::Dir);
  EXPECT_EQ(names(*dir), (Names{".", ".."}));
  EXPECT_EQ(dir->find(".").value(), dir);
  EXPECT_EQ(dir->find("..").value(), root);
  EXPECT_EQ(root->find("d").value(), dir);
  EXPECT_EQ(links(*root), 3U);
  EXPECT_EQ(links(*dir), 2U);
  // Two entries of 260 bytes each: "." and ".." are stored entries and count towards the size.
  EXPECT_EQ(dir->metadata()->size, 520U);
  EXPECT_EQ(dir->metadata()->file_type, FileType::Dir);
  EXPECT_EQ(dir->get_entry(2).error(), FsError::EntryNotFound);
  EXPECT_EQ(dir->get_entry_with_metadata(2).error(), FsError::EntryNotFound);
  // Entry 1 is "..", so its metadata is that of the parent: inode 1, the root, with the link count
  // already raised by this directory.
  const auto up = dir->get_entry_with_metadata(1).value();
  EXPECT_EQ(up.second, "..");
  EXPECT_EQ(up.first.inode_id, 1U);
  EXPECT_EQ(up.first.link_count, 3U);

  auto file = make(*root, "f");
  EXPECT_EQ(links(*file), 1U);
  // Index 3, because ".", ".." and "d" hold 0 to 2 and a new entry is appended.
  EXPECT_EQ(root->get_entry_with_metadata(3).value().first.inode_id, id_of(*file));
  EXPECT_EQ(root->find("missing").error(), FsError::EntryNotFound);
  EXPECT_EQ(root->find("F").error(), FsError::EntryNotFound);  // case-sensitive
  // Directory operations on a file.
  EXPECT_EQ(file->get_entry(0).error(), FsError::NotDir);
  EXPECT_EQ(file->get_entry_with_metadata(0).error(), FsError::NotDir);
  EXPECT_EQ(file->find(".").error(), FsError::NotDir);
  EXPECT_EQ(file->list().error(), FsError::NotDir);
  EXPECT_EQ(file->create("x", FileType::File, 0).error(), FsError::NotDir);
  EXPECT_EQ(file->link("x", file).error(), FsError::NotDir);
  EXPECT_EQ(file->unlink("x").error(), FsError::NotDir);
  EXPECT_EQ(file->move_("x", root, "y").error(), FsError::NotDir);
  // Here the file is the target rather than the source. "f" does exist in the root, so the refusal
  // is about the target not being a directory.
  EXPECT_EQ(root->move_("f", file, "y").error(), FsError::NotDir);

  // The handles are dropped before the remount and looked up again after it, so the checks below
  // rest on what was stored and not on objects kept from before.
  dir.reset();
  file.reset();
  remount();
  EXPECT_EQ(links(*root), 3U);
  EXPECT_EQ(names(*root), (Names{".", "..", "d", "f"}));
  auto again = root->find("d").value();
  EXPECT_EQ(links(*again), 2U);
  EXPECT_EQ(again->find("..").value(), root);
  EXPECT_EQ(id_of(*again->find(".").value()), id_of(*again));
}

// With the two dot entries this makes 18 entries, or 4680 bytes, so the directory needs a second
// block and entry 15 straddles the boundary at 4096.
TEST_F(DirectoryTest, EntriesSpanningTheFirstBlockBoundaryStayIntact) {
  auto dir = make(*root, "d", FileType::Dir);
  Names want = {".", ".."};
  std::vector<uint64_t> ids;
  for (int i = 0; i < 16; ++i) {
    // Each name has its own fill letter, from 'a' to 'p', and distinct first and last bytes, so a
    // name that is cut short, shifted or joined to the wrong second half would not compare equal.
    std::string name(250, static_cast<char>('a' + i));
    name[0] = static_cast<char>('0' + i % 10);
    name.back() = '!';
    ids.push_back(id_of(*make(*dir, name)));
    want.push_back(name);
  }
  // Run once on the live directory and once after a remount. The offset of 2 between i and the
  // entry index skips "." and "..".
  const auto check = [&](INode& d) {
    EXPECT_EQ(d.metadata()->size, 4680U);
    EXPECT_EQ(d.metadata()->block_count, 2U);
    EXPECT_EQ(names(d), want);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(id_of(*d.find(want[i + 2]).value()), ids[i]) << i;
      EXPECT_EQ(d.get_entry_with_metadata(i + 2).value().first.inode_id, ids[i]);
    }
  };
  check(*dir);
  // Entry 15 is content bytes 3900..4159: the last 64 bytes of its name field
  // (name bytes 192..255) open the directory's second content block.
  const auto second = SfsTestPeer::get_disk_block_id(*as_sfs(dir), 1).value();
  // The name field of entry 15 starts at 3900 + 4 = 3904, so its byte 192 falls at 4096, the start
  // of the second block.
  const auto tail = device->bytes(second * BLOCK, 64);
  std::vector<uint8_t> expect(64, 0);
  // want[15] is the name made with i = 13, which is 250 bytes long. Its bytes 192 to 249 give 57
  // times 'n' and the closing '!', and the remaining 6 bytes of the field must be zero padding.
  std::copy(want[15].begin() + 192, want[15].end(), expect.begin());
  EXPECT_EQ(tail, expect);

  dir.reset();
  remount();
  check(*root->find("d").value());
}

// Entries stay contiguous because the last one is copied over the removed one. With a, b, c at 2
// to 4, removing "a" puts "c" at 2 and leaves "b" at 3, so the order of the entries is not kept.
TEST_F(DirectoryTest, UnlinkMovesTheLastEntryIntoTheHole) {
  for (const char* n : {"a", "b", "c"}) make(*root, n);
  const uint64_t free_before = free_blocks();
  ASSERT_TRUE(root->unlink("a").has_value());
  EXPECT_EQ(names(*root), (Names{".", "..", "c", "b"}));
  EXPECT_EQ(root->metadata()->size, 4 * 260U);
  // An empty file owns only its inode block. No handle to "a" is held, so that block comes back as
  // soon as the last link goes.
  EXPECT_EQ(free_blocks(), free_before + 1);
  EXPECT_EQ(root->find("a").error(), FsError::EntryNotFound);
  EXPECT_EQ(root->unlink("a").error(), FsError::EntryNotFound);
  // "b" is at index 3, the end of the list, so there is nothing to move and the directory only
  // shrinks.
  ASSERT_TRUE(root->unlink("b").has_value());  // the last entry itself
  EXPECT_EQ(names(*root), (Names{".", "..", "c"}));
  EXPECT_EQ(links(*root), 2U);
  remount();
  EXPECT_EQ(names(*root), (Names{".", "..", "c"}));
}

// Damage met while the entry is removed (as a served volume meets it, inside
// a report scope) fails the unlink, or the move onto the child's name, before
// any link is given up: the child is still named and keeps the links that its
// names account for.
TEST_F(DirectoryTest, UnlinkThatCannotRemoveTheEntryKeepsEveryLink) {
  struct Case {
    const char* label;
    FileType type;
    bool by_move;  // displaced by a move within the folder rather than unlinked
  };
  const Case cases[] = {{"file unlinked", FileType::File, false},
                        {"folder unlinked", FileType::Dir, false},
                        {"file displaced by a move", FileType::File, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FileType type = c.type;
    // Each case gets its own volume, since a case ends with the child unlinked and the link counts
    // changed.
    mount_new(8 * tamblet_test::MIB);
    auto child = make(*root, "child", type);
    // The order of creation sets the layout: "child" at 2, "other" at 3 and "last" at 4. "other"
    // is what the move case renames, and "last" is the entry that has to fill the hole.
    make(*root, "other");
    make(*root, "last");
    const uint64_t child_links = links(*child);
    const uint64_t root_links = links(*root);
    const auto entries = SfsTestPeer::get_disk_block_id(*as_sfs(root), 0).value();
    // The last entry, which is read to be moved into the removed one's slot,
    // cannot be read; the child's own entry, read to find it, can.
    device->fail_when([&](const tamblet_test::DevCall& call) {
      return call.op == DevOp::Read && call.offset == entries * BLOCK + 4 * 260;
    });
    {
      // Damage met while this object is alive surfaces as a thrown DamageError. The braces end its
      // life before the checks that follow.
      const ostrel_fs::util::ReportDamage served;
      if (c.by_move) {
        EXPECT_THROW((void)root->move_("other", root, "child"), ostrel_fs::util::DamageError);
      } else {
        EXPECT_THROW((void)root->unlink("child"), ostrel_fs::util::DamageError);
      }
    }
    // The fault has to go before the checks, because the later unlink must read the same entry to
    // finish its work.
    device->clear_faults();
    EXPECT_TRUE(root->find("child").has_value());
    EXPECT_EQ(links(*child), child_links);
    EXPECT_EQ(links(*root), root_links);
    ASSERT_TRUE(root->unlink("child").has_value()) << "and a later unlink still works";
    // A file loses the one link of its name. A folder loses two, its name in the root and its own
    // ".", which takes it from 2 to 0.
    EXPECT_EQ(links(*child), child_links - (type == FileType::Dir ? 2 : 1));
  }
}

// Covers both sides of the emptiness rule: a directory with an entry besides "." and ".." is
// refused with nothing changed, and the same directory can be removed once that entry is gone.
TEST_F(DirectoryTest, NonEmptyDirectoryIsKeptUntilEmptied) {
  auto dir = make(*root, "d", FileType::Dir);
  auto file = make(*dir, "f");
  const auto before = dump({root, dir});
  EXPECT_EQ(root->unlink("d").error(), FsError::DirNotEmpty);
  EXPECT_EQ(dump({root, dir}), before);
  EXPECT_EQ(links(*file), 1U);

  ASSERT_TRUE(dir->unlink("f").has_value());
  EXPECT_EQ(links(*file), 0U);
  ASSERT_TRUE(root->unlink("d").has_value());
  EXPECT_EQ(links(*root), 2U);
  EXPECT_EQ(links(*dir), 0U);
  EXPECT_EQ(names(*root), (Names{".", ".."}));
  // Both inodes have no links left, but the test still holds them, so their blocks are in use at
  // this point. Only dropping the handles below gives them back.
  const uint64_t free_held = free_blocks();
  file.reset();
  dir.reset();
  // File inode + directory inode and content block.
  EXPECT_EQ(free_blocks(), free_held + 3);
  // Two separate tallies of the free space must agree, so a block released in one but not in the
  // other would show here.
  EXPECT_EQ(tamblet_test::free_bit_count(*volume), tamblet_test::unused_blocks(*volume));
}

// The removed directory stays usable for reading as long as a handle is held, but it must not gain
// entries, since nothing would lead to them.
TEST_F(DirectoryTest, RemovedDirectoryRefusesChangesButStillAnswers) {
  auto dir = make(*root, "d", FileType::Dir);
  auto file = make(*root, "f");
  const uint64_t free_before = free_blocks();
  ASSERT_TRUE(root->unlink("d").has_value());
  EXPECT_EQ(dir->create("x", FileType::File, 0).error(), FsError::DirRemoved);
  // Elsewhere a block device is refused with InvalidParam, so this shows that the check for a
  // removed directory comes before the check of the type.
  EXPECT_EQ(dir->create("x", FileType::BlockDevice, 0).error(), FsError::DirRemoved);
  EXPECT_EQ(dir->link("x", file).error(), FsError::DirRemoved);
  EXPECT_EQ(dir->unlink("x").error(), FsError::DirRemoved);
  // Likewise ahead of the rule on dot entries, which would answer IsDir on a directory that is
  // still linked.
  EXPECT_EQ(dir->unlink(".").error(), FsError::DirRemoved);
  EXPECT_EQ(dir->move_("x", root, "y").error(), FsError::DirRemoved);
  // A removed directory is refused as a target too, and "f" has to stay in the root, as the next
  // line checks.
  EXPECT_EQ(root->move_("f", dir, "f").error(), FsError::DirRemoved);
  EXPECT_EQ(names(*root), (Names{".", "..", "f"}));
  EXPECT_EQ(free_blocks(), free_before);

  EXPECT_EQ(dir->find(".").value(), dir);
  EXPECT_EQ(dir->find("..").value(), root);
  EXPECT_EQ(names(*dir), (Names{".", ".."}));
  dir.reset();
  // The inode block and the one content block that held "." and ".." are freed only when the last
  // handle goes.
  EXPECT_EQ(free_blocks(), free_before + 2);
}

TEST_F(DirectoryTest, LinksCountEntries) {
  auto dir = make(*root, "d", FileType::Dir);
  auto file = make(*root, "f");
  ASSERT_EQ(file->write_at(0, std::vector<uint8_t>{1, 2, 3}).value(), 3U);
  ASSERT_TRUE(root->link("g", file).has_value());
  EXPECT_EQ(links(*file), 2U);
  EXPECT_EQ(root->link("g", file).error(), FsError::EntryExist);
  EXPECT_EQ(root->link("d", file).error(), FsError::EntryExist);
  EXPECT_EQ(links(*file), 2U);
  ASSERT_TRUE(dir->link("h", file).has_value());
  EXPECT_EQ(links(*file), 3U);
  EXPECT_EQ(root->find("g").value(), file);
  EXPECT_EQ(dir->find("h").value(), file);
  EXPECT_EQ(root->create("g", FileType::File, 0).error(), FsError::EntryExist);
  EXPECT_EQ(root->create("d", FileType::Dir, 0).error(), FsError::EntryExist);
  EXPECT_EQ(root->create(".", FileType::File, 0).error(), FsError::EntryExist);

  ASSERT_TRUE(root->unlink("f").has_value());
  EXPECT_EQ(links(*file), 2U);
  // Drops the test's own handle while "g" and "h" remain, so the content read next must have
  // survived on the strength of those links alone.
  file.reset();
  std::vector<uint8_t> bytes(3);
  EXPECT_EQ(root->find("g").value()->read_at(0, bytes).value(), 3U);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));

  const uint64_t free_before = free_blocks();
  ASSERT_TRUE(root->unlink("g").has_value());
  ASSERT_TRUE(dir->unlink("h").has_value());
  // One inode block and one block for the three bytes of content. The count reached zero only with
  // the second unlink, and no handle is held by then.
  EXPECT_EQ(free_blocks(), free_before + 2);

  // A held inode whose count fell to 0 can be linked again.
  auto orphan = make(*root, "o");
  // The handle keeps the inode alive at count 0. Linking it again must bring the count to 1, so
  // that dropping the handle afterwards does not free an inode that "back" names.
  ASSERT_TRUE(root->unlink("o").has_value());
  ASSERT_TRUE(dir->link("back", orphan).has_value());
  EXPECT_EQ(links(*orphan), 1U);
  const uint64_t id = id_of(*orphan);
  orphan.reset();
  EXPECT_FALSE(tamblet_test::is_free(*volume, id));
  EXPECT_EQ(id_of(*dir->find("back").value()), id);
}

// Link and move need both inodes on the same volume, because an entry stores only an inode number,
// which would mean something else on another volume. The second volume here is of the same
// implementation, so checking the type alone would not be enough.
TEST_F(DirectoryTest, InodesOfOtherImplementationsOrVolumesAreRefused) {
  auto file = make(*root, "f");
  auto foreign = std::make_shared<ForeignINode>();
  auto other = tamblet_test::create_volume(8 * tamblet_test::MIB);
  auto other_root = other.fs->root_inode();
  auto other_file = make(*other_root, "of");
  auto other_dir = make(*other_root, "od", FileType::Dir);
  // Both volumes are recorded, since a move refused halfway could have changed the target as well
  // as the source.
  const auto before = dump({root});
  const auto other_before = dump({other_root});

  EXPECT_EQ(root->link("x", foreign).error(), FsError::NotSameFs);
  EXPECT_EQ(root->link("x", other_file).error(), FsError::NotSameFs);
  EXPECT_EQ(root->link("x", nullptr).error(), FsError::NotSameFs);
  EXPECT_EQ(root->link("f", foreign).error(), FsError::EntryExist);  // the name comes first
  EXPECT_EQ(root->move_("f", foreign, "f").error(), FsError::NotSameFs);
  EXPECT_EQ(root->move_("f", other_root, "f").error(), FsError::NotSameFs);
  EXPECT_EQ(root->move_("f", other_dir, "g").error(), FsError::NotSameFs);
  EXPECT_EQ(root->move_("f", nullptr, "g").error(), FsError::NotSameFs);
  EXPECT_EQ(root->move_(".", foreign, "g").error(), FsError::IsDir);  // before the target
  EXPECT_EQ(dump({root}), before);
  EXPECT_EQ(dump({other_root}), other_before);
  EXPECT_EQ(links(*other_file), 1U);
}

// A second name for a directory would give it two parents while it has only one "..". Replacing or
// removing a dot entry would break the links that the counts are built on.
TEST_F(DirectoryTest, DotEntriesAndDirectoriesCannotBeLinkedRemovedOrOverwritten) {
  auto dir = make(*root, "d", FileType::Dir);
  auto sub = make(*dir, "s", FileType::Dir);
  auto file = make(*dir, "f");
  const auto before = dump({root, dir, sub});
  EXPECT_EQ(root->link("x", dir).error(), FsError::IsDir);
  EXPECT_EQ(root->link("x", root).error(), FsError::IsDir);
  for (const char* dot : {".", ".."}) {
    SCOPED_TRACE(dot);
    EXPECT_EQ(dir->unlink(dot).error(), FsError::IsDir);
    EXPECT_EQ(dir->move_(dot, dir, "x").error(), FsError::IsDir);
    EXPECT_EQ(dir->move_(dot, root, "x").error(), FsError::IsDir);
    EXPECT_EQ(dir->move_("f", dir, dot).error(), FsError::IsDir);
    EXPECT_EQ(dir->move_("f", sub, dot).error(), FsError::IsDir);
    EXPECT_EQ(dir->move_("s", root, dot).error(), FsError::IsDir);
    // The source name does not exist, yet the answer is IsDir: a dot name as the target is refused
    // before the source is looked up.
    EXPECT_EQ(dir->move_("missing", root, dot).error(), FsError::IsDir);
  }
  EXPECT_EQ(dump({root, dir, sub}), before);
  EXPECT_EQ(sub->find("..").value(), dir);
}

// A rename within one directory rewrites the name where it stands. "b" is at index 3, and "z" must
// be there afterwards, with the same inode and still one link, and not at the end of the list.
TEST_F(DirectoryTest, RenameInPlaceKeepsTheIndex) {
  for (const char* n : {"a", "b", "c"}) make(*root, n);
  const uint64_t b = id_of(*root->find("b").value());
  ASSERT_TRUE(root->move_("b", root, "z").has_value());
  EXPECT_EQ(names(*root), (Names{".", "..", "a", "z", "c"}));
  EXPECT_EQ(id_of(*root->find("z").value()), b);
  EXPECT_EQ(links(*root->find("z").value()), 1U);
  EXPECT_EQ(root->find("b").error(), FsError::EntryNotFound);
  EXPECT_EQ(links(*root), 2U);
  remount();
  EXPECT_EQ(names(*root), (Names{".", "..", "a", "z", "c"}));
}

TEST_F(DirectoryTest, MoveToAnotherDirectoryAppendsThereAndFillsTheHole) {
  auto src = make(*root, "src", FileType::Dir);
  auto dst = make(*root, "dst", FileType::Dir);
  for (const char* n : {"a", "b", "c"}) make(*src, n);
  make(*dst, "x");
  const uint64_t a = id_of(*src->find("a").value());
  // Neither directory crosses a block boundary here and no inode is created or freed, so the move
  // must leave the number of free blocks as it was.
  const uint64_t free_before = free_blocks();
  ASSERT_TRUE(src->move_("a", dst, "m").has_value());
  // The hole left by "a" is filled by the last entry, just as after an unlink, while the target
  // gets the new name at its end.
  EXPECT_EQ(names(*src), (Names{".", "..", "c", "b"}));
  EXPECT_EQ(names(*dst), (Names{".", "..", "x", "m"}));
  EXPECT_EQ(id_of(*dst->find("m").value()), a);
  EXPECT_EQ(links(*dst->find("m").value()), 1U);
  EXPECT_EQ(links(*src), 2U);
  EXPECT_EQ(links(*dst), 2U);
  EXPECT_EQ(free_blocks(), free_before);
  src.reset();
  dst.reset();
  remount();
  EXPECT_EQ(names(*root->find("src").value()), (Names{".", "..", "c", "b"}));
  EXPECT_EQ(id_of(*root->find("dst").value()->find("m").value()), a);
}

// Moving a folder also changes the folder itself: its ".." has to name the new parent. The link
// that this entry stands for goes from the old parent, 3 to 2, to the new one, 2 to 3, while the
// folder's own count stays at 2.
TEST_F(DirectoryTest, MovingASubdirectoryRepointsItsParent) {
  auto src = make(*root, "src", FileType::Dir);
  auto dst = make(*root, "dst", FileType::Dir);
  auto sub = make(*src, "sub", FileType::Dir);
  make(*sub, "inside");
  EXPECT_EQ(links(*src), 3U);
  ASSERT_TRUE(src->move_("sub", dst, "sub2").has_value());
  EXPECT_EQ(links(*src), 2U);
  EXPECT_EQ(links(*dst), 3U);
  EXPECT_EQ(links(*sub), 2U);
  EXPECT_EQ(sub->find("..").value(), dst);
  EXPECT_EQ(names(*sub), (Names{".", "..", "inside"}));
  EXPECT_EQ(names(*src), (Names{".", ".."}));
  // Only now empty, the old parent can go.
  ASSERT_TRUE(root->unlink("src").has_value());
  EXPECT_EQ(root->unlink("dst").error(), FsError::DirNotEmpty);
  // The number is kept because the handles are dropped before the remount, and the parent is then
  // recognised by its number.
  const uint64_t dst_id = id_of(*dst);
  src.reset();
  dst.reset();
  sub.reset();
  remount();
  auto moved = root->find("dst").value()->find("sub2").value();
  EXPECT_EQ(id_of(*moved->find("..").value()), dst_id);
  EXPECT_EQ(links(*root->find("dst").value()), 3U);
  EXPECT_EQ(links(*root), 3U);
}

TEST_F(DirectoryTest, MoveOntoAnExistingNameReplacesItAsUnlinkWould) {
  auto src = make(*root, "src", FileType::Dir);
  auto dst = make(*root, "dst", FileType::Dir);
  auto moving = make(*src, "a");
  auto shared = make(*dst, "x");
  // The second name keeps the inode in use after "x" is displaced, so its count must go from 2 to
  // 1 and not to 0.
  ASSERT_TRUE(root->link("x2", shared).has_value());
  auto lone = make(*dst, "y");
  // 5000 bytes need two content blocks. With the inode that makes the three blocks expected back
  // once the file is displaced and released.
  ASSERT_EQ(lone->write_at(0, std::vector<uint8_t>(5000, 9)).value(), 5000U);

  // Displacing a name of an inode that has another one.
  ASSERT_TRUE(src->move_("a", dst, "x").has_value());
  EXPECT_EQ(dst->find("x").value(), moving);
  EXPECT_EQ(links(*shared), 1U);
  EXPECT_EQ(links(*moving), 1U);
  EXPECT_EQ(root->find("x2").value(), shared);
  // "x" left slot 2 to the last entry and came back at the end.
  EXPECT_EQ(names(*dst), (Names{".", "..", "y", "x"}));
  EXPECT_EQ(names(*src), (Names{".", ".."}));

  // Displacing the only name: the inode goes once released.
  make(*src, "b");
  ASSERT_TRUE(src->move_("b", dst, "y").has_value());
  EXPECT_EQ(links(*lone), 0U);
  const uint64_t free_held = free_blocks();
  lone.reset();
  EXPECT_EQ(free_blocks(), free_held + 3);
  // "y" was at index 2 and the last entry "x" at 3. Removing "y" moves "x" into its slot, and the
  // new "y" is appended.
  EXPECT_EQ(names(*dst), (Names{".", "..", "x", "y"}));

  // Within one directory: entries ".", "..", "p", "q", "r"; "p" onto "q".
  auto same = make(*root, "same", FileType::Dir);
  auto p = make(*same, "p");
  auto q = make(*same, "q");
  make(*same, "r");
  ASSERT_TRUE(same->move_("p", same, "q").has_value());
  // "q" at index 3 goes first and "r" takes its slot. "p" at index 2 is then renamed where it
  // stands, which gives "q", "r".
  EXPECT_EQ(names(*same), (Names{".", "..", "q", "r"}));
  EXPECT_EQ(same->find("q").value(), p);
  EXPECT_EQ(links(*q), 0U);
  EXPECT_EQ(links(*p), 1U);

  // The displaced name is another name of the moved inode itself.
  ASSERT_TRUE(same->link("p2", p).has_value());
  ASSERT_TRUE(same->move_("q", same, "p2").has_value());
  EXPECT_EQ(names(*same), (Names{".", "..", "p2", "r"}));
  EXPECT_EQ(links(*p), 1U);
  ASSERT_TRUE(dst->link("p3", p).has_value());
  // The same situation across two directories: "p2" leaves this one, and "p3" in the other still
  // names the inode.
  ASSERT_TRUE(same->move_("p2", dst, "p3").has_value());
  EXPECT_EQ(names(*same), (Names{".", "..", "r"}));
  EXPECT_EQ(dst->find("p3").value(), p);
  EXPECT_EQ(links(*p), 1U);
  const uint64_t p_id = id_of(*p);
  p.reset();
  // With the handle gone, only the link from "p3" keeps the inode. Had the moves counted one link
  // too few, its block would be free by now.
  EXPECT_FALSE(tamblet_test::is_free(*volume, p_id));
  EXPECT_EQ(tamblet_test::free_bit_count(*volume), tamblet_test::unused_blocks(*volume));
}

// A move from "src" to "dst" on a full volume, while another thread takes
// every block that comes free (simulated: each device call the move makes
// first takes any free block). "dst" holds 15 entries, so a new name needs a
// second block; or 16, with the new name already there (a file that has a
// second name in the root), so removing that entry would free the second
// block and appending the moved one would need it back.
struct FullVolumeMove {
  const char* name;
  FileType moved_type;
  bool onto_existing_name;
};

// GoogleTest finds this function by argument type and uses it to print the parameter, so a failure
// shows the case's name and not the raw bytes of the struct.
void PrintTo(const FullVolumeMove& move, std::ostream* out) { *out << move.name; }

// Combines the volume and helpers of DirectoryTest with the parameter access that TEST_P requires.
class FullVolumeMoveTest : public DirectoryTest,
                           public ::testing::WithParamInterface<FullVolumeMove> {};

// A move either happens whole or changes nothing: a new name cannot get its
// block (NoDeviceSpace), and a displaced name is overwritten in place, which
// needs no block at all.
TEST_P(FullVolumeMoveTest, HappensWholeOrChangesNothing) {
  const FullVolumeMove& move = GetParam();
  mount_new(128 * 1024);  // 32 blocks
  auto src = make(*root, "src", FileType::Dir);
  auto dst = make(*root, "dst", FileType::Dir);
  auto moved = make(*src, "m", move.moved_type);
  auto displaced = make(*dst, "g");
  ASSERT_TRUE(root->link("g2", displaced).has_value());
  // ".", ".." and "g" plus 12 files are 15 entries, 3900 bytes, which fit in one block. A 13th
  // file makes it 16 entries, 4160 bytes, and so two blocks.
  for (int i = 0; i < (move.onto_existing_name ? 13 : 12); ++i) make(*dst, fmt::format("f{}", i));
  ASSERT_EQ(dst->metadata()->block_count, move.onto_existing_name ? 2U : 1U);
  while (free_blocks() > 0) ASSERT_TRUE(SfsTestPeer::alloc_block(*volume).has_value());
  std::vector<std::shared_ptr<INode>> dirs = {root, src, dst};
  // A moved folder is recorded too, because its ".." must still name the old parent if the move is
  // refused.
  if (move.moved_type == FileType::Dir) dirs.push_back(moved);
  const auto before = dump(dirs);

  // The hook always returns false, so no device call fails. It is used only for its side effect:
  // whatever the move has freed by the time of a device call is taken at once.
  device->fail_when([this](const tamblet_test::DevCall&) {
    while (free_blocks() > 0) (void)SfsTestPeer::alloc_block(*volume);
    return false;
  });
  const auto result = src->move_("m", dst, move.onto_existing_name ? "g" : "new");
  device->clear_faults();

  if (!move.onto_existing_name) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), FsError::NoDeviceSpace);
    EXPECT_EQ(dump(dirs), before);
  } else {
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    EXPECT_EQ(dst->find("g").value(), moved);
    EXPECT_EQ(src->find("m").error(), FsError::EntryNotFound);
    EXPECT_EQ(links(*displaced), 1U);
    EXPECT_EQ(root->find("g2").value(), displaced);
    // As a removal of "g" and an append would leave them.
    Names want = {".", "..", "f12"};
    // "g" was at index 2 and f0 to f12 at 3 to 15. The last entry, f12, takes the slot of "g", f0
    // to f11 keep their places, and "g" comes back at index 15.
    for (int i = 0; i < 12; ++i) want.push_back(fmt::format("f{}", i));
    want.push_back("g");
    EXPECT_EQ(names(*dst), want);
    if (move.moved_type == FileType::Dir) {
      EXPECT_EQ(moved->find("..").value(), dst);
      EXPECT_EQ(links(*src), 2U);
      EXPECT_EQ(links(*dst), 3U);
    }
  }
  // Holds for both outcomes. A refused move must hold on to nothing and release nothing, and in a
  // completed one the displaced file still has "g2" and the target still needs its second block.
  EXPECT_EQ(free_blocks(), 0U);
  EXPECT_EQ(tamblet_test::free_bit_count(*volume), tamblet_test::unused_blocks(*volume));
}

// The last argument turns each case's name into the suffix of the test name. Such names must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FullVolumeMoveTest,
                         ::testing::Values(FullVolumeMove{"FileToNewName", FileType::File, false},
                                           FullVolumeMove{"DirToNewName", FileType::Dir, false},
                                           FullVolumeMove{"FileOntoName", FileType::File, true},
                                           FullVolumeMove{"DirOntoName", FileType::Dir, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectoryTest, MoveOntoADirectoryNeedsItEmpty) {
  auto src = make(*root, "src", FileType::Dir);
  auto dst = make(*root, "dst", FileType::Dir);
  auto moving = make(*src, "m", FileType::Dir);
  auto full = make(*dst, "full", FileType::Dir);
  make(*full, "keep");
  auto empty = make(*dst, "empty", FileType::Dir);
  make(*src, "file");

  const auto before = dump({root, src, dst, full});
  EXPECT_EQ(src->move_("m", dst, "full").error(), FsError::DirNotEmpty);
  // A plain file moved onto a folder gets the same answer as a folder does: what counts here is
  // that the target has entries, not that the two types differ.
  EXPECT_EQ(src->move_("file", dst, "full").error(), FsError::DirNotEmpty);
  EXPECT_EQ(dump({root, src, dst, full}), before);

  // dst: 2 + full + empty = 4; src: 2 + m = 3.
  EXPECT_EQ(links(*dst), 4U);
  EXPECT_EQ(links(*src), 3U);
  ASSERT_TRUE(src->move_("m", dst, "empty").has_value());
  EXPECT_EQ(links(*empty), 0U);
  EXPECT_EQ(links(*dst), 4U);  // lost empty's "..", gained m's
  EXPECT_EQ(links(*src), 2U);
  EXPECT_EQ(links(*moving), 2U);
  EXPECT_EQ(dst->find("empty").value(), moving);
  EXPECT_EQ(moving->find("..").value(), dst);
  // "empty" was the last entry, at index 3. Removing it moves nothing, and the new entry is
  // appended at the same index.
  EXPECT_EQ(names(*dst), (Names{".", "..", "full", "empty"}));
  const uint64_t free_held = free_blocks();
  empty.reset();
  // The displaced folder's inode block and its single content block, held until now by the handle.
  EXPECT_EQ(free_blocks(), free_held + 2);
}

TEST_F(DirectoryTest, MoveOntoItsOwnNameChangesNothing) {
  auto dir = make(*root, "d", FileType::Dir);
  for (const char* n : {"a", "b"}) make(*dir, n);
  make(*dir, "s", FileType::Dir);
  const auto before = dump({root, dir});
  for (const char* n : {"a", "b", "s"}) {
    SCOPED_TRACE(n);
    // Clearing the record of calls first means the count below covers this move alone. Zero writes
    // shows that the entry is not rewritten with the same content, which comparing the dumps could
    // not tell.
    device->clear_calls();
    ASSERT_TRUE(dir->move_(n, dir, n).has_value());
    EXPECT_EQ(device->count(DevOp::Write), 0U);
    EXPECT_EQ(dump({root, dir}), before);
  }
  // Identical names are not enough for success: the entry must exist before a move onto itself
  // counts as done.
  EXPECT_EQ(dir->move_("missing", dir, "missing").error(), FsError::EntryNotFound);
}

// The source has to be looked up before the target's old entry is removed. In the other order a
// failed move would already have cost "x" or "y" its name.
TEST_F(DirectoryTest, MoveOfAMissingNameDisplacesNothing) {
  auto src = make(*root, "src", FileType::Dir);
  auto dst = make(*root, "dst", FileType::Dir);
  auto x = make(*dst, "x");
  make(*src, "y");
  const auto before = dump({root, src, dst});
  EXPECT_EQ(src->move_("missing", dst, "x").error(), FsError::EntryNotFound);
  EXPECT_EQ(src->move_("missing", src, "y").error(), FsError::EntryNotFound);
  EXPECT_EQ(dump({root, src, dst}), before);
  EXPECT_EQ(links(*x), 1U);
}

// Such a move would cut the folder off from the root and leave it in a loop with itself. The
// targets lie zero, one and two levels below "a", so comparing only the source with the target
// would not catch them all.
TEST_F(DirectoryTest, DirectoryCannotMoveIntoItselfOrBelowItself) {
  auto a = make(*root, "a", FileType::Dir);
  auto b = make(*a, "b", FileType::Dir);
  auto c = make(*b, "c", FileType::Dir);
  auto other = make(*root, "other", FileType::Dir);
  const auto before = dump({root, a, b, c, other});
  EXPECT_EQ(root->move_("a", a, "x").error(), FsError::InvalidParam);
  EXPECT_EQ(root->move_("a", b, "x").error(), FsError::InvalidParam);
  EXPECT_EQ(root->move_("a", c, "x").error(), FsError::InvalidParam);
  EXPECT_EQ(a->move_("b", c, "x").error(), FsError::InvalidParam);
  // Source and target name are both "b", but the target directory is "b" itself, so this is a move
  // into itself and not the harmless move onto its own name.
  EXPECT_EQ(a->move_("b", b, "b").error(), FsError::InvalidParam);
  EXPECT_EQ(dump({root, a, b, c, other}), before);
  // Sideways and upwards moves are fine.
  ASSERT_TRUE(b->move_("c", other, "c").has_value());
  ASSERT_TRUE(root->move_("a", other, "a").has_value());
  EXPECT_EQ(a->find("..").value(), other);
  EXPECT_EQ(c->find("..").value(), other);
  // 2 of its own plus the ".." of "a" and of "c", which are now side by side. The root keeps 2
  // plus the ".." of "other".
  EXPECT_EQ(links(*other), 4U);
  EXPECT_EQ(links(*root), 3U);
  ASSERT_TRUE(other->move_("a", root, "a").has_value());
  EXPECT_EQ(a->find("..").value(), root);
  // "c" was below "a" when the test began but is now inside "other". The refusal must follow the
  // present tree and not the one at creation.
  EXPECT_EQ(root->move_("other", c, "o").error(), FsError::InvalidParam);
}

TEST_F(DirectoryTest, LinkCountsStopAt65535) {
  auto dir = make(*root, "d", FileType::Dir);
  auto file = make(*root, "f");
  // The count is set directly in the inode to get within one link of the limit. It no longer
  // matches the number of names, so the checks here look only at how the count changes.
  SfsTestPeer::disk_inode(*as_sfs(file)).write()->get_mut().nlinks = 65534;
  ASSERT_TRUE(root->link("g", file).has_value());
  EXPECT_EQ(links(*file), 65535U);
  auto before = dump({root, dir});
  EXPECT_EQ(dir->link("h", file).error(), FsError::InvalidParam);
  EXPECT_EQ(dump({root, dir}), before);

  auto sub = make(*dir, "sub", FileType::Dir);
  auto full = make(*root, "full", FileType::Dir);
  SfsTestPeer::disk_inode(*as_sfs(full)).write()->get_mut().nlinks = 65535;
  const uint64_t free_now = free_blocks();
  before = dump({root, dir, full});
  // A new subdirectory would add its ".." to the parent's count, which is already at 65535. The
  // refusal must also leave no block taken for the inode that was not created.
  EXPECT_EQ(full->create("s", FileType::Dir, 0).error(), FsError::InvalidParam);
  EXPECT_EQ(dir->move_("sub", full, "sub").error(), FsError::InvalidParam);
  EXPECT_EQ(dump({root, dir, full}), before);
  EXPECT_EQ(free_blocks(), free_now);
  EXPECT_EQ(sub->find("..").value(), dir);
  // What does not add a link to it still works.
  ASSERT_TRUE(full->create("file", FileType::File, 0).has_value());
  ASSERT_TRUE(dir->move_("sub", dir, "renamed").has_value());
  EXPECT_EQ(links(*full), 65535U);
}

TEST_F(DirectoryTest, UnsupportedTypesAreRefusedAfterTheNameCheck) {
  make(*root, "x");
  const uint64_t free_before = free_blocks();
  const auto before = dump({root});
  // An existing name is reported ahead of the unsupported type. The loop below uses a free name,
  // so there the type is what is refused.
  EXPECT_EQ(root->create("x", FileType::BlockDevice, 0).error(), FsError::EntryExist);
  for (const auto type : {FileType::BlockDevice, FileType::NamedPipe, FileType::Socket}) {
    EXPECT_EQ(root->create2("y", type, 0, 0).error(), FsError::InvalidParam);
  }
  EXPECT_EQ(dump({root}), before);
  EXPECT_EQ(free_blocks(), free_before);
}

// The name field has 256 bytes and the stored name ends with a zero byte, which leaves 255 for the
// name itself. The limit counts bytes and not characters.
TEST_F(DirectoryTest, NamesUpTo255BytesAreStoredWhole) {
  std::string longest;
  for (int i = 0; i < 127; ++i) longest += "\xc3\xa9";  // é, two bytes
  longest += "a";
  ASSERT_EQ(longest.size(), 255U);
  // Only length is at stake here: an empty name, one with a slash and a single space are stored
  // like others, as the directory layer takes a name whole and does not read it as a path.
  const std::vector<std::string> accepted = {longest, std::string(255, 'z'), "", "a/b", " "};
  for (const auto& name : accepted) make(*root, name);
  Names want = {".", ".."};
  want.insert(want.end(), accepted.begin(), accepted.end());
  EXPECT_EQ(names(*root), want);
  for (const auto& name : accepted) {
    EXPECT_TRUE(root->find(name).has_value()) << name;
  }
  EXPECT_EQ(root->get_entry_with_metadata(2).value().second, longest);

  auto dir = make(*root, "d", FileType::Dir);
  auto file = root->find("a/b").value();
  const std::string too_long(256, 'q');
  const uint64_t free_before = free_blocks();
  const auto before = dump({root, dir});
  EXPECT_EQ(root->create(too_long, FileType::File, 0).error(), FsError::InvalidParam);
  EXPECT_EQ(root->create(too_long, FileType::Dir, 0).error(), FsError::InvalidParam);
  EXPECT_EQ(dir->link(too_long, file).error(), FsError::InvalidParam);
  EXPECT_EQ(root->move_("a/b", dir, too_long).error(), FsError::InvalidParam);
  EXPECT_EQ(root->move_("a/b", root, too_long).error(), FsError::InvalidParam);
  EXPECT_EQ(root->move_("a/b", root, longest + "x").error(), FsError::InvalidParam);
  // Looking up a name that is too long is not an invalid request. No entry can carry it, so the
  // answer is simply that it was not found.
  EXPECT_EQ(root->find(too_long).error(), FsError::EntryNotFound);
  EXPECT_EQ(dump({root, dir}), before);
  EXPECT_EQ(free_blocks(), free_before);

  // The longest allowed length has to work for a move as well as for a create, just one byte below
  // the length refused above.
  ASSERT_TRUE(root->move_("a/b", dir, std::string(255, 'm')).has_value());
  EXPECT_TRUE(dir->find(std::string(255, 'm')).has_value());
  dir.reset();
  file.reset();
  remount();
  EXPECT_TRUE(root->find(longest).has_value());
  EXPECT_EQ(root->get_entry(2).value(), longest);
}

// A name the entry format cannot carry faithfully (not UTF-8, or with a zero
// byte) must not become an entry that no lookup finds: it is either refused
// with nothing changed, or stored so that it is found, listed and not added
// twice.
TEST_F(DirectoryTest, NamesThatCannotRoundTripAreNotStoredAsLostEntries) {
  auto dir = make(*root, "d", FileType::Dir);
  auto file = make(*root, "f");
  // In order: a byte that UTF-8 does not use, a two-byte sequence cut after its first byte, an
  // encoded surrogate, and a name with a zero byte inside. The last needs its length given, or the
  // string would end at "a".
  const std::vector<std::string> odd = {"\xff", "a\xc3", "\xed\xa0\x80", std::string("a\0b", 3)};
  using Op = std::function<ostrel_fs::vfs::FsResult<void>(const std::string&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"create", [&](const std::string& n) -> ostrel_fs::vfs::FsResult<void> {
         // The created inode is dropped and only success or error is passed on, so that the three
         // operations share one signature.
         const auto made = dir->create(n, FileType::File, 0);
         if (!made) return std::unexpected(made.error());
         return {};
       }},
      {"link", [&](const std::string& n) { return dir->link(n, file); }},
      {"move", [&](const std::string& n) {
         // Each move uses up a name "m", so it is made here. If the move is refused, "m" is
         // removed again, because the caller compares the directories with their state before this
         // call.
         EXPECT_TRUE(root->link("m", file).has_value());
         const auto moved = root->move_("m", dir, n);
         if (!moved) {
           EXPECT_TRUE(root->unlink("m").has_value());
         }
         return moved;
       }},
  };
  for (const auto& name : odd) {
    for (const auto& [what, op] : ops) {
      SCOPED_TRACE(what + " " + testing::PrintToString(name));
      const auto before = dump({root, dir});
      const auto done = op(name);
      if (!done) {
        EXPECT_EQ(done.error(), FsError::InvalidParam);
        EXPECT_EQ(dump({root, dir}), before);
        continue;
      }
      EXPECT_TRUE(dir->find(name).has_value()) << "stored but cannot be found";
      EXPECT_FALSE(dir->link(name, file).has_value()) << "stored twice";
      const auto listed = names(*dir);
      EXPECT_TRUE(std::find(listed.begin(), listed.end(), name) != listed.end())
          << "stored but not listed";
      // Takes the name out again so that the next operation starts with it unused. Otherwise it
      // would fail because the entry exists.
      ASSERT_TRUE(dir->unlink(name).has_value());
    }
  }
}

TEST_F(DirectoryTest, DamagedEntryNamesNeverMatchAndStopTheListing) {
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) make(*root, n);
  const auto block = SfsTestPeer::get_disk_block_id(*as_sfs(root), 0).value();
  const auto poke_name = [&](uint64_t index, std::vector<uint8_t> field) {
    // Filling up to 256 bytes replaces the whole field, so nothing of the old name is left behind
    // the new bytes.
    field.resize(256, 0);
    device->poke(block * BLOCK + index * 260 + 4, field);
  };
  poke_name(3, std::vector<uint8_t>(256, 'A'));          // "b": no zero byte
  poke_name(4, {0xff, 0xfe});                             // "c": not UTF-8
  poke_name(5, {'o', 'k', 0xff});                         // "d": valid prefix, bad tail
  poke_name(6, {'f', 'i', 'n', 'e', 0, 0xff, 0xff, 'x'});  // "e": garbage after the zero
  // The damage is on the image when it is mounted: the name index built by
  // the creates above mirrors the entries as the library wrote them.
  remount();

  // Neither length may match the field without a zero byte: it is not cut to the longest legal
  // name, nor is it accepted as a name of 256 bytes.
  EXPECT_EQ(root->find(std::string(255, 'A')).error(), FsError::EntryNotFound);
  EXPECT_EQ(root->find(std::string(256, 'A')).error(), FsError::EntryNotFound);
  EXPECT_EQ(root->find("\xff\xfe").error(), FsError::EntryNotFound);
  EXPECT_EQ(root->find("ok").error(), FsError::EntryNotFound);
  EXPECT_EQ(root->find("ok\xff").error(), FsError::EntryNotFound);
  // The name ends at the first zero byte and what follows is ignored, so this entry is intact in
  // spite of the bytes behind it. "f" comes after the damaged entries and must be found as well.
  EXPECT_TRUE(root->find("fine").has_value());
  EXPECT_TRUE(root->find("f").has_value());
  EXPECT_TRUE(root->find("a").has_value());
  EXPECT_EQ(root->create("f", FileType::File, 0).error(), FsError::EntryExist);

  // Reading a damaged entry by its index gives DeviceError, which a caller can tell apart from the
  // EntryNotFound that marks the end of the directory.
  for (const uint64_t index : {3, 4, 5}) {
    EXPECT_EQ(root->get_entry(index).error(), FsError::DeviceError) << index;
    EXPECT_EQ(root->get_entry_with_metadata(index).error(), FsError::DeviceError) << index;
  }
  EXPECT_EQ(root->get_entry(6).value(), "fine");
  // The listing ends before entry 3, the first damaged one, so "fine" and "f" are missing from it
  // although a lookup finds them.
  EXPECT_EQ(names(*root), (Names{".", "..", "a"}));
}

TEST_F(DirectoryTest, FailedCreateLeavesNothingBehind) {
  mount_new(128 * 1024);  // 32 blocks, 28 free with the root
  // 13 files and the two dot entries fill 3900 bytes of the root's only block. One more entry
  // would end at 4160, past 4096, so the next create has to add a block.
  for (int i = 0; i < 13; ++i) make(*root, fmt::format("n{}", i));
  ASSERT_EQ(root->metadata()->size, 15 * 260U);
  // One block left: the new inode fits, but the root's growth does not.
  while (free_blocks() > 1) ASSERT_TRUE(SfsTestPeer::alloc_block(*volume).has_value());
  const auto before = dump({root});
  for (const auto type : {FileType::File, FileType::Dir, FileType::SymLink,
                          FileType::CharDevice}) {
    const auto made = root->create2("late", type, 0, 0);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), FsError::NoDeviceSpace);
    // The block taken for the new inode must be given back when the entry cannot be added. A leak
    // would leave 0 here and make the next type fail for a different reason.
    EXPECT_EQ(free_blocks(), 1U);
    EXPECT_EQ(dump({root}), before);
  }
  EXPECT_EQ(root->metadata()->block_count, 1U);
  EXPECT_EQ(tamblet_test::free_bit_count(*volume), 1U);
  EXPECT_EQ(tamblet_test::unused_blocks(*volume), 1U);
}

}  // namespace

namespace {

// A directory of a volume formatted in this run that grows entry by entry
// finds its last block once per block rather than once per entry: past its
// direct blocks every lookup of the map is a device read (two in the
// double-indirect range), so 40,000 appends took one and a half reads each.
TEST(DirectoryAppendReads, GrowingEntryByEntryReadsTheMapOncePerBlock) {
  const auto volume = tamblet_test::create_volume(tamblet_test::TOOL_CAPACITY);
  const std::shared_ptr<INode> root = volume.fs->root_inode();
  constexpr int ENTRIES = 40000;
  // Leaves out the calls made while the volume was created, so that the count below belongs to the
  // appends.
  volume.device->clear_calls();
  for (int k = 0; k < ENTRIES; ++k) {
    ASSERT_TRUE(root->create(fmt::format("e{:05}", k), FileType::File, 0777).has_value());
  }
  // 40,002 entries of 260 bytes take 2,540 blocks. This check guards the test itself: on a smaller
  // directory the limit on reads would prove little.
  ASSERT_GT(root->metadata().value().block_count, 1036u);
  // The limit is fewer than one read per append on average, counted before the listing below adds
  // reads of its own.
  EXPECT_LT(volume.device->count(DevOp::Read), static_cast<size_t>(ENTRIES));
  EXPECT_EQ(names(*root).size(), ENTRIES + 2u);
}

}  // namespace
