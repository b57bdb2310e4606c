// The consistency checker on in-memory images: volumes the library makes are
// clean; a table of small corruptions, each a few byte writes on a tiny image,
// is caught with the inode and block it names; loops of blocks and of
// directories end; the device is only ever read.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "support/mem_device.hpp"
#include "support/sample_images.hpp"
#include "support/sfs_fixture.hpp"
#include "support/tiny_image.hpp"

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::INode;
using ostrel_fs_sfs::SimpleFileSystem;
using ostrel_fs_sfs::check::check_volume;
using ostrel_fs_sfs::check::CheckReport;
using ostrel_fs_sfs::check::Violation;
using tamblet_test::DevOp;
using tamblet_test::MemDevice;

constexpr uint64_t BLOCK = 4096;
// An entry is a 4-byte inode number followed by a 256-byte name, so entry 2 starts at byte 520 of
// its directory's content.
constexpr uint64_t ENTRY = 260;

// Gives one line per violation, with "-" for an absent inode or block. Several tests compare this
// text whole, so its wording, its order and its final newline are part of what they expect.
std::string dump(const CheckReport& report) {
  std::string out = report.usable ? "" : "(unusable)\n";
  for (const auto& v : report.violations) {
    out += fmt::format("{} [inode {} block {}]\n", v.message,
                       v.inode ? fmt::format("{}", *v.inode) : "-",
                       v.block ? fmt::format("{}", *v.block) : "-");
  }
  return out;
}

// The tests here compare messages and the numbers a violation names; the
// catalogue codes are compared by the shared table of corruptions.
CheckReport without_codes(CheckReport report) {
  // The report is taken by value, so the caller's copy keeps its codes. Clearing them lets a
  // violation compare equal to one built by v(), which leaves the code empty.
  for (auto& violation : report.violations) violation.code = {};
  return report;
}

// Checks `device` and makes sure the check only read it.
CheckReport check_read_only(MemDevice& device) {
  const auto before = device.bytes();
  // Forgetting earlier calls makes the counts cover this check alone. Tests that limit the number
  // of reads after calling this function depend on that too.
  device.clear_calls();
  auto report = check_volume(device);
  EXPECT_EQ(device.count(DevOp::Write), 0u);
  EXPECT_EQ(device.count(DevOp::Sync), 0u);
  // The counters catch write and sync calls; comparing the bytes also catches a change that came
  // about in another way.
  EXPECT_EQ(device.bytes(), before);
  return without_codes(std::move(report));
}

std::shared_ptr<INode> make(INode& dir, const std::string& name, FileType type) {
  // A failed create is recorded as a test failure under the entry's name, and the caller then gets
  // a null pointer.
  auto made = dir.create(name, type, 0777);
  EXPECT_TRUE(made.has_value()) << name;
  return made.value_or(nullptr);
}

void fill(INode& file, uint64_t length) {
  std::vector<uint8_t> data(length);
  // The pattern starts 3, 10, 17 and wraps at 256, so byte 37 is 6. It repeats every 256 bytes,
  // which gives each full block of a file the same content.
  for (uint64_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  // ASSERT_EQ works only in a function returning void, and on failure it leaves this helper, not
  // the test that called it. A write that fails counts as 0 bytes.
  ASSERT_EQ(file.write_at(0, data).value_or(0), length);
}

uint64_t id_of(INode& inode) { return inode.metadata().value().inode_id; }

// ---------------------------------------------------------------------------
// Images the library makes are clean.

TEST(CheckClean, FreshVolumesOfSeveralSizes) {
  // 61441 is 15 blocks of 4096 bytes plus one byte, so it reaches the smallest volume's 16 blocks
  // only when rounded up. A free-map block has 32768 bits, one per block: 2^27 bytes are exactly
  // 32768 blocks and need one free-map block, while one byte more calls for a second.
  for (const uint64_t capacity : {uint64_t{61441}, uint64_t{1} << 27, (uint64_t{1} << 27) + 1,
                                  tamblet_test::TOOL_CAPACITY}) {
    auto volume = tamblet_test::create_volume(capacity);
    // The file system object goes first, so the checker judges the stored bytes with nothing else
    // working on the device.
    volume.fs.reset();
    const auto report = check_read_only(*volume.device);
    EXPECT_TRUE(report.ok()) << capacity << "\n" << dump(report);
  }
}

// Files on both sides of the 12- and 1036-block thresholds, a second-level
// block whose entries are all in use, a directory spanning several blocks,
// nested directories, hard links, a removal (blocks returned), a move and a
// truncation: all clean.
TEST(CheckClean, ManyFilesAcrossTheBlockMapThresholds) {
  // The eight files in the root need 7265 content blocks together, over 28 MiB, so a much smaller
  // volume could not hold them.
  auto volume = tamblet_test::create_volume(32 * tamblet_test::MIB);
  {
    // The inner scope ends all the inode handles before the file system is synced and reset below.
    auto root = volume.fs->root_inode();
    // An inode names 12 blocks directly and 1024 more through its indirect block, which makes
    // 1036. Each second-level block adds 1024, so 2060 fills the first one exactly and 2061 needs
    // another.
    for (const uint64_t blocks : {11, 12, 13, 1035, 1036, 1037, 2060, 2061}) {
      auto file = make(*root, fmt::format("f{}", blocks), FileType::File);
      // Odd counts stop 100 bytes short of a block boundary and even ones end on it. Both need the
      // full count: 13 * 4096 - 100 = 53148 bytes still take 13 blocks.
      fill(*file, blocks * BLOCK - (blocks % 2 ? 100 : 0));
    }
    auto dir = make(*root, "dir", FileType::Dir);
    auto sub = make(*dir, "sub", FileType::Dir);
    // With ".", ".." and "sub" the directory reaches 43 entries, or 11180 bytes, which take three
    // blocks. The files grow from empty to 11700 bytes.
    for (int i = 0; i < 40; ++i) {
      auto file = make(*dir, fmt::format("entry-{:02}", i), FileType::File);
      fill(*file, static_cast<uint64_t>(i) * 300);
    }
    // After the two links below, f13 has three names in three directories, and the checker
    // compares its link count with the number of entries naming it.
    auto linked = root->find("f13").value();
    ASSERT_TRUE(dir->link("again", linked).has_value());
    ASSERT_TRUE(sub->link("third", linked).has_value());
    ASSERT_TRUE(root->unlink("f1035").has_value());
    ASSERT_TRUE(dir->unlink("entry-07").has_value());
    // Moving a directory between parents has to change its ".." and the link counts of both
    // parents, since each directory is expected to have 2 plus its number of subdirectories.
    ASSERT_TRUE(dir->move_("sub", root, "moved").has_value());
    // Shrinking from 2061 blocks to the 2 that 5000 bytes need must give up the indirect,
    // double-indirect and second-level blocks as well. Any left in the inode would be reported as
    // not needed.
    ASSERT_TRUE(root->find("f2061").value()->resize(5000).has_value());
    // The handle obtained before the move is used again here, so the new file must land in the
    // directory under its new name.
    make(*sub, "empty", FileType::File);
    make(*root, "link", FileType::SymLink);
  }
  ASSERT_TRUE(volume.fs->sync().has_value());
  volume.fs.reset();
  const auto report = check_read_only(*volume.device);
  EXPECT_TRUE(report.ok()) << dump(report);
}

// ---------------------------------------------------------------------------
// The tiny image every corruption starts from (support/tiny_image.hpp).
using Tiny = tamblet_test::TinyImage;
// A, D and B are inode numbers and also the numbers of the blocks holding those records, which is
// why the cases pass them as either. The other names are content blocks: A0 and A1 belong to inode
// 4, D_DATA to directory 7 and B0 to inode 9.
constexpr uint64_t ROOT_DATA = Tiny::ROOT_DATA, A = Tiny::A, A0 = Tiny::A0, A1 = Tiny::A1,
                   D = Tiny::D, D_DATA = Tiny::D_DATA, B = Tiny::B, B0 = Tiny::B0;

// The tiny image is clean, and its layout is as the cases assume.
TEST(CheckTiny, TheUndamagedImageIsClean) {
  Tiny tiny;
  const auto report = check_read_only(*tiny.device);
  EXPECT_TRUE(report.ok()) << dump(report);
}

// One way to damage a fresh tiny image and the violation it must cause. An edit can break several
// rules at once, so the expected violation need not be the only one.
struct Damage {
  const char* name;
  std::function<void(Tiny&)> corrupt;
  Violation expected;  // must be among the violations found
};

// Builds an expected violation. The last two fields stay empty, so a report has to pass through
// without_codes before its violations can equal this one.
Violation v(std::string message, std::optional<uint64_t> inode, std::optional<uint64_t> block) {
  return {std::move(message), inode, block, {}, {}};
}
constexpr std::nullopt_t NONE = std::nullopt;

// The table is built on the first call and shared afterwards. Its functions keep no state, so the
// cases do not depend on their order.
const std::vector<Damage>& damages() {
  // Offsets 4 and 44 are the super block's counts of blocks and of free-map blocks. Blocks 11 to
  // 15 start out free, so 11 and 12 can serve as surplus index blocks. A case that also calls
  // unused keeps the super block in step with the free map: marking block 12 used leaves 4 free
  // blocks instead of 5, and only the leak remains to be reported.
  static const std::vector<Damage> table = {
      {"free-map count", [](Tiny& t) { t.put32(44, 2); },
       v("super block: 2 free-map blocks, but 16 blocks need 1", NONE, 0)},
      {"too few blocks", [](Tiny& t) { t.put32(4, 12); },
       v("super block: 12 blocks, fewer than the 16 of the smallest volume", NONE, 0)},
      {"unused count", [](Tiny& t) { t.unused(6); },
       v("super block: 6 unused blocks, but the free map marks 5 blocks free", NONE, 0)},
      {"used block marked free", [](Tiny& t) { t.mark(A0, true); },
       v("block 5: used by inode 4 but marked free", A, A0)},
      {"inode marked free", [](Tiny& t) { t.mark(B, true), t.unused(6); },
       v("block 9: used by inode 9 but marked free", B, B)},
      {"system block marked free", [](Tiny& t) { t.mark(2, true); },
       v("free map: system block 2 is marked free", NONE, 2)},
      {"bit beyond the volume", [](Tiny& t) { t.mark(20, true); },
       v("free map: 1 block beyond the volume's 16 blocks is marked free (first: block 20)", NONE,
         20)},
      {"leaked block", [](Tiny& t) { t.mark(12, false), t.unused(4); },
       v("block 12: marked used but reachable from nothing", NONE, 12)},
      {"block used twice", [](Tiny& t) { t.direct(B, 0, A0); },
       v("inode 9: content block 0 is block 5, already content of inode 4", B, A0)},
      {"content in an inode block", [](Tiny& t) { t.direct(B, 0, A); },
       v("inode 9: content block 0 is block 4, already the record of inode 4", B, A)},
      {"block outside the volume", [](Tiny& t) { t.direct(A, 1, 99); },
       v("inode 4: content block 1 is block 99, outside the volume of 16 blocks", A, 99)},
      {"system block as content", [](Tiny& t) { t.direct(A, 1, 2); },
       v("inode 4: content block 1 is block 2, a system block", A, 2)},
      {"missing content block", [](Tiny& t) { t.direct(A, 1, 0); },
       v("inode 4: content block 1 has no block", A, NONE)},
      {"blocks against size", [](Tiny& t) { t.blocks(A, 3); },
       v("inode 4: 3 blocks for size 5000, which needs 2", A, NONE)},
      {"indirect block not needed", [](Tiny& t) { t.indirect(A, 11); },
       v("inode 4: indirect block 11 present, but 2 blocks need none", A, 11)},
      {"indirect block missing", [](Tiny& t) { t.size(A, 12 * BLOCK), t.blocks(A, 12); },
       v("inode 4: 12 blocks but no indirect block", A, NONE)},
      {"double-indirect block not needed", [](Tiny& t) { t.db_indirect(A, 12); },
       v("inode 4: double-indirect block 12 present, but 2 blocks need none", A, 12)},
      {"double-indirect block missing",
       [](Tiny& t) { t.size(A, 1036 * BLOCK), t.blocks(A, 1036), t.indirect(A, 11); },
       v("inode 4: 1036 blocks but no double-indirect block", A, NONE)},
      {"unaddressable block count", [](Tiny& t) { t.blocks(A, 2000000); },
       v("inode 4: 2000000 blocks, more than a block map can address (1049612)", A, NONE)},
      {"unknown type code", [](Tiny& t) { t.type(B, 9); },
       v("inode 9: unknown type code 9", B, NONE)},
      {"root not a directory", [](Tiny& t) { t.type(1, 1); },
       v("inode 1: the root is not a directory (type code 1)", 1, NONE)},
      {"file link count", [](Tiny& t) { t.nlinks(A, 2); },
       v("inode 4: link count 2, but 1 entry names it", A, NONE)},
      {"directory link count", [](Tiny& t) { t.nlinks(1, 2); },
       v("directory 1: link count 2, expected 3 (2 + 1 subdirectory)", 1, NONE)},
      {"directory size", [](Tiny& t) { t.size(1, 781); },
       v("directory 1: size 781 is not a whole number of 260-byte entries", 1, NONE)},
      {"directory too small", [](Tiny& t) { t.size(D, 260); },
       v("directory 7: size 260 is too small for \".\" and \"..\"", D, NONE)},
      {"dot names another inode", [](Tiny& t) { t.entry_id(ROOT_DATA, 0, D); },
       v("directory 1: \".\" names inode 7, not itself", 1, ROOT_DATA)},
      {"dot-dot names another inode", [](Tiny& t) { t.entry_id(D_DATA, 1, D); },
       v("directory 7: \"..\" names inode 7, not its parent 1", D, D_DATA)},
      {"entry 0 not dot", [](Tiny& t) { t.put_text(t.name_at(D_DATA, 0), "x"); },
       v("directory 7: entry 0 is \"x\", not \".\"", D, D_DATA)},
      {"name without terminator",
       [](Tiny& t) { t.put_text(t.name_at(ROOT_DATA, 2), std::string(256, 'n')); },
       v("directory 1: entry 2 has a name with no terminating zero byte", 1, ROOT_DATA)},
      {"name not UTF-8", [](Tiny& t) { t.put_text(t.name_at(ROOT_DATA, 2), "\xff"); },
       v("directory 1: entry 2 has a name that is not valid UTF-8 (\"\\xff\")", 1, ROOT_DATA)},
      {"empty name", [](Tiny& t) { t.put_text(t.name_at(ROOT_DATA, 2), std::string(1, '\0')); },
       v("directory 1: entry 2 has an empty name", 1, ROOT_DATA)},
      {"name with a slash", [](Tiny& t) { t.put_text(t.name_at(ROOT_DATA, 2), "a/"); },
       v("directory 1: entry 2 \"a/\" holds '/'", 1, ROOT_DATA)},
      {"name with a newline, shown escaped",
       [](Tiny& t) { t.put_text(t.name_at(ROOT_DATA, 2), "a\n/\"\\"); },
       v("directory 1: entry 2 \"a\\n/\\\"\\\\\" holds '/'", 1, ROOT_DATA)},
      {"C1 control character, shown escaped",
       [](Tiny& t) { t.put_text(t.name_at(ROOT_DATA, 2), "\xc2\x9b/\xc3\xa9"); },
       v("directory 1: entry 2 \"\\xc2\\x9b/\xc3\xa9\" holds '/'", 1, ROOT_DATA)},
      {"repeated name", [](Tiny& t) { t.put_text(t.name_at(ROOT_DATA, 3), "a"); },
       v("directory 1: entry 3 \"a\" repeats the name of entry 2", 1, ROOT_DATA)},
      {"dot beyond the first two", [](Tiny& t) { t.put_text(t.name_at(ROOT_DATA, 2), "."); },
       v("directory 1: entry 2 is named \".\", which only entries 0 and 1 may be", 1, ROOT_DATA)},
      {"entry names inode 0", [](Tiny& t) { t.entry_id(D_DATA, 2, 0); },
       v("directory 7: entry 2 \"b\" names inode 0", D, D_DATA)},
      {"entry names a block outside", [](Tiny& t) { t.entry_id(D_DATA, 2, 70000); },
       v("directory 7: entry 2 \"b\" names inode 70000, outside the volume of 16 blocks", D,
         D_DATA)},
      {"entry names a system block", [](Tiny& t) { t.entry_id(D_DATA, 2, 2); },
       v("directory 7: entry 2 \"b\" names inode 2, a system block", D, D_DATA)},
      {"entry names a content block", [](Tiny& t) { t.entry_id(D_DATA, 2, A0); },
       v("directory 7: entry 2 \"b\" names inode 5, but block 5 is already content of inode 4",
         D, D_DATA)},
      {"directory named twice", [](Tiny& t) { t.entry_id(ROOT_DATA, 2, D); },
       v("directory 1: entry 3 \"d\" names directory 7, already named in directory 1", 1,
         ROOT_DATA)},
      {"directory cycle", [](Tiny& t) { t.entry_id(D_DATA, 2, 1); },
       v("directory 7: entry 2 \"b\" names directory 1, which contains it: a directory cycle", D,
         D_DATA)},
      {"directory names itself", [](Tiny& t) { t.entry_id(D_DATA, 2, D); },
       v("directory 7: entry 2 \"b\" names directory 7, which contains it: a directory cycle", D,
         D_DATA)},
  };
  return table;
}

TEST(CheckTiny, EachCorruptionIsCaughtNamingItsInodeAndBlock) {
  for (const auto& damage : damages()) {
    // Each case gets its own image, so damage never adds up from one case to the next.
    Tiny tiny;
    damage.corrupt(tiny);
    const auto report = check_read_only(*tiny.device);
    // None of these edits may make the checker give up on the volume; even wrong super block
    // counts are reported as ordinary violations.
    EXPECT_TRUE(report.usable) << damage.name;
    EXPECT_FALSE(report.ok()) << damage.name;
    // The match is exact in message, inode and block, so a change to the checker's wording has to
    // be repeated in the table.
    EXPECT_NE(std::find(report.violations.begin(), report.violations.end(), damage.expected),
              report.violations.end())
        << damage.name << ": expected\n  " << damage.expected.message << "\ngot\n"
        << dump(report);
  }
}

// ---------------------------------------------------------------------------
// Devices that hold no volume to check, and devices that end or fail early.

TEST(CheckUnusable, NoSuperBlockOrWrongMagic) {
  // Expects an unusable report with a single violation and returns it. The checks here do not stop
  // the test, so an empty list yields a blank violation instead of an access past its end.
  const auto only = [](const CheckReport& report) {
    EXPECT_FALSE(report.usable);
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(report.violations.size(), 1u) << dump(report);
    return report.violations.empty() ? Violation{} : report.violations[0];
  };
  MemDevice empty;
  EXPECT_EQ(only(check_read_only(empty)),
            v("super block: cannot be read: the device ends at byte 0", NONE, 0));

  Tiny tiny;
  // The super block's fields end with the 4 bytes at offset 44, so they need 48 bytes and this
  // device is one short. The copy is taken before the magic is overwritten below, which leaves the
  // length as the only thing wrong with it.
  MemDevice shortened(tiny.device->bytes(0, 47));
  EXPECT_EQ(only(check_read_only(shortened)),
            v("super block: cannot be read: the device ends at byte 47", NONE, 0));

  tiny.put32(0, 0x12345678);
  EXPECT_EQ(only(check_read_only(*tiny.device)),
            v("super block: magic is 0x12345678, not 0x2f8dbe2b: not an SFS image", NONE, 0));

  Tiny failing;
  // Fails the calls that start within the super block's 48 bytes. The message must then speak of a
  // device error and not of the device's end.
  failing.device->fail_when([](const tamblet_test::DevCall& call) { return call.offset < 48; });
  EXPECT_EQ(only(without_codes(check_volume(*failing.device))),
            v("super block: cannot be read: device error", NONE, 0));
}

// A truncated image: what lies beyond the end is named, what lies before it
// is still checked.
// Blocks 11 to 15 are free. Leaked blocks with only free blocks between them
// are one violation, so a map of alternating bits is not a line per block;
// the free map's count against the super block comes after the sweep. The
// sink gets each violation as the report lists it.
TEST(CheckTiny, LeakedBlocksAmongFreeOnesAreOneRun) {
  Tiny tiny;
  // Blocks 12 and 14 stay free, which gives the "3 of them" and the "2 blocks free" expected
  // below. The super block still says 5, hence the second violation.
  for (const uint64_t block : {11, 13, 15}) tiny.mark(block, false);
  const auto report = check_read_only(*tiny.device);
  EXPECT_EQ(dump(report),
            "blocks 11-15: 3 of them marked used but reachable from nothing, the others free "
            "[inode - block 11]\n"
            "super block: 5 unused blocks, but the free map marks 2 blocks free "
            "[inode - block 0]\n");
  std::vector<Violation> streamed;
  // This overload hands each violation to the sink and returns only a summary with their number,
  // so the list has to be collected here.
  const auto summary = ostrel_fs_sfs::check::check_volume(
      *tiny.device, [&](const Violation& found) { streamed.push_back(found); });
  EXPECT_EQ(summary.violations, 2u);
  EXPECT_FALSE(summary.ok());
  // The streamed violations still carry their codes, while those in report were already cleared by
  // check_read_only. Wrapping the list in a usable report lets the same helper clear them.
  EXPECT_EQ(without_codes({true, streamed}).violations, report.violations);
}

TEST(CheckDeviceEnd, BlocksBeyondTheEndOfTheDeviceAreNamed) {
  Tiny tiny;
  // File "a" is 5000 bytes long, and 5000 - 4096 = 904. The cut falls at byte 6 * 4096 + 100 =
  // 24676, the number in the messages below.
  const uint64_t end = A1 * BLOCK + 100;  // file "a" needs 904 bytes of block 6
  MemDevice truncated(tiny.device->bytes(0, end));
  const auto report = check_read_only(truncated);
  // The record of directory 7 lies past the cut, so its content block 8 and the record and content
  // of file "b" in blocks 9 and 10 can no longer be reached. The free map still marks them used,
  // and they come out as one leaked run.
  EXPECT_EQ(dump(report),
            "inode 4: content block 1 is block 6, beyond the end of the device at byte 24676 "
            "[inode 4 block 6]\n"
            "inode 7: record cannot be read: the device ends at byte 24676 [inode 7 block 7]\n"
            "blocks 8-10: marked used but reachable from nothing (3 blocks) [inode - block 8]\n");

  // Exactly long enough: clean.
  MemDevice exact(tiny.device->bytes(0, B0 * BLOCK + 10));
  // The device ends at byte 40970, 10 bytes into block 10, although the volume claims 16 blocks.
  // Free blocks past the end are no violation; only bytes that something uses must exist.
  EXPECT_TRUE(check_read_only(exact).ok()) << dump(check_volume(exact));
}

TEST(CheckDeviceEnd, ReadFailuresAreReportedNotFatal) {
  Tiny tiny;
  // Fails calls longer than one byte that start in directory 7's content block; a one-byte call
  // there still succeeds, as do calls elsewhere.
  tiny.device->fail_when([](const tamblet_test::DevCall& call) {
    return call.offset / BLOCK == D_DATA && call.length > 1;
  });
  const auto report = check_volume(*tiny.device);
  // Block 8 is not listed as leaked, because the inode of directory 7 still names it. Only "b",
  // whose entry could not be read, is lost with its content block.
  EXPECT_EQ(dump(report),
            "inode 7: content block 0 cannot be read from block 8: device error [inode 7 block 8]\n"
            "blocks 9-10: marked used but reachable from nothing (2 blocks) [inode - block 9]\n");
}

// ---------------------------------------------------------------------------
// Loops end, and hostile block maps cost no more than the blocks they occupy.

struct BigFile {
  // A volume holding one file, with the file's inode record as it was before any damage. Tests
  // take the numbers of the index blocks from this copy, so later edits to the device do not
  // change them.
  tamblet_test::SfsVolume volume;
  uint64_t id;
  ostrel_fs_sfs::structs::DiskInode record;
};

BigFile big_file(uint64_t blocks) {
  auto volume = tamblet_test::create_volume(16 * tamblet_test::MIB);
  uint64_t id = 0;
  {
    // The handle lives only in this scope, so it is gone before the file system is reset; the
    // number is kept outside because the record is looked up by it afterwards.
    auto file = make(*volume.fs->root_inode(), "big", FileType::File);
    fill(*file, blocks * BLOCK);
    id = id_of(*file);
  }
  volume.fs.reset();
  const auto record = tamblet_test::stored_inode(*volume.device, id);
  // Only the device of the returned volume is still usable, since its file system was reset above.
  return {std::move(volume), id, record};
}

void put32(MemDevice& device, uint64_t offset, uint32_t value) {
  // Numbers are stored least significant byte first: 0x12345678 is written as 78 56 34 12.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  device.poke(offset, bytes);
}

// Looks for one exact violation among any others, for damage whose side effects a test does not
// spell out.
bool has(const CheckReport& report, const Violation& violation) {
  return std::find(report.violations.begin(), report.violations.end(), violation) !=
         report.violations.end();
}

TEST(CheckLoops, AnIndirectBlockNamingItselfEnds) {
  // Thirteen blocks are the 12 direct ones and a single one through the indirect block, so content
  // block 12 is that block's entry 0.
  auto big = big_file(13);
  // The volume must be clean before the edit, so that what is found afterwards comes from the
  // edit.
  ASSERT_TRUE(check_read_only(*big.volume.device).ok());
  const uint32_t ind = big.record.indirect;
  // This has to be read before the next line overwrites the entry, as nothing else records the
  // number of the block that becomes unreachable.
  const uint32_t data12 = tamblet_test::stored_entry(*big.volume.device, ind, 0);
  put32(*big.volume.device, uint64_t{ind} * BLOCK, ind);
  const auto report = check_read_only(*big.volume.device);
  EXPECT_TRUE(has(report, v(fmt::format("inode {}: content block 12 is block {}, already an index "
                                        "block of inode {}",
                                        big.id, ind, big.id),
                            big.id, ind)))
      << dump(report);
  EXPECT_TRUE(has(report, v(fmt::format("block {}: marked used but reachable from nothing", data12),
                            NONE, data12)))
      << dump(report);
}

TEST(CheckLoops, DoubleIndirectLoopsAndHolesEnd) {
  // 1037 is 12 + 1024 + 1, so the last content block, 1036, is entry 0 of second-level block 0.
  // The edits below pile up on one device, each cutting the map nearer to the inode.
  auto big = big_file(1037);
  auto& device = *big.volume.device;
  ASSERT_TRUE(check_read_only(device).ok());
  const uint32_t db = big.record.db_indirect;
  const uint32_t second = tamblet_test::stored_entry(device, db, 0);

  // Entry 1 would be content block 1037, but the file's blocks end at 1036. The checker must not
  // follow entries past the file's block count.
  put32(device, uint64_t{second} * BLOCK + 4, second);  // past the mapped blocks: ignored
  auto report = check_read_only(device);
  EXPECT_TRUE(report.ok()) << dump(report);

  put32(device, uint64_t{second} * BLOCK, second);  // content block 1036 -> itself
  report = check_read_only(device);
  EXPECT_TRUE(has(report, v(fmt::format("inode {}: content block 1036 is block {}, already an "
                                        "index block of inode {}",
                                        big.id, second, big.id),
                            big.id, second)))
      << dump(report);

  // The second-level block and its loop are now cut off, so this loop is found one level higher.
  put32(device, uint64_t{db} * BLOCK, db);  // second-level block 0 -> the double-indirect block
  report = check_read_only(device);
  EXPECT_TRUE(has(report, v(fmt::format("inode {}: second-level block 0 is block {}, already an "
                                        "index block of inode {}",
                                        big.id, db, big.id),
                            big.id, db)))
      << dump(report);

  // A zero entry names no block. The violation therefore gives the double-indirect block that
  // holds the hole.
  put32(device, uint64_t{db} * BLOCK, 0);
  report = check_read_only(device);
  EXPECT_TRUE(has(report, v(fmt::format("inode {}: double-indirect entry 0 names no second-level "
                                        "block",
                                        big.id),
                            big.id, db)))
      << dump(report);
}

// A chain of nested directories whose deepest one names the root: the walk
// ends with one cycle reported where it closes.
TEST(CheckLoops, ADeepDirectoryCycleEnds) {
  auto volume = tamblet_test::create_volume(4 * tamblet_test::MIB);
  uint64_t deepest = 0;
  {
    std::shared_ptr<INode> dir = volume.fs->root_inode();
    // Each round creates "n" inside the directory made before it and then moves the handle down,
    // so dir ends as the sixtieth level.
    for (int depth = 0; depth < 60; ++depth) dir = make(*dir, "n", FileType::Dir);
    make(*dir, "back", FileType::File);
    deepest = id_of(*dir);
  }
  volume.fs.reset();
  auto& device = *volume.device;
  ASSERT_TRUE(check_read_only(device).ok());
  const auto record = tamblet_test::stored_inode(device, deepest);
  // "back" follows "." and ".." as entry 2, and its inode number is the first 4 bytes of the
  // entry, at byte 520. The inode it named before is left unreferenced, so the test looks for the
  // cycle among other violations.
  put32(device, uint64_t{record.direct[0]} * BLOCK + 2 * ENTRY, 1);  // "back" -> the root
  const auto report = check_read_only(device);
  EXPECT_TRUE(has(report, v(fmt::format("directory {}: entry 2 \"back\" names directory 1, which "
                                        "contains it: a directory cycle",
                                        deepest),
                            deepest, record.direct[0])))
      << dump(report);
}

// Block maps that claim a million blocks through a handful of real ones: one
// second-level block named by every double-indirect entry, an indirect block
// whose entries all name one data block, a directory of 4 GiB with no blocks.
// The check reads each block at most once and reports runs, not a line per
// entry.
TEST(CheckLoops, HostileBlockMapsStayBounded) {
  Tiny tiny;
  // 4294967295 bytes round up to 1048576 blocks, the count set next, and that is below the 1049612
  // a map can address. Size and count agree, so the checker has to walk the map itself.
  tiny.size(A, 0xFFFFFFFF);
  tiny.blocks(A, 1048576);
  tiny.indirect(A, 11);
  tiny.db_indirect(A, 12);
  // 1024 entries of 4 bytes fill a block. Every indirect entry names block 13, every
  // double-indirect entry names block 14, and every entry of block 14 names block 5, already the
  // first content block of "a".
  for (uint64_t k = 0; k < 1024; ++k) {
    tiny.put32(11 * BLOCK + 4 * k, 13);
    tiny.put32(12 * BLOCK + 4 * k, 14);
    tiny.put32(14 * BLOCK + 4 * k, A0);
  }
  // The largest multiple of 260 that fits in 32 bits, so the size itself is valid for a directory.
  // It also rounds up to 1048576 blocks.
  tiny.size(D, 4294967040u);  // 16519104 entries
  tiny.blocks(D, 1048576);
  // Blocks 11 to 14 are now in use, which leaves block 15 as the only free one. Free map and super
  // block are kept true, so those rules add no violations.
  for (uint64_t b = 11; b <= 14; ++b) tiny.mark(b, false);
  tiny.unused(1);

  const auto report = check_read_only(*tiny.device);
  // Both limits are ceilings with room to spare, not exact counts. One violation or read per map
  // entry would pass them many times over.
  EXPECT_LE(report.violations.size(), 20u) << dump(report);
  EXPECT_LE(tiny.device->count(DevOp::Read), 80u);
  // 1048576 - 1036 blocks need 1023 second-level blocks, numbered 0 to 1022. Number 0 uses block
  // 14 for the first time and the other 1022 repeat it.
  EXPECT_TRUE(has(report, v("inode 4: second-level blocks 1-1022 are blocks already in use "
                            "(first: block 14, already an index block of inode 4)",
                            A, 14)))
      << dump(report);
  // Content block 12 is the first use of block 13, and 13 to 1035 repeat it. The run goes on
  // through second-level block 0, whose 1024 entries repeat block 5, and ends at 1036 + 1023 =
  // 2059.
  EXPECT_TRUE(has(report, v("inode 4: content blocks 13-2059 are blocks already in use (first: "
                            "block 13, already content of inode 4)",
                            A, 13)))
      << dump(report);
  // The directory's one real block holds 15 whole entries, 0 to 14, of which the first three are
  // in use. The remaining millions of claimed entries must not be listed.
  EXPECT_TRUE(has(report, v("directory 7: entries 3-14 are empty (inode 0, no name)", D, D_DATA)))
      << dump(report);
}

// A super block that claims 2^32 - 1 blocks and as many free-map blocks on a
// device of 16 blocks: the check reads what is there and ends.
TEST(CheckLoops, AnAbsurdSuperBlockOnASmallDevice) {
  Tiny tiny;
  tiny.put32(4, 0xFFFFFFFF);
  tiny.put32(44, 0xFFFFFFFF);
  const auto report = check_read_only(*tiny.device);
  EXPECT_TRUE(report.usable);
  // One free-map block covers 32768 blocks, so 4294967295 blocks round up to 131072 free-map
  // blocks.
  EXPECT_TRUE(has(report, v("super block: 4294967295 free-map blocks, but 4294967295 blocks need "
                            "131072",
                            NONE, 0)))
      << dump(report);
  // The claimed free map alone would take over a hundred thousand reads, so this limit holds only
  // if the work follows the real device.
  EXPECT_LE(tiny.device->count(DevOp::Read), 100u);
}

// ---------------------------------------------------------------------------
// Random corruption of the records a walk reads: never a crash, a hang or a
// write, and every message one non-empty line.

TEST(CheckRobustness, RandomCorruptionsOfTheRecords) {
  // The bytes are taken once, and each round starts from a fresh copy of them.
  const std::vector<uint8_t> pristine = Tiny().device->bytes();
  // Where the records lie: the super block, the free map's first bytes, the
  // four inode records and the entries of both directories.
  const std::vector<std::pair<uint64_t, uint64_t>> regions = {
      {0, 48},         {2 * BLOCK, 4},  {1 * BLOCK, 128}, {A * BLOCK, 128},
      {D * BLOCK, 128}, {B * BLOCK, 128}, {ROOT_DATA * BLOCK, 4 * ENTRY},
      {D_DATA * BLOCK, 3 * ENTRY}};
  // The fixed seed gives the same rounds on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  const auto next = [&seed] {
    // The unsigned product wraps at 2^32, as the generator needs. The lowest 8 bits are dropped
    // because in such a generator they repeat after short cycles.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  size_t caught = 0;
  for (int round = 0; round < 3000; ++round) {
    MemDevice device(pristine);
    const int writes = 1 + static_cast<int>(next() % 6);
    for (int w = 0; w < writes; ++w) {
      // Regions are equally likely whatever their length, so the 4 free-map bytes are hit as often
      // as the 1040 bytes of root entries.
      const auto& [start, length] = regions[next() % regions.size()];
      // About a quarter of the values are drawn from 0 to 15, which as block numbers stay inside
      // the 16-block volume and get past a plain range check.
      const uint8_t byte = static_cast<uint8_t>(next() % 4 == 0 ? next() % 16 : next());
      device.poke(start + next() % length, std::span(&byte, 1));
    }
    // The copy is taken after the damage, so the comparison below shows only what the check itself
    // changed. The pokes do not count as device writes.
    const auto before = device.bytes();
    const auto report = check_volume(device);
    ASSERT_EQ(device.count(DevOp::Write), 0u);
    ASSERT_EQ(device.bytes(), before);
    // A round may stay clean, for instance when a write repeats the value already there.
    if (!report.ok()) ++caught;
    for (const auto& violation : report.violations) {
      ASSERT_FALSE(violation.message.empty());
      ASSERT_EQ(violation.message.find('\n'), std::string::npos) << violation.message;
    }
  }
  // Most random writes change something that matters.
  EXPECT_GT(caught, 1500u);
}

}  // namespace
