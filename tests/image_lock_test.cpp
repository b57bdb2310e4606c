// Image locks: writers alone, readers together, refusals at once naming the
// holder, a lock that follows the open file into a forked child, and the
// tool's verbs refusing an image another process holds.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrel-fs/src/dev/image_lock.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "support/host_files.hpp"
#include "support/run_binary.hpp"
#include "support/tool_image.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel_fs::dev::HostFileDevice;
using ostrel_fs::dev::ImageLock;
using tamblet_test::run_tamblet;

using Opened = std::expected<std::shared_ptr<HostFileDevice>, std::error_code>;

Opened open_with(const std::string& path, ImageLock lock, bool read_only) {
  return read_only ? HostFileDevice::open_read_only(path, lock)
                   : HostFileDevice::open_existing(path, lock);
}

std::string in_use_by(pid_t pid) { return fmt::format("the image is in use by process {}", pid); }

class ImageLockTest : public testing::Test {
 protected:
  void SetUp() override { tamblet_test::write_host_text(image_, std::string(8192, 'x')); }

  tamblet_test::TempDir dir_{"tamblet_lock"};
  const std::string image_ = (dir_ / "img").string();
};

// Every pair of a holder and a second open: readers share, a writer is
// alone, and a refusal names the holder (this very process: two opens of
// one file conflict even in one process). Read-only opens lock shared.
TEST_F(ImageLockTest, WritersAreAloneReadersShare) {
  struct Case {
    ImageLock held;
    bool held_read_only;
    ImageLock asked;
    bool asked_read_only;
    bool refused;
  };
  const std::vector<Case> cases = {
      {ImageLock::Shared, true, ImageLock::Shared, true, false},
      {ImageLock::Shared, false, ImageLock::Shared, true, false},
      {ImageLock::Shared, true, ImageLock::Exclusive, false, true},
      {ImageLock::Exclusive, false, ImageLock::Shared, true, true},
      {ImageLock::Exclusive, false, ImageLock::Shared, false, true},
      {ImageLock::Exclusive, false, ImageLock::Exclusive, false, true},
      {ImageLock::None, false, ImageLock::Exclusive, false, false},
      {ImageLock::Exclusive, false, ImageLock::None, true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    auto held = open_with(image_, c.held, c.held_read_only);
    ASSERT_TRUE(held) << held.error().message();
    const auto asked = open_with(image_, c.asked, c.asked_read_only);
    if (!c.refused) {
      EXPECT_TRUE(asked) << asked.error().message();
      continue;
    }
    ASSERT_FALSE(asked);
    EXPECT_EQ(&asked.error().category(), &ostrel_fs::dev::image_in_use_category());
    EXPECT_EQ(asked.error().message(), in_use_by(::getpid()));
  }
  // Once the holders are gone, a writer gets the image.
  EXPECT_TRUE(HostFileDevice::open_existing(image_));
}

// The lock belongs to the open file: a child that inherited it keeps it when
// the parent closes its copy (as a server that became a daemon does), and the
// refusal names the child, the one process still holding it.
TEST_F(ImageLockTest, LockStaysWithTheForkedChildThatKeepsTheFile) {
  auto held = HostFileDevice::open_existing(image_);
  ASSERT_TRUE(held);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    [[maybe_unused]] const ssize_t n = ::read(go[0], &byte, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  held->reset();
  const auto refused = HostFileDevice::open_read_only(image_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), in_use_by(child));
  EXPECT_EQ(ostrel_fs::dev::image_writer(image_), child);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(HostFileDevice::open_read_only(image_));
  EXPECT_EQ(ostrel_fs::dev::image_writer(image_), -1);
}

TEST_F(ImageLockTest, ImageWriterNamesOnlyAWriter) {
  EXPECT_EQ(ostrel_fs::dev::image_writer(image_), -1);
  EXPECT_EQ(ostrel_fs::dev::image_writer((dir_ / "missing").string()), -1);
  {
    auto reader = HostFileDevice::open_read_only(image_);
    ASSERT_TRUE(reader);
    EXPECT_EQ(ostrel_fs::dev::image_writer(image_), -1);
  }
  auto writer = HostFileDevice::open_existing(image_);
  ASSERT_TRUE(writer);
  EXPECT_EQ(ostrel_fs::dev::image_writer(image_), ::getpid());
}

// The built tool on an image this test holds: each verb refuses at once with
// its usual failed-open report and leaves the image's bytes as they were;
// where the held lock does not conflict, the verb runs as it always does.
class ToolLockTest : public tamblet_test::ToolFolderTest {
 protected:
  ToolLockTest() : ToolFolderTest("tamblet_tool_lock") {}
  void SetUp() override {
    fs::create_directories(src());
    tamblet_test::write_host_text(src() / "a.txt", "a\n");
    image_path_ = tamblet_test::make_tool_image(out(), {{"f", "content"}});
  }
  std::string image_path_;
};

TEST_F(ToolLockTest, VerbsRefuseAHeldImageAsAFailedOpen) {
  struct Case {
    ImageLock held;
    std::vector<std::string> args;
    int status;
    std::string err;  // "" = the verb ran as usual (status 0)
  };
  const std::string img = image_path_;
  const std::string me = in_use_by(::getpid());
  const std::vector<Case> cases = {
      {ImageLock::Exclusive, tool_options({"create"}), 101, "faile to open sfs.img: " + me + "\n"},
      {ImageLock::Shared, tool_options({"create"}), 101, "faile to open sfs.img: " + me + "\n"},
      {ImageLock::Exclusive, tool_options({"read"}), 101, "failed to open sfs.img: " + me + "\n"},
      {ImageLock::Shared, tool_options({"read"}), 0, ""},
      {ImageLock::Exclusive, {"check", img}, 2, "check: " + img + ": cannot open: " + me + "\n"},
      {ImageLock::Shared, {"check", img}, 0, ""},
      {ImageLock::Exclusive, {"ls", img, "/"}, 2, "ls: " + img + ": cannot open: " + me + "\n"},
      {ImageLock::Exclusive, {"info", img}, 2, "info: " + img + ": cannot open: " + me + "\n"},
      {ImageLock::Shared, {"repair", img}, 2, "repair: " + img + ": cannot open: " + me + "\n"},
      {ImageLock::Exclusive, {"repair", "--dry-run", img}, 2,
       "repair: " + img + ": cannot open: " + me + "\n"},
      {ImageLock::Shared, {"repair", "--dry-run", img}, 0, ""},
      {ImageLock::Shared, {"mount", img, (out() / "mnt").string()}, 2,
       "mount: " + img + ": cannot open: " + me + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    tamblet_test::FileSnapshot before(img);
    auto held = c.held == ImageLock::Shared ? HostFileDevice::open_read_only(img)
                                            : HostFileDevice::open_existing(img);
    ASSERT_TRUE(held);
    const auto run = run_tamblet(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
      before.expect_unchanged();
    } else {
      EXPECT_EQ(run.err.find("in use"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
