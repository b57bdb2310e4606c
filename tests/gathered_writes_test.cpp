// HostFileDevice gathering writes: whatever is written and read, the device
// answers and leaves the file exactly as one that writes through does, while
// it hands the host one transfer per run of writes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ostrel-fs/src/dev/std_impl.hpp"
#include "support/host_files.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel_fs::dev::HostCalls;
using ostrel_fs::dev::HostFileDevice;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// Takes one draw from the generator per byte and keeps its low eight bits, so the length asked for
// also decides every value drawn afterwards.
std::vector<uint8_t> random_bytes(std::mt19937_64& random, uint64_t count) {
  std::vector<uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// Host calls that count the pwrites and reservations and can be made to
// refuse them.
struct CountingHost {
  // Static because these calls are handed to the device as plain functions with no object to count
  // in; all devices that use them therefore share one set of counters and switches.
  static inline int writes = 0;
  static inline bool refuse = false;
  static inline int reservations = 0;
  static inline bool cannot_reserve = false;
  // The statics outlive a fixture, so without this a refusal switched on in one test would carry
  // over into the next.
  static void reset() {
    writes = 0;
    refuse = false;
    reservations = 0;
    cannot_reserve = false;
  }
  // Counts the attempt before deciding to refuse it, so a refused reservation is counted too. A
  // refusal looks like the host's own: -1 with errno set.
  static int fallocate(int fd, int mode, off_t offset, off_t length) {
    ++reservations;
    if (cannot_reserve) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return ::fallocate(fd, mode, offset, length);
  }
  static ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    ++writes;
    if (refuse) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, buf, count, offset);
  }
};

class GatheredWritesTest : public testing::Test {
 protected:
  void SetUp() override { CountingHost::reset(); }

  // Opens without O_CREAT, so the file must exist beforehand. The descriptor goes to the device
  // and is not closed here. By default reads go straight to the host while pwrites and
  // reservations are counted.
  std::shared_ptr<HostFileDevice> open(const fs::path& path, bool gather,
                                       HostCalls calls = {::pread, &CountingHost::pwrite,
                                                         &CountingHost::fallocate}) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    auto device = std::make_shared<HostFileDevice>(fd, calls);
    if (gather) {
      EXPECT_TRUE(device->gather_writes());
    }
    return device;
  }

  // Must stay above dir_, which is initialised from it; members are initialised in the order they
  // are declared.
  tamblet_test::TempDir temp_{"tamblet-gather"};
  const fs::path dir_ = temp_.path();
};

// One step of a workload: a write, a read or a write-out.
struct Step {
  enum Kind { Write, Read, WriteOut } kind;
  // Both this and the length are zero for a write-out, which has no range.
  uint64_t offset;
  uint64_t length;
};

// Mostly small writes that move forward through the file as a volume's
// packing does, with writes behind them, writes across a window's end, large
// writes, reads of what was just written and past the file's end.
std::vector<Step> workload(std::mt19937_64& random) {
  std::vector<Step> steps;
  uint64_t front = 0;
  for (int i = 0; i < 1500; ++i) {
    // Out of 100: 60 forward writes, 12 writes behind, 1 large write, 1 jump, 25 reads, and 1 that
    // is a write-out a third of the time. That makes about five write-outs in 1500 rounds; jumps
    // and the other two thirds add no step.
    const uint64_t pick = random() % 100;
    const uint64_t small = 1 + random() % (6 * KiB);
    if (pick < 60) {
      steps.push_back({Step::Write, front, small});
      // The advance does not depend on the length just written, so neighbours may overlap or leave
      // a gap: after 5000 bytes at 0, an advance of 2000 overlaps 3000 of them, and one of 9000
      // leaves 4000 unwritten.
      front += random() % (12 * KiB);
    } else if (pick < 72) {
      // The + 1 lets the offset reach the front itself and avoids a remainder by zero while the
      // front is still 0.
      steps.push_back({Step::Write, random() % (front + 1), small});
    } else if (pick < 73) {
      const uint64_t large = 400 * KiB + random() % (800 * KiB);
      steps.push_back({Step::Write, front, large});
      front += large;
    } else if (pick < 74) {
      front += random() % (2 * MiB);
    } else if (pick < 99) {
      const uint64_t back = random() % (2 * MiB);
      // Clamped to 0 because the unsigned subtraction would wrap. When the step back is shorter
      // than the read, the read runs past the front.
      steps.push_back({Step::Read, front > back ? front - back : 0, small + random() % (64 * KiB)});
    } else if (random() % 3 == 0) {
      steps.push_back({Step::WriteOut, 0, 0});
    }
  }
  return steps;
}

// The file a device wrote, as the host holds it once the device is gone.
struct Result {
  std::vector<uint8_t> bytes;
  uint64_t size;
};

TEST_F(GatheredWritesTest, AnswersAndLeavesTheFileAsWritingThroughDoes) {
  struct Case {
    const char* label;
    uint64_t old_size;  // of the file before the device opens it: old bytes that stay
    bool sparse;        // holes with islands of old bytes, as a sized, part-written image
  };
  const Case cases[] = {{"empty file", 0, false},
                        {"short old file", 100 * KiB, false},
                        {"old file longer than the writes", 40 * MiB, false},
                        {"sparse old file", 40 * MiB, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Seeded anew for each case, so a failing case repeats with the same bytes and steps.
    std::mt19937_64 random(42);
    const fs::path plain_path = dir_ / "plain.img";
    const fs::path gathered_path = dir_ / "gathered.img";
    if (c.sparse) {
      const std::vector<uint8_t> island = random_bytes(random, 4 * KiB);
      for (const fs::path& path : {plain_path, gathered_path}) {
        tamblet_test::write_host_file(path, {});
        fs::resize_file(path, c.old_size);
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // With 40 MiB this places 13 islands of 4 KiB, the first at 1.5 MiB and the last at 37.5
        // MiB, identical in both files.
        for (uint64_t at = 1536 * KiB; at < c.old_size; at += 3 * MiB) {
          file.seekp(static_cast<std::streamoff>(at));
          file.write(reinterpret_cast<const char*>(island.data()), island.size());
        }
      }
    } else {
      const std::vector<uint8_t> old = random_bytes(random, c.old_size);
      tamblet_test::write_host_file(plain_path, old);
      tamblet_test::write_host_file(gathered_path, old);
    }
    {
      // Both devices live in this inner scope so that they are released before the final
      // comparison; until then the gathering one may still hold writes.
      auto plain = open(plain_path, false);
      auto gathered = open(gathered_path, true);
      for (const Step& step : workload(random)) {
        if (step.kind == Step::Write) {
          const std::vector<uint8_t> data = random_bytes(random, step.length);
          ASSERT_EQ(gathered->write_at(step.offset, data), plain->write_at(step.offset, data));
        } else if (step.kind == Step::Read) {
          // Both buffers start with the same filler, so after a short read the comparison also
          // covers the bytes beyond the returned count.
          std::vector<uint8_t> want(step.length, 0xEE);
          std::vector<uint8_t> got(step.length, 0xEE);
          ASSERT_EQ(gathered->read_at(step.offset, got), plain->read_at(step.offset, want))
              << "read at " << step.offset;
          ASSERT_EQ(got, want) << "read at " << step.offset;
        } else {
          ASSERT_TRUE(gathered->write_out());
          // Another reader of the file now sees every write.
          ASSERT_EQ(tamblet_test::read_host_file(gathered_path),
                    tamblet_test::read_host_file(plain_path));
        }
      }
    }
    EXPECT_EQ(fs::file_size(gathered_path), fs::file_size(plain_path));
    EXPECT_TRUE(tamblet_test::read_host_file(gathered_path) ==
                tamblet_test::read_host_file(plain_path));
  }
}

TEST_F(GatheredWritesTest, WritesThatFollowOneAnotherReachTheHostInFewTransfers) {
  const fs::path path = dir_ / "run.img";
  tamblet_test::write_host_file(path, {});
  {
    auto device = open(path, true);
    const std::vector<uint8_t> record(128, 0x11);
    const std::vector<uint8_t> content(1024, 0x22);
    // A packing's pattern: an inode record, then its file's content in the
    // block after it, file after file.
    for (uint64_t block = 0; block < 512; block += 2) {
      // The record leaves 3968 bytes of its block unwritten and the content 3072, so the 512
      // writes form one run only if gaps are gathered along with them.
      ASSERT_EQ(device->write_at(block * 4096, record), record.size());
      ASSERT_EQ(device->write_at((block + 1) * 4096, content), content.size());
    }
    EXPECT_EQ(CountingHost::writes, 1) << "the first window filled";
  }
  EXPECT_EQ(CountingHost::writes, 2) << "and the rest on release";
  const std::vector<uint8_t> image = tamblet_test::read_host_file(path);
  // The size is 2,094,080 bytes, the end of the last content, not rounded up to a block or a
  // window.
  ASSERT_EQ(image.size(), 511 * 4096 + 1024);
  EXPECT_EQ(image[510 * 4096], 0x11);
  EXPECT_EQ(image[510 * 4096 + 128], 0) << "a gap reads back as zeros";
  EXPECT_EQ(image[511 * 4096 + 1023], 0x22);

  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // st_blocks counts units of 512 bytes. All 512 blocks allocated in full take 2,097,152 bytes,
  // within the 2,159,616 allowed here.
  EXPECT_LE(static_cast<uint64_t>(status.st_blocks) * 512, image.size() + 64 * KiB)
      << "the room reserved past the file's end is given back";
}

TEST_F(GatheredWritesTest, AHostThatRefusesAWindowIsReportedAndWritesGoThroughAfter) {
  const fs::path path = dir_ / "full.img";
  tamblet_test::write_host_file(path, {});
  auto device = open(path, true);
  const std::vector<uint8_t> data(300, 0x33);
  ASSERT_EQ(device->write_at(8192 + 5, data), data.size()) << "gathered";
  EXPECT_EQ(CountingHost::writes, 0);

  CountingHost::refuse = true;
  EXPECT_FALSE(device->write_out().has_value());
  // The offset of the first gathered byte, 8197, not the start of its block.
  EXPECT_EQ(device->refused_offset(), 8192u + 5);
  EXPECT_FALSE(device->write_at(0, data).has_value()) << "no longer gathered: refused at once";
  CountingHost::refuse = false;
  EXPECT_EQ(device->write_at(0, data), data.size());
  // 300 rather than 8497: the refused bytes are not tried again by the later write.
  EXPECT_EQ(fs::file_size(path), data.size());
}

TEST_F(GatheredWritesTest, AHostThatCannotReserveRoomGetsTheWritesOneByOne) {
  const fs::path path = dir_ / "unreserved.img";
  tamblet_test::write_host_file(path, {});
  // Set before the device is opened, so even its first reservation is refused; open() still
  // expects gather_writes() to succeed.
  CountingHost::cannot_reserve = true;
  auto device = open(path, true);
  const std::vector<uint8_t> data(100, 0x55);
  for (uint64_t i = 0; i < 200; ++i) ASSERT_EQ(device->write_at(i * 4096, data), data.size());
  EXPECT_EQ(CountingHost::writes, 200) << "each write at once, as without gathering";
  EXPECT_EQ(CountingHost::reservations, 1) << "asked once, not for every write";
  EXPECT_EQ(fs::file_size(path), 199 * 4096 + 100u);
}

TEST_F(GatheredWritesTest, SyncWritesTheWindowOutFirst) {
  const fs::path path = dir_ / "sync.img";
  tamblet_test::write_host_file(path, {});
  auto device = open(path, true);
  const std::vector<uint8_t> data(5000, 0x44);
  ASSERT_EQ(device->write_at(100, data), data.size());
  EXPECT_EQ(fs::file_size(path), 0u);
  ASSERT_TRUE(device->sync());
  // 100 + 5000, seen while the device is still open, so it was the sync and not the release that
  // wrote the bytes.
  EXPECT_EQ(fs::file_size(path), 5100u);
}

TEST_F(GatheredWritesTest, NotGatheredOnReadOnlyDevicesOrUnderAFileSizeLimit) {
  const fs::path path = dir_ / "limit.img";
  tamblet_test::write_host_file(path, {});
  auto read_only = HostFileDevice::open_read_only(path.string());
  ASSERT_TRUE(read_only);
  EXPECT_FALSE((*read_only)->gather_writes());

  // Under a limit, the write that crosses it must fail (or signal) on its own.
  const pid_t child = ::fork();
  // The limit is set in a child because it holds for a whole process and would otherwise bind the
  // tests that follow.
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{MiB, MiB};
    // Exit codes tell the outcomes apart: 2 when the limit could not be set, 1 when the device
    // agreed to gather, 0 when it declined. _exit skips the destructors and the test framework's
    // own ending in the child.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    HostFileDevice device(fd);
    ::_exit(device.gather_writes() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code is meaningful only for a child that exited, not for one ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
