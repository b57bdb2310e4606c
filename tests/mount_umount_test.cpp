// `tamblet umount`: it returns once the server has written everything and
// exited, with the server's status; folders it cannot unmount are refused.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ostrel-fs/src/dev/commit_journal.hpp"
#include "ostrel-fs/src/dev/image_lock.hpp"
#include "support/fuse_mount.hpp"
#include "support/host_files.hpp"
#include "support/run_binary.hpp"
#include "support/tool_image.hpp"

// Last: it defines BLOCK_SIZE as a macro.
#include <sys/mount.h>

namespace tamblet_test {
namespace {

namespace fs = std::filesystem;

class UmountTest : public ToolImageMountTest {
 protected:
  // Files enough that the server still writes for a while after the kernel
  // let go of the mount.
  void fill(const std::string& dir, int files) {
    fs::create_directories(dir);
    for (int i = 0; i < files; ++i) {
      write_host_file(fmt::format("{}/f{}", dir, i),
                      xorshift_bytes(256 * 1024, static_cast<uint32_t>(i + 1)));
    }
  }
  void expect_filled(int files) {
    for (const int i : {0, files / 2, files - 1}) {
      const auto cat = run_tamblet({"cat", image_, fmt::format("/d/f{}", i)});
      EXPECT_EQ(cat.status, 0) << cat.err;
      const auto bytes = xorshift_bytes(256 * 1024, static_cast<uint32_t>(i + 1));
      EXPECT_EQ(cat.out, std::string(bytes.begin(), bytes.end())) << i;
    }
  }
};

// As a daemon (the usual way) and in the foreground: when umount returns 0,
// the server is gone (nothing holds the image, no journal is left), and the
// image is complete and consistent at once.
TEST_F(UmountTest, ReturnsOnceTheServerHasWrittenEverythingAndExited) {
  constexpr int FILES = 120;
  {
    const auto mounted = run_tamblet({"mount", "-o", "commit=0", image_, mountpoint_});
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    fill(mountpoint_ + "/d", FILES);
    const auto unmounted = run_tamblet({"umount", mountpoint_});
    EXPECT_EQ(unmounted.status, 0) << unmounted.err;
    EXPECT_EQ(unmounted.out + unmounted.err, "");
    EXPECT_FALSE(is_mount_point(mountpoint_));
    EXPECT_EQ(ostrel_fs::dev::image_writer(image_), -1);
    EXPECT_FALSE(fs::exists(ostrel_fs::dev::journal_path_for(image_)));
    expect_consistent();
    expect_filled(FILES);
  }
  ServedMount mount(image_, mountpoint_);
  ASSERT_TRUE(mount.up()) << mount.error_text();
  write_host_text(mountpoint_ + "/more", "more\n");
  EXPECT_EQ(run_tamblet({"umount", mountpoint_}).status, 0);
  // Already gone: no waiting here.
  EXPECT_EQ(mount.wait(std::chrono::seconds(0)), 0);
  EXPECT_EQ(run_tamblet({"cat", image_, "/more"}).out, "more\n");
}

// The server's failure is umount's: a final commit that finds the disk full
// is exit status 1 with the server's message, and the image keeps the last
// commit (here: the empty volume), consistent.
TEST_F(UmountTest, ServerFailureIsItsStatus) {
  const std::string small = scratch_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=3m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  const std::string image = make_tool_image(small);
  const std::string mnt = small + "/mnt";
  fs::create_directories(mnt);
  {
    ServedMount mount(image, mnt, {"-o", "commit=0"});
    ASSERT_TRUE(mount.up()) << mount.error_text();
    write_host_file(mnt + "/big", xorshift_bytes(3 * 1024 * 1024, 5));
    const auto unmounted = run_tamblet({"umount", mnt});
    EXPECT_EQ(unmounted.status, 1);
    EXPECT_EQ(unmounted.err, "umount: " + mnt + ": sync failed: DeviceError\n");
    EXPECT_EQ(mount.wait(std::chrono::seconds(0)), 1);
  }
  const auto problems = image_problems(image);
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
  EXPECT_EQ(run_tamblet({"ls", image, "/"}).out, "");
  ::umount2(small.c_str(), MNT_DETACH);
}

TEST_F(UmountTest, RefusesWhatItCannotUnmount) {
  const std::string plain = scratch_ / "plain";
  fs::create_directories(plain);
  auto refused = run_tamblet({"umount", plain});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, fmt::format("umount: {}: not a mount point\n", plain));
  if (::mount("tmpfs", plain.c_str(), "tmpfs", 0, "size=1m") == 0) {
    refused = run_tamblet({"umount", plain});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              fmt::format("umount: {}: not served by tamblet mount (a tmpfs mount)\n", plain));
    EXPECT_TRUE(is_mount_point(plain));
    ::umount2(plain.c_str(), MNT_DETACH);
  }
  // A busy mount stays served.
  ServedMount mount(image_, mountpoint_);
  ASSERT_TRUE(mount.up()) << mount.error_text();
  const std::string file = mountpoint_ + "/open";
  write_host_text(file, "x");
  const int held = ::open(mountpoint_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  refused = run_tamblet({"umount", mountpoint_});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            fmt::format("umount: {}: cannot unmount: Device or resource busy\n", mountpoint_));
  EXPECT_TRUE(mount.up());
  ::close(held);
  EXPECT_EQ(run_tamblet({"umount", mountpoint_}).status, 0);
}

}  // namespace
}  // namespace tamblet_test
