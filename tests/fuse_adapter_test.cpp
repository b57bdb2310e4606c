// The FUSE adapter on its own, serving a stand-in volume inside the test
// process: how a fatal error of the library on a serving thread, and a
// failed final sync, end the service.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel-fs-fuse/src/mount.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "support/fuse_mount.hpp"
#include "support/stub_inode.hpp"

// Last: it defines BLOCK_SIZE as a macro.
#include <sys/mount.h>

namespace tamblet_test {
namespace {

using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsResult;
using ostrel_fs_fuse::ServeStatus;

// An empty root directory whose lookup of "boom" breaks an invariant.
class BrittleRoot final : public StubINode {
 public:
  R<Metadata> metadata() override {
    Metadata m;
    m.inode_id = 1;
    m.file_type = FileType::Dir;
    m.link_count = 2;
    m.mode = 0777;
    m.block_size = 4096;
    return m;
  }
  R<std::shared_ptr<INode>> find(std::string_view name) override {
    if (name == "boom") ostrel_fs::util::fatal("assertion failed: boom");
    return std::unexpected(FsError::EntryNotFound);
  }
  R<std::pair<Metadata, std::string>> get_entry_with_metadata(uint64_t index) override {
    if (index > 1) return std::unexpected(FsError::EntryNotFound);
    return std::pair(*metadata(), std::string(index == 0 ? "." : ".."));
  }
};

class StandInVolume final : public ostrel_fs::vfs::FileSystem {
 public:
  explicit StandInVolume(FsResult<void> sync_result) : sync_result_(sync_result) {}
  FsResult<void> sync() override { return sync_result_; }
  std::shared_ptr<ostrel_fs::vfs::INode> root_inode() override { return root_; }
  ostrel_fs::vfs::FsInfo info() override { return {.block_size = 4096, .max_name_length = 255}; }

 private:
  FsResult<void> sync_result_;
  std::shared_ptr<BrittleRoot> root_ = std::make_shared<BrittleRoot>();
};

class FuseAdapterTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_FUSE();
    mountpoint_ = scratch_ / "mnt";
    std::filesystem::create_directories(mountpoint_);
  }
  // Serves `volume` on another thread until it ends; waits for the mount.
  void start(std::shared_ptr<ostrel_fs::vfs::FileSystem> volume) {
    ostrel_fs_fuse::MountOptions options;
    options.mountpoint = mountpoint_;
    options.source_name = "stand-in";
    options.foreground = true;
    options.single_threaded = GetParam();
    served_ = std::async(std::launch::async, [volume, options] { return ostrel_fs_fuse::serve(volume, options); });
    for (int i = 0; i < 2000 && !is_mount_point(mountpoint_); ++i) ::usleep(5000);
    ASSERT_TRUE(is_mount_point(mountpoint_));
  }
  // The outcome of the service, taking the mount down if it did not end.
  ostrel_fs_fuse::ServeOutcome outcome() {
    if (served_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ::umount2(mountpoint_.c_str(), MNT_DETACH);
      ADD_FAILURE() << "the service did not end";
    }
    return served_.get();
  }

  ScratchDir scratch_;
  std::string mountpoint_;
  std::future<ostrel_fs_fuse::ServeOutcome> served_;
};

TEST_P(FuseAdapterTest, AFatalErrorWhileServingTakesTheMountDown) {
  start(std::make_shared<StandInVolume>(FsResult<void>{}));
  struct stat st{};
  EXPECT_EQ(::stat((mountpoint_ + "/other").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(::stat((mountpoint_ + "/boom").c_str(), &st), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(outcome().status, ServeStatus::Fatal);
  EXPECT_FALSE(is_mount_point(mountpoint_));
}

TEST_P(FuseAdapterTest, AFailedFinalSyncIsReported) {
  start(std::make_shared<StandInVolume>(std::unexpected(FsError::DeviceError)));
  EXPECT_EQ(::umount(mountpoint_.c_str()), 0);
  const auto ended = outcome();
  EXPECT_EQ(ended.status, ServeStatus::SyncFailed);
  EXPECT_EQ(ended.message, "sync failed: DeviceError");
}

INSTANTIATE_TEST_SUITE_P(Threads, FuseAdapterTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "SingleThreaded" : "MultiThreaded"; });

}  // namespace
}  // namespace tamblet_test
