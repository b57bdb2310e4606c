// `tamblet map` as a user runs it: where the page and the picture go, that
// the page loads nothing from elsewhere, that the image is never written
// (not even when -o names it), and the status and line for a damaged image.
// What the page shows is tested in a browser (map_browser_test.py).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/host_files.hpp"
#include "support/run_binary.hpp"
#include "support/tool_image.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::Outcome;
using tamblet_test::run_tamblet;

// An image made by `create` from two small files.
class MapCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tamblet_test::make_tool_image(dir_.path(), {{"a.txt", "hello"}, {"b", std::string(9000, 'b')}},
                                  "src");
  }
  fs::path image() const { return dir_ / "sfs.img"; }

  tamblet_test::TempDir dir_;
};

TEST_F(MapCliTest, WritesAPageThatLoadsNothingElseBesideTheImage) {
  const tamblet_test::FileSnapshot before(image());
  const Outcome outcome = run_tamblet({"map", image()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  const std::string page = tamblet_test::read_host_text(image().string() + ".map.html");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
  for (const char* outside : {"://", "src=", "href=", "@import", "url("}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  EXPECT_EQ(run_tamblet({"map", image(), "-o", "-"}).out, page) << "-o - prints the same page";
  before.expect_unchanged();
}

TEST_F(MapCliTest, SvgGoesBesideTheImageOrWhereverOSays) {
  const Outcome outcome = run_tamblet({"map", "--svg", image()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::string svg = tamblet_test::read_host_text(image().string() + ".map.svg");
  EXPECT_TRUE(svg.starts_with("<?xml")) << svg.substr(0, 100);
  const fs::path chosen = dir_ / "picture.svg";
  EXPECT_EQ(run_tamblet({"map", image(), "--svg", "-o", chosen}).status, 0);
  EXPECT_EQ(tamblet_test::read_host_text(chosen), svg);
}

// -o naming the image, directly or through a link, is refused before
// anything is written; a folder that does not exist is an error line.
TEST_F(MapCliTest, NeverWritesOverTheImage) {
  const tamblet_test::FileSnapshot before(image());
  const fs::path link = dir_ / "link.html";
  fs::create_symlink(image(), link);
  for (const fs::path& out : {image(), link}) {
    const Outcome outcome = run_tamblet({"map", image(), "-o", out});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "map: " + out.string() + ": the output would overwrite the image; choose another with -o\n");
  }
  before.expect_unchanged();
  const fs::path nowhere = dir_ / "no-such-folder" / "x.html";
  const Outcome outcome = run_tamblet({"map", image(), "-o", nowhere});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "map: cannot write " + nowhere.string() + ": No such file or directory\n");
}

// A block marked used that nothing reaches: the page is written all the
// same, and one line gives the number of problems the check finds.
TEST_F(MapCliTest, ADamagedImageIsDrawnAndEndsWithOne) {
  auto map_byte = tamblet_test::read_host_file(image())[2 * 4096 + 5];
  map_byte = static_cast<uint8_t>(map_byte & ~0x01);  // block 40 marked used
  tamblet_test::patch_host_file(image(), 2 * 4096 + 5, {map_byte});
  const Outcome check = run_tamblet({"check", image()});
  ASSERT_EQ(check.status, 4);
  const auto problems = std::count(check.out.begin(), check.out.end(), '\n');
  ASSERT_EQ(problems, 2) << check.out << "(the leak and the unused-blocks count)";
  const Outcome outcome = run_tamblet({"map", image()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "map: " + image().string() +
                             ": the check finds 2 problems (drawn in the map; see tamblet check)\n");
  const std::string page = tamblet_test::read_host_text(image().string() + ".map.html");
  EXPECT_NE(page.find("block 40: marked used but reachable from nothing"), std::string::npos);
}

}  // namespace
