// The commit device and its journal: writes are held until a commit, a
// commit reaches the image whole, a commit cut short anywhere is finished or
// dropped by the next writer, and a journal never lands on another file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ostrel-fs/src/dev/commit_device.hpp"
#include "ostrel-fs/src/dev/commit_journal.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "support/host_files.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel_fs::dev::BLOCK_SIZE;
using ostrel_fs::dev::CommitDevice;
using ostrel_fs::dev::HostCalls;
using ostrel_fs::dev::HostFileDevice;
using ostrel_fs::dev::ImageLock;

// pwrite that accepts only `budget` more bytes, then fails: a writer that
// stops in the middle of writing the image.
std::atomic<int64_t> budget{-1};
ssize_t limited_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (budget >= 0) {
    if (budget == 0) {
      errno = EIO;
      return -1;
    }
    count = std::min<size_t>(count, static_cast<size_t>(budget.load()));
    budget -= static_cast<int64_t>(count);
  }
  return ::pwrite(fd, buf, count, offset);
}

class CommitDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    budget = -1;
    // Three blocks and a bit: the length is no whole number of blocks.
    original_ = tamblet_test::xorshift_bytes(3 * BLOCK_SIZE + 100, 7);
    tamblet_test::write_host_file(image_, original_);
  }
  void TearDown() override { budget = -1; }

  std::shared_ptr<CommitDevice> open_commits(HostCalls calls = {}) {
    const int fd = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto device = CommitDevice::open(std::make_shared<HostFileDevice>(fd, calls), image_);
    EXPECT_TRUE(device);
    return device ? *device : nullptr;
  }
  std::vector<uint8_t> image_bytes() const { return tamblet_test::read_host_file(image_); }
  bool journal_exists() const { return fs::exists(ostrel_fs::dev::journal_path_for(image_)); }

  // Writes that change a block in place, grow the image past its end with a
  // gap, and cross block boundaries; `expected` follows them.
  void write_changes(CommitDevice& device, std::vector<uint8_t>& expected) {
    const auto put = [&](uint64_t offset, std::vector<uint8_t> bytes) {
      ASSERT_EQ(device.write_at(offset, bytes).value(), bytes.size());
      if (expected.size() < offset + bytes.size()) expected.resize(offset + bytes.size(), 0);
      std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<ptrdiff_t>(offset));
    };
    put(10, std::vector<uint8_t>(20, 0xaa));
    put(BLOCK_SIZE - 5, std::vector<uint8_t>(10, 0xbb));
    put(6 * BLOCK_SIZE + 7, std::vector<uint8_t>(BLOCK_SIZE, 0xcc));
  }

  tamblet_test::TempDir dir_{"tamblet_commit"};
  const std::string image_ = (dir_ / "img").string();
  std::vector<uint8_t> original_;
};

// Until a sync, the image file keeps its bytes while reads through the device
// see the writes (a gap past the old end reads as zeros); after it, the file
// holds exactly them, no longer than the writes made it, and the journal is
// empty, and gone with the device.
TEST_F(CommitDeviceTest, WritesReachTheImageAtTheCommitOnly) {
  auto device = open_commits();
  std::vector<uint8_t> expected = original_;
  write_changes(*device, expected);
  EXPECT_EQ(image_bytes(), original_);
  std::vector<uint8_t> seen(expected.size() + 50, 0x11);
  EXPECT_EQ(device->read_at(0, seen).value(), expected.size());
  seen.resize(expected.size());
  EXPECT_EQ(seen, expected);
  EXPECT_GT(device->held_bytes(), 0u);
  ASSERT_TRUE(device->sync());
  EXPECT_EQ(image_bytes(), expected);
  EXPECT_EQ(device->held_bytes(), 0u);
  EXPECT_EQ(fs::file_size(ostrel_fs::dev::journal_path_for(image_)), 0u);
  device.reset();
  EXPECT_FALSE(journal_exists());
}

// A commit that stops after its journal is complete, at any point of writing
// the image, leaves the journal; the next writer's open finishes the commit
// (and a second open finds nothing left to do). Stopping while the journal
// itself is written leaves the image as it was.
TEST_F(CommitDeviceTest, CommitCutShortIsFinishedByTheNextWriter) {
  std::vector<uint8_t> expected = original_;
  {
    HostCalls calls;
    calls.pwrite = limited_pwrite;
    auto device = open_commits(calls);
    write_changes(*device, expected);
    budget = 5000;  // part of the first run of blocks
    EXPECT_FALSE(device->sync());
    budget = -1;
  }
  EXPECT_NE(image_bytes(), expected);
  ASSERT_TRUE(journal_exists());
  {
    auto reader = HostFileDevice::open_read_only(image_);
    ASSERT_TRUE(reader);  // readers do not finish it: they cannot write
  }
  EXPECT_NE(image_bytes(), expected);
  ASSERT_TRUE(HostFileDevice::open_existing(image_));
  EXPECT_EQ(image_bytes(), expected);
  EXPECT_FALSE(journal_exists());
  ASSERT_TRUE(HostFileDevice::open_existing(image_));
  EXPECT_EQ(image_bytes(), expected);
}

// Every cut of a complete journal, and a journal written for another file
// (the image was replaced by another file of that name since), is dropped by
// the next writer without a byte of the image changing.
TEST_F(CommitDeviceTest, IncompleteOrForeignJournalIsDropped) {
  std::vector<uint8_t> journal;
  {
    std::vector<uint8_t> unused = original_;
    HostCalls calls;
    calls.pwrite = limited_pwrite;
    auto device = open_commits(calls);
    write_changes(*device, unused);
    budget = 0;
    EXPECT_FALSE(device->sync());
    budget = -1;
    journal = tamblet_test::read_host_file(ostrel_fs::dev::journal_path_for(image_));
  }
  ASSERT_GT(journal.size(), 3 * BLOCK_SIZE);
  const std::string path = ostrel_fs::dev::journal_path_for(image_);
  for (const size_t cut : {size_t{0}, size_t{7}, size_t{48}, size_t{49}, journal.size() / 2,
                           journal.size() - 16, journal.size() - 1}) {
    SCOPED_TRACE(cut);
    tamblet_test::write_host_file(path, std::vector<uint8_t>(journal.begin(),
                                                            journal.begin() + cut));
    ASSERT_TRUE(HostFileDevice::open_existing(image_));
    EXPECT_EQ(image_bytes(), original_);
    EXPECT_FALSE(journal_exists());
  }
  // The same journal beside a new file of the image's name.
  tamblet_test::write_host_file(path, journal);
  fs::remove(image_);
  tamblet_test::write_host_file(image_, original_);
  ASSERT_TRUE(HostFileDevice::open_existing(image_));
  EXPECT_EQ(image_bytes(), original_);
  EXPECT_FALSE(journal_exists());
}

TEST_F(CommitDeviceTest, JournalLiesBesideTheImageItsLinksName) {
  const std::string link = (dir_ / "link").string();
  fs::create_symlink("img", link);
  EXPECT_EQ(ostrel_fs::dev::journal_path_for(link), ostrel_fs::dev::journal_path_for(image_));
  EXPECT_EQ(ostrel_fs::dev::journal_path_for(image_),
            fs::canonical(dir_.path()).string() + "/.img.journal");
}

}  // namespace
