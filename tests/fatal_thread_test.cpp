// A fatal error on a thread other than main's ends the process the way main
// does: the message, the thread's objects released in order, the registered
// release steps, exit status 101; never an abort.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/thread.hpp"
#include "support/host_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace util = ostrel_fs::util;
using ostrel_fs::dev::HostFileDevice;
using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::INode;
using ostrel_fs_sfs::SimpleFileSystem;

constexpr uint64_t CAPACITY = 16u << 20;

class FatalThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    // The child forks off this process as it is, so it writes to the image
    // this fixture made; the parent has no thread of its own at that point.
    GTEST_FLAG_SET(death_test_style, "fast");
    image_ = dir_ / "sfs.img";
    const int fd = ::open(image_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }

  std::shared_ptr<HostFileDevice> device() {
    auto opened = HostFileDevice::open_existing(image_.string());
    if (!opened) throw std::runtime_error("cannot open the image");
    return *opened;
  }

  tamblet_test::TempDir temp_{"tamblet-thread"};
  const fs::path dir_ = temp_.path();
  fs::path image_;
};

TEST_F(FatalThreadTest, FatalErrorOnAWorkerEndsTheProcessWithTheFatalStatus) {
  EXPECT_EXIT(
      {
        auto worker = util::spawn([] { util::fatal("stopped on a worker"); });
        worker.join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(util::FATAL_EXIT_STATUS), "^stopped on a worker\n$");
}

// The worker's own objects are released while its stack unwinds (the file's
// record is written back), then the release step writes the volume back (its
// free map then holds the file's blocks). Nothing of this happens when the
// runtime aborts the process instead.
TEST_F(FatalThreadTest, WhatTheWorkerHeldAndTheVolumeAreWrittenBack) {
  uint64_t fresh_free = 0;
  {
    auto volume = SimpleFileSystem::create(device(), CAPACITY).value();
    fresh_free = volume->info().free_blocks;
  }
  EXPECT_EXIT(
      {
        auto volume = SimpleFileSystem::open(device()).value();
        util::ReleaseOnFatal release([volume] {
          volume->sync().ignore_error("a failed write-back is fatal when the volume ends");
        });
        auto worker = util::spawn([volume] {
          auto root = volume->root_inode();
          auto file = root->create("kept", FileType::File, 0644).value();
          const std::vector<uint8_t> text{'a', 'b', 'c'};
          if (file->write_at(0, text) != 3U) std::_Exit(3);
          auto meta = file->metadata().value();
          meta.mtime = {77, 5};
          if (!file->set_metadata(meta)) std::_Exit(3);
          util::fatal("stopped while holding a file");
        });
        worker.join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(util::FATAL_EXIT_STATUS), "stopped while holding a file");

  auto volume = SimpleFileSystem::open(device()).value();
  auto file = volume->root_inode()->find("kept").value();
  const auto meta = file->metadata().value();
  EXPECT_EQ(meta.size, 3U);
  EXPECT_EQ(meta.mtime.seconds, 77);
  EXPECT_EQ(meta.link_count, 1U);
  std::vector<uint8_t> back(3);
  EXPECT_EQ(file->read_at(0, back), 3U);
  EXPECT_EQ(back, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(volume->info().free_blocks, fresh_free - 2) << "the file's inode and content block";
}

TEST_F(FatalThreadTest, OtherExceptionsOnAWorkerAreReportedAsMainReportsThem) {
  EXPECT_EXIT(
      {
        auto worker = util::spawn([] { throw std::runtime_error("out of luck"); });
        worker.join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(util::FATAL_EXIT_STATUS), "unexpected error: out of luck");
}

// A fatal error swallowed while an object was released stops the thread's
// process once the body returns, instead of letting the program carry on.
TEST_F(FatalThreadTest, AFatalErrorSwallowedOnAWorkerStopsTheProcessWhenTheBodyEnds) {
  EXPECT_EXIT(
      {
        auto worker = util::spawn([] {
          util::guard_destructor([] { util::fatal("failed while releasing"); });
        });
        worker.join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(util::FATAL_EXIT_STATUS), "failed while releasing");
}

TEST_F(FatalThreadTest, ReleaseStepsRunNewestFirstAndOnlyWhileRegistered) {
  EXPECT_EXIT(
      {
        util::ReleaseOnFatal first([] { std::fputs("released first\n", stderr); });
        { util::ReleaseOnFatal dropped([] { std::fputs("released dropped\n", stderr); }); }
        util::ReleaseOnFatal second([] { std::fputs("released second\n", stderr); });
        auto worker = util::spawn([] { util::fatal("stop"); });
        worker.join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(util::FATAL_EXIT_STATUS),
      "^stop\nreleased second\nreleased first\n$");
}

// A thread that returns normally changes nothing.
TEST_F(FatalThreadTest, AWorkerThatReturnsNormallyEndsNormally) {
  int ran = 0;
  auto worker = util::spawn([&ran] { ran = 1; });
  worker.join();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(util::fatal_pending());
}

}  // namespace
