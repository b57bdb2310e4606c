// The dirty-tracking cell, and the fatal-error routine it relies on when a
// dirty cell is dropped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel-fs/src/dirty.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "support/host_files.hpp"

namespace {

using ostrel_fs::dirty::Dirty;
using ostrel_fs::util::FatalError;
namespace util = ostrel_fs::util;

// Every test starts and ends without a swallowed fatal error.
class DirtyTest : public testing::Test {
 protected:
  // The pending mark lives outside the cells and outlasts a test body, so it is cleared before
  // each test and a leftover cannot colour the next result.
  void SetUp() override { util::detail::clear_fatal_pending(); }
  void TearDown() override {
    // A test that drops a dirty cell on purpose has to clear the mark itself before it ends, or
    // this check fails it.
    EXPECT_FALSE(util::fatal_pending()) << "a cell was dropped dirty";
    // Clearing after the check confines a failure to the test that caused it.
    util::detail::clear_fatal_pending();
  }
};

TEST_F(DirtyTest, CleanCellReadOnlyStaysClean) {
  {
    // The inner block makes the cell's destructor run before TearDown looks at the mark.
    auto cell = Dirty<std::vector<int>>::clean_of({1, 2, 3});
    EXPECT_FALSE(cell.is_dirty());
    EXPECT_EQ(cell.get().size(), 3U);
    EXPECT_EQ(cell.get()[2], 3);
    EXPECT_FALSE(cell.is_dirty());
  }  // dropped clean: no fatal error (checked in TearDown)
}

TEST_F(DirtyTest, DirtyCellStartsDirtyAndMarkCleanKeepsTheValue) {
  auto cell = Dirty<std::string>::dirty_of("new inode");
  EXPECT_TRUE(cell.is_dirty());
  cell.mark_clean();
  EXPECT_FALSE(cell.is_dirty());
  EXPECT_EQ(cell.get(), "new inode");
}

// get_mut hands out a reference and cannot see whether the caller writes through it, so asking for
// one already counts as a change: the value stays 5, yet the cell turns dirty.
TEST_F(DirtyTest, GetMutSetsTheFlagEvenWithoutAChange) {
  auto cell = Dirty<int>::clean_of(5);
  (void)cell.get_mut();
  EXPECT_TRUE(cell.is_dirty());
  EXPECT_EQ(cell.get(), 5);

  cell.mark_clean();
  cell.get_mut() = 9;
  EXPECT_TRUE(cell.is_dirty());
  EXPECT_EQ(cell.get(), 9);
  cell.mark_clean();
  cell.mark_clean();  // marking a clean cell clean changes nothing
  EXPECT_FALSE(cell.is_dirty());
  EXPECT_EQ(cell.get(), 9);
}

TEST_F(DirtyTest, MovingACellCarriesTheFlagAndLeavesNothingToReport) {
  auto first = Dirty<int>::dirty_of(3);
  auto second = std::move(first);
  EXPECT_TRUE(second.is_dirty());
  EXPECT_EQ(second.get(), 3);
  // Only the cell that received the value needs settling; without this line its own destructor
  // would report a dirty drop and TearDown would fail.
  second.mark_clean();
  // Both are dropped here; the moved-from one must not report a dirty drop.
}

// The label follows the flag alone: 42 is printed as clean, dirty and clean again without the
// number ever changing.
TEST_F(DirtyTest, PrintedFormShowsTheFlagThenTheValue) {
  auto cell = Dirty<int>::clean_of(42);
  EXPECT_EQ(fmt::format("{}", cell), "[Clean] 42");
  (void)cell.get_mut();
  EXPECT_EQ(fmt::format("{}", cell), "[Dirty] 42");
  cell.mark_clean();
  EXPECT_EQ(fmt::format("{}", cell), "[Clean] 42");

  auto text = Dirty<std::string>::dirty_of("x");
  EXPECT_EQ(fmt::format("{}", text), "[Dirty] x");
  text.mark_clean();
  EXPECT_EQ(fmt::format("{}", text), "[Clean] x");
}

// A drop cannot throw to its caller, so the error is remembered instead, and stop_if_fatal_pending
// turns it into a FatalError at a point where throwing is possible.
TEST_F(DirtyTest, DroppingADirtyCellReportsAndMarksFatalPending) {
  {
    auto cell = Dirty<int>::dirty_of(1);
  }
  EXPECT_TRUE(util::fatal_pending());
  EXPECT_THROW(util::stop_if_fatal_pending(), FatalError);
  // Cleared by hand so that the next call can show that nothing is thrown without a pending error,
  // and so that TearDown passes.
  util::detail::clear_fatal_pending();
  EXPECT_NO_THROW(util::stop_if_fatal_pending());
}

// ---------------------------------------------------------------- fatal

TEST_F(DirtyTest, FatalPrintsAndThrowsWithTheMessage) {
  testing::internal::CaptureStderr();
  try {
    util::fatal("assertion failed: disk_inode.nlinks > 0");
    // Reached only if fatal returns normally, which callers must be able to rule out.
    ADD_FAILURE() << "fatal returned";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "assertion failed: disk_inode.nlinks > 0");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "assertion failed: disk_inode.nlinks > 0\n");
}

TEST_F(DirtyTest, GuardDestructorTurnsOtherExceptionsIntoAPendingFatal) {
  testing::internal::CaptureStderr();
  // The exception must not leave guard_destructor: its text goes to standard error and the pending
  // mark is set in its place.
  util::guard_destructor([] { throw std::runtime_error("disk on fire"); });
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("disk on fire"), std::string::npos) << err;
  EXPECT_TRUE(util::fatal_pending());
  // Without this the check after the harmless call below would still see the mark of the first
  // one.
  util::detail::clear_fatal_pending();

  util::guard_destructor([] {});
  EXPECT_FALSE(util::fatal_pending());
}

using DirtyDeathTest = DirtyTest;

TEST_F(DirtyDeathTest, DroppingADirtyCellPrintsTheMessage) {
  // The block runs in a child process, so the mark set there never reaches this process or its
  // TearDown. Status 7 carries the child's answer back; 0 would mean that the drop left nothing
  // pending.
  EXPECT_EXIT(
      {
        { auto cell = Dirty<int>::dirty_of(1); }
        std::_Exit(util::fatal_pending() ? 7 : 0);
      },
      testing::ExitedWithCode(7), "data dirty when dropping");
}

TEST_F(DirtyDeathTest, FatalFlushesStandardOutputFirst) {
  const tamblet_test::TempDir temp("tamblet-dirty-stdout");
  const auto path = temp / "stdout";
  // Both texts are still buffered when fatal is called, and _Exit flushes nothing, so they can
  // reach the file only if fatal flushes first. Status 2 tells a failed redirection from a failed
  // flush.
  EXPECT_EXIT(
      {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::_Exit(2);
        std::printf("progress line, ");  // stdout to a file is fully buffered
        std::cout << "more progress";
        try {
          util::fatal("stop here");
        } catch (const FatalError&) {
        }
        std::_Exit(101);  // ends without flushing anything itself
      },
      testing::ExitedWithCode(101), "stop here");
  EXPECT_EQ(tamblet_test::read_host_text(path), "progress line, more progress");
}

TEST_F(DirtyDeathTest, FatalAfterASwallowedOneEndsTheProcessAtOnce) {
  // With one error already swallowed, the second fatal must exit instead of throwing. If it threw,
  // catch (...) would absorb it and the child would end with 0.
  EXPECT_EXIT(
      {
        { auto cell = Dirty<int>::dirty_of(1); }  // swallowed: now pending
        try {
          util::fatal("second fatal error");
        } catch (...) {
        }
        std::_Exit(0);  // reached only if fatal returned by throwing
      },
      testing::ExitedWithCode(util::FATAL_EXIT_STATUS), "data dirty when dropping\nsecond fatal error");
}

TEST_F(DirtyDeathTest, FatalDuringUnwindingEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        try {
          // Declared inside the try block so that its destructor runs during unwinding, before the
          // handler is entered; the process has to end there, with both messages printed in order.
          auto cell = Dirty<int>::dirty_of(1);  // dropped while the first fatal travels
          util::fatal("first fatal error");
        } catch (...) {
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "first fatal error\ndata dirty when dropping");
}

TEST_F(DirtyDeathTest, FatalInADestructorDuringUnwindingEndsTheProcessAtOnce) {
  struct Releaser {
    // Destructors are noexcept by default, so an exception leaving this one would call
    // std::terminate and kill the child by a signal, not with status 101.
    ~Releaser() { util::fatal("while releasing"); }
  };
  EXPECT_EXIT(
      {
        try {
          Releaser releaser;
          throw std::runtime_error("some failure");
        } catch (...) {
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "while releasing");
}

}  // namespace
