// A mounted image is locked for as long as it is served: a read-write mount
// keeps every other mount and verb out, read-only mounts share the image
// with each other and with the read-only verbs.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ostrel-fs/src/dev/image_lock.hpp"
#include "support/fuse_mount.hpp"
#include "support/host_files.hpp"
#include "support/run_binary.hpp"
#include "support/tool_image.hpp"

namespace tamblet_test {
namespace {

class MountLockTest : public ToolImageMountTest {
 protected:
  void SetUp() override {
    ToolImageMountTest::SetUp();
    if (IsSkipped()) return;
    second_ = scratch_ / "mnt2";
    std::filesystem::create_directories(second_);
  }
  std::string second_;
};

// The two read-write mounts that used to lose one mount's files: the second
// is refused at once, naming the serving process, and the files written
// through the first are all there afterwards.
TEST_F(MountLockTest, SecondReadWriteMountIsRefused) {
  ServedMount first(image_, mountpoint_);
  ASSERT_TRUE(first.up()) << first.error_text();
  EXPECT_EQ(ostrel_fs::dev::image_writer(image_), first.pid());
  const std::string in_use = fmt::format("the image is in use by process {}", first.pid());
  for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                std::vector<std::string>{"-o", "ro"}}) {
    std::vector<std::string> args = {"mount", "-f"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {image_, second_});
    const auto refused = run_tamblet(args);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              fmt::format("mount: {}: cannot open: {} (mounted read-write)\n", image_, in_use));
    EXPECT_FALSE(is_mount_point(second_));
  }
  const auto check = run_tamblet({"check", image_});
  EXPECT_EQ(check.status, 2);
  // The read-only verbs say that the image is mounted read-write.
  EXPECT_EQ(check.err,
            fmt::format("check: {}: cannot open: {} (mounted read-write)\n", image_, in_use));
  for (int i = 0; i < 20; ++i) write_host_text(mountpoint_ + "/f" + std::to_string(i), "x");
  EXPECT_EQ(first.unmount(), 0) << first.error_text();
  EXPECT_EQ(ostrel_fs::dev::image_writer(image_), -1);
  expect_consistent();
  const auto listed = run_tamblet({"ls", image_, "/"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(listed.out.find("f" + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

// Read-only mounts and read-only verbs share the image; a writer waits for
// none of them and is refused while any is there.
TEST_F(MountLockTest, ReadOnlyMountsShareTheImage) {
  ServedMount first(image_, mountpoint_, {"-o", "ro"});
  ASSERT_TRUE(first.up()) << first.error_text();
  ServedMount second(image_, second_, {"-o", "ro"});
  ASSERT_TRUE(second.up()) << second.error_text();
  EXPECT_EQ(run_tamblet({"check", image_}).status, 0);
  EXPECT_EQ(ostrel_fs::dev::image_writer(image_), -1);
  const auto writer = run_tamblet({"mount", "-f", image_, scratch_ / "mnt3"});
  EXPECT_EQ(writer.status, 2);
  EXPECT_NE(writer.err.find(": the image is in use by process "), std::string::npos)
      << writer.err;
  EXPECT_EQ(first.unmount(), 0);
  EXPECT_EQ(second.unmount(), 0);
}

}  // namespace
}  // namespace tamblet_test
