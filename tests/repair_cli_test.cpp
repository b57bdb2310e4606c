// `tamblet repair` and `tamblet undo` run as the real binary on image files:
// exact lines and statuses for a repaired image, a clean one, a dry run, an
// image with damage left and one that is no SFS image; the undo file saved
// beside the image (or elsewhere, or not at all) and applied back to the
// damaged bytes exactly, and refused once the image changed again.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/host_files.hpp"
#include "support/mem_device.hpp"
#include "support/run_binary.hpp"
#include "support/sample_images.hpp"
#include "support/sfs_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::le16;
using tamblet_test::le32;
using tamblet_test::Outcome;
using tamblet_test::patch_host_text;
using tamblet_test::read_host_file;
using tamblet_test::run_tamblet;

// The patches below find a field at inode * BLOCK plus its offset: 4 for the type code, 6 for the
// link count, 12 for the first direct entry.
constexpr uint64_t BLOCK = 4096;
// The tiny image (support/sample_images.hpp): "a" is inode 4 (blocks 5, 6),
// "d" inode 7 (entries in block 8), "d/b" inode 9 (block 10); 11-15 free.
constexpr uint64_t A = 4, A0 = 5, B = 9, D_DATA = 8;

class RepairCliTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture and so its own image file. The file system is let go before the
  // device's bytes are saved, so the file holds the volume as the library left it.
  RepairCliTest() {
    auto volume = tamblet_test::create_volume(16 * BLOCK);
    tamblet_images::populate_tiny(*volume.fs->root_inode());
    volume.fs.reset();
    tamblet_test::write_host_file(image(), volume.device->bytes());
  }
  std::string image() const { return temp_ / "tiny.img"; }
  // The name that repair chooses by itself when neither --undo nor --no-undo is given.
  std::string undo() const { return image() + ".undo"; }

  tamblet_test::TempDir temp_{"tamblet_repair"};
};

// The 4 blocks written are the two records (4 and 9), the free map (2) and the copy (11). The
// super block is not among them: block 11 is taken and block 10 freed, so the number of unused
// blocks stays the same.
TEST_F(RepairCliTest, RepairsSavesAnUndoFileAndUndoPutsTheDamageBack) {
  patch_host_text(image(), A * BLOCK + 6, le16(3));     // a's link count 3
  patch_host_text(image(), B * BLOCK + 12, le32(A0));   // b's block is a's first
  const auto damaged = read_host_file(image());

  // Status 1 means that faults were found, even though all of them were mended; the check
  // afterwards gives 0.
  const Outcome repair = run_tamblet({"repair", image()});
  EXPECT_EQ(repair.status, 1) << repair.err;
  EXPECT_EQ(repair.err, "");
  EXPECT_EQ(repair.out,
            "inode 9 (/d/b): content block 0 is block 5, also used by inode 4 (/a); copied to "
            "block 11\n"
            "inode 4 (/a): link count 3 -> 1\n"
            "block 10: freed (reached by nothing)\n"
            "repair: 3 actions taken, 4 blocks written; the image now passes check; undo file " +
                undo() + "\n");
  EXPECT_TRUE(fs::exists(undo()));
  EXPECT_EQ(run_tamblet({"check", image()}).status, 0);
  // The copy holds a's first block.
  const auto repaired = read_host_file(image());
  ASSERT_GE(repaired.size(), 12 * BLOCK);
  EXPECT_TRUE(std::equal(repaired.begin() + 11 * BLOCK, repaired.begin() + 12 * BLOCK,
                         repaired.begin() + A0 * BLOCK));

  // The second run names another undo file, which shows that a clean image gets none and keeps the
  // first one for the undo below.
  const Outcome again = run_tamblet({"repair", "--undo", (temp_ / "second.undo").string(), image()});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "repair: the image is clean; nothing written\n");
  EXPECT_FALSE(fs::exists(temp_ / "second.undo"));
  EXPECT_EQ(read_host_file(image()), repaired);

  const Outcome undone = run_tamblet({"undo", undo(), image()});
  EXPECT_EQ(undone.status, 0) << undone.err;
  EXPECT_EQ(undone.out, "undo: 4 blocks of " + image() + " restored\n");
  EXPECT_EQ(read_host_file(image()), damaged) << "byte-identical, the grown file cut back";
}

TEST_F(RepairCliTest, DryRunWritesNothingAndEndsAsTheRunWould) {
  patch_host_text(image(), A * BLOCK + 6, le16(3));
  const tamblet_test::FileSnapshot before(image());
  // The status is the one the real run would give, so a dry run that finds something to mend also
  // ends with 1.
  const Outcome dry = run_tamblet({"repair", "--dry-run", image()});
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(dry.out,
            "inode 4 (/a): link count 3 -> 1\n"
            "repair: dry run: 1 action would be taken; the image now passes check; nothing "
            "written\n");
  before.expect_unchanged();
  EXPECT_FALSE(fs::exists(undo()));

  // The dry run left the damage in place, so this run has the same fault to mend. It does so
  // without output and without an undo file.
  const Outcome quiet = run_tamblet({"repair", "--no-undo", "--quiet", image()});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_FALSE(fs::exists(undo()));
  EXPECT_EQ(run_tamblet({"check", image()}).status, 0);
}

TEST_F(RepairCliTest, JsonDocumentNamesEachActionWithItsCode) {
  // Entry 2 of d's block is "b", after "." and "..". With its number set to 0 the entry is
  // removed, and inode 9, which nothing names any more, is connected in lost+found as "#9".
  patch_host_text(image(), D_DATA * BLOCK + 2 * 260, le32(0));  // d/b names inode 0
  const Outcome json = run_tamblet({"repair", "--json", "--undo", (temp_ / "u").string(), image()});
  EXPECT_EQ(json.status, 1) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["status"], "repaired");
  EXPECT_EQ(doc["written"], true);
  EXPECT_EQ(doc["undo"], (temp_ / "u").string());
  EXPECT_TRUE(doc["left"].empty());
  std::vector<std::string> codes;
  for (const auto& action : doc["actions"]) codes.push_back(action["action"]);
  // The order is part of what is expected: lost+found has to exist before the orphan can be
  // connected there, and the checks below pick actions by their index.
  EXPECT_EQ(codes, (std::vector<std::string>{"entry_removed", "lost_found_made",
                                             "orphan_connected", "link_count",
                                             "unused_blocks"}))
      << json.out;
  EXPECT_EQ(doc["actions"][0]["message"], "/d/b: entry removed (names inode 0)");
  // "action" tells what was done and "code" which fault it mends. For a removed entry "path" is
  // the directory that held it; for an orphan it is the new place.
  EXPECT_EQ(doc["actions"][0]["code"], "bad_inode_number");
  EXPECT_EQ(doc["actions"][3]["code"], "link_count");
  EXPECT_EQ(doc["actions"][0]["path"], "/d");
  EXPECT_EQ(doc["actions"][2]["path"], "/lost+found/#9");
  EXPECT_EQ(doc["actions"][2]["inode"], 9);
}

TEST_F(RepairCliTest, DamageLeftIsListedAndNothingIsWritten) {
  // With a root that is no directory its entries are not followed, so everything below it, blocks
  // 4 to 10, counts as unreachable. Block 3 is not listed, since the root's record still uses it.
  patch_host_text(image(), 1 * BLOCK + 4, le16(1));  // the root is a file
  const tamblet_test::FileSnapshot before(image());
  const Outcome left = run_tamblet({"repair", image()});
  // Status 4 sets damage that is left apart from a repaired image (1) and an unusable one (2).
  EXPECT_EQ(left.status, 4);
  EXPECT_EQ(left.out,
            "left: inode 1: the root is not a directory (type code 1)\n"
            "left: blocks 4-10: marked used but reachable from nothing (7 blocks)\n"
            "repair: no repair lessens the damage; nothing written, 2 faults left\n");
  before.expect_unchanged();
  EXPECT_FALSE(fs::exists(undo()));
}

TEST_F(RepairCliTest, UnusableImagesAndUndoFilesAreRefused) {
  const std::string none = (temp_ / "none.img").string();
  const Outcome missing = run_tamblet({"repair", none});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "repair: " + none + ": cannot open: No such file or directory\n");

  patch_host_text(image(), 0, le32(0x12345678));
  const Outcome magic = run_tamblet({"repair", image()});
  EXPECT_EQ(magic.status, 2);
  EXPECT_EQ(magic.out, "");
  EXPECT_EQ(magic.err, "repair: " + image() + ": not an SFS image (magic 0x12345678)\n");

  // The image stands in for the undo file here. The message is about that file, although the image
  // itself has a wrong magic as well.
  const Outcome not_undo = run_tamblet({"undo", image(), image()});
  EXPECT_EQ(not_undo.status, 2);
  EXPECT_EQ(not_undo.err, "undo: " + image() + ": not an undo file\n");

  // A directory gets as far as being read, so the message says "cannot read" where the missing
  // image gave "cannot open".
  const Outcome folder = run_tamblet({"undo", temp_.path().string(), image()});
  EXPECT_EQ(folder.status, 2);
  EXPECT_EQ(folder.err, "undo: " + temp_.path().string() + ": cannot read: Is a directory\n");
}

TEST_F(RepairCliTest, AnExistingUndoFileIsKeptAndTheRepairRefused) {
  patch_host_text(image(), A * BLOCK + 6, le16(3));
  // An undo file may be the only way back to an earlier state, so repair must neither overwrite it
  // nor change the image without saving one.
  tamblet_test::write_host_text(undo(), "an earlier undo file");
  const tamblet_test::FileSnapshot before(image());
  const Outcome refused = run_tamblet({"repair", image()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("exists already"), std::string::npos) << refused.err;
  before.expect_unchanged();
  EXPECT_EQ(tamblet_test::read_host_text(undo()), "an earlier undo file");
}

TEST_F(RepairCliTest, UndoRefusesAnImageThatChangedAgain) {
  patch_host_text(image(), A * BLOCK + 6, le16(3));
  ASSERT_EQ(run_tamblet({"repair", image()}).status, 1);
  // Repair turned the link count from 3 into 1. With 2, block 4 holds neither its saved bytes nor
  // the repaired ones, so putting the old block back would lose the later change.
  patch_host_text(image(), A * BLOCK + 6, le16(2));  // the image changes again
  const tamblet_test::FileSnapshot before(image());
  const Outcome refused = run_tamblet({"undo", undo(), image()});
  // The undo file itself can be read and is only refused for this image, hence status 1 and not
  // the 2 given for a file that is no undo file.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "undo: " + undo() + " does not apply to " + image() +
                             ": block 4 changed since (or the undo file was made for another "
                             "image); nothing written\n");
  before.expect_unchanged();
}

}  // namespace
