// What a read-write mount writes to its image while it serves: commits on a
// timer and at fsync, and nothing in between, so that a server killed at any
// moment leaves a consistent image holding every commit before the kill.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "ostrel-fs/src/dev/image_lock.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "support/fuse_mount.hpp"
#include "support/host_files.hpp"
#include "support/run_binary.hpp"
#include "support/tool_image.hpp"

namespace tamblet_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether the image file itself (read without a lock, beside the server)
// holds an entry `name` in its root yet.
bool image_names(const std::string& image, const std::string& name) {
  auto device = ostrel_fs::dev::HostFileDevice::open_read_only(image, ostrel_fs::dev::ImageLock::None);
  if (!device) return false;
  auto reader = ostrel_fs_sfs::ImageReader::open(std::move(*device));
  return reader && reader->resolve("/" + name).has_value();
}

// Waits until the server's watcher has taken a killed mount down and let go
// of the image.
void wait_until_released(const std::string& image, const std::string& mountpoint) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while ((is_mount_point(mountpoint) || ostrel_fs::dev::image_writer(image) != -1) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(is_mount_point(mountpoint));
  ASSERT_EQ(ostrel_fs::dev::image_writer(image), -1);
}

class MountCommitTest : public ToolImageMountTest {
 protected:
  void kill_and_wait(ServedMount& mount) {
    EXPECT_EQ(mount.stop_with(SIGKILL), 128 + SIGKILL);
    wait_until_released(image_, mountpoint_);
  }
};

// The finding: a file written and synced, then the server killed, used to
// leave an empty root. On the timer (1 second here) the file reaches the
// image without any sync; with commit=0 only an fsync takes it there.
TEST_F(MountCommitTest, KilledServerKeepsWhatTheTimerAndFsyncCommitted) {
  {
    ServedMount mount(image_, mountpoint_, {"-o", "commit=1"});
    ASSERT_TRUE(mount.up()) << mount.error_text();
    write_host_text(mountpoint_ + "/f", "d\n");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!image_names(image_, "f") && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(image_names(image_, "f"));
    kill_and_wait(mount);
  }
  expect_consistent();
  EXPECT_EQ(run_tamblet({"cat", image_, "/f"}).out, "d\n");
  {
    ServedMount mount(image_, mountpoint_, {"-o", "commit=0"});
    ASSERT_TRUE(mount.up()) << mount.error_text();
    write_host_text(mountpoint_ + "/unsynced", "u\n");
    const int fd = ::open((mountpoint_ + "/g").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "g\n", 2), 2);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    write_host_text(mountpoint_ + "/later", "l\n");
    kill_and_wait(mount);
  }
  expect_consistent();
  const auto listed = run_tamblet({"ls", image_, "/"});
  EXPECT_NE(listed.out.find("g\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("unsynced\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("later\n"), std::string::npos) << listed.out;
  EXPECT_EQ(run_tamblet({"cat", image_, "/g"}).out, "g\n");
}

// A file still open after its last name went, with content in direct,
// indirect and double-indirect blocks: the commit that drops its entry must
// not leave its blocks (and its inode's) marked used with nothing naming
// them, so a kill before it is closed leaves `check` clean, the space free.
TEST_F(MountCommitTest, KilledWhileAnUnlinkedFileIsOpenLeavesNoLeakedBlocks) {
  const auto free_at_start = run_tamblet({"info", image_});
  {
    ServedMount mount(image_, mountpoint_, {"-o", "commit=1"});
    ASSERT_TRUE(mount.up()) << mount.error_text();
    const std::string path = mountpoint_ + "/held";
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    const auto bytes = xorshift_bytes(1100 * 4096, 7);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_TRUE(image_names(image_, "held"));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (image_names(image_, "held") && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(image_names(image_, "held"));
    // Still open, and written to after the commit.
    ASSERT_EQ(::pwrite(fd, "late", 4, 0), 4);
    EXPECT_EQ(mount.stop_with(SIGKILL), 128 + SIGKILL);
    ::close(fd);
    wait_until_released(image_, mountpoint_);
  }
  expect_consistent();
  EXPECT_EQ(run_tamblet({"info", image_}).out, free_at_start.out);
}

// One round of the crash workload: in its own folder, epochs of changes of
// every kind, each ended by an fsync. An epoch whose fsync returned is
// durable; the workload stops at the first failing call (the server is gone).
class Workload {
 public:
  Workload(std::string root, unsigned seed) : root_(std::move(root)), seed_(seed) {}

  static std::vector<uint8_t> content(unsigned seed, int epoch, int file) {
    std::mt19937 rng(seed * 1000 + static_cast<unsigned>(epoch * 10 + file));
    return xorshift_bytes(rng() % (60 * 1024) + 1, rng());
  }
  static std::string log_line(int epoch) { return fmt::format("epoch {}\n", epoch); }

  void run(const std::atomic<bool>& stop) {
    if (::mkdir(root_.c_str(), 0755) != 0 || !make_file("log", {}) ||
        !make_file("over", std::vector<uint8_t>(16384, '-')) || !fsync_path(root_ + "/over")) {
      return;
    }
    ready_ = true;
    for (int epoch = 0; !stop; ++epoch) {
      if (!run_epoch(epoch)) return;
      durable_ = epoch + 1;
    }
  }
  bool ready() const { return ready_; }
  int durable() const { return durable_; }

 private:
  std::string at(const std::string& name) const { return root_ + "/" + name; }

  bool make_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(at(name).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    const size_t half = bytes.size() / 2;
    const bool ok = ::write(fd, bytes.data(), half) == static_cast<ssize_t>(half) &&
                    ::write(fd, bytes.data() + half, bytes.size() - half) ==
                        static_cast<ssize_t>(bytes.size() - half);
    return ::close(fd) == 0 && ok;
  }
  bool fsync_path(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
  }
  bool append_log(int epoch) {
    const int fd = ::open(at("log").c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return false;
    const std::string line = log_line(epoch);
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return ::close(fd) == 0 && ok;
  }
  bool overwrite_over(int epoch) {
    const int fd = ::open(at("over").c_str(), O_WRONLY);
    if (fd < 0) return false;
    const std::string text = fmt::format("{:08d}", epoch);
    const bool ok = ::pwrite(fd, text.data(), 8, 0) == 8;
    return ::close(fd) == 0 && ok;
  }
  // A file unlinked while open, then written and closed.
  bool orphan(const std::string& name) {
    const int fd = ::open(at(name).c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::unlink(at(name).c_str()) == 0 && ::write(fd, "more", 4) == 4;
    return ::close(fd) == 0 && ok;
  }
  bool run_epoch(int epoch) {
    const std::string dir = fmt::format("d{}", epoch);
    if (::mkdir(at(dir).c_str(), 0755) != 0) return false;
    for (int k = 0; k < 4; ++k) {
      if (!make_file(fmt::format("{}/f{}", dir, k), content(seed_, epoch, k))) return false;
    }
    const auto f3_half = static_cast<off_t>(content(seed_, epoch, 3).size() / 2);
    return append_log(epoch) && overwrite_over(epoch) &&
           ::rename(at(dir + "/f0").c_str(), at(dir + "/g0").c_str()) == 0 &&
           ::unlink(at(dir + "/f1").c_str()) == 0 && orphan(dir + "/f2") &&
           ::truncate(at(dir + "/f3").c_str(), f3_half) == 0 && fsync_path(at(dir + "/g0"));
  }

  const std::string root_;
  const unsigned seed_;
  std::atomic<bool> ready_{false};
  std::atomic<int> durable_{0};
};

// What a round left, read through a read-only mount: every durable epoch
// whole, and nothing of a later epoch but whole steps in their order.
void expect_round_kept(const std::string& root, unsigned seed, int durable) {
  SCOPED_TRACE(fmt::format("round {} (seed {}), {} durable epochs", root, seed, durable));
  for (int epoch = 0; epoch < durable; ++epoch) {
    const std::string dir = fmt::format("{}/d{}", root, epoch);
    EXPECT_EQ(read_host_file(dir + "/g0"), Workload::content(seed, epoch, 0)) << dir;
    const auto f3 = Workload::content(seed, epoch, 3);
    EXPECT_EQ(read_host_file(dir + "/f3"),
              std::vector<uint8_t>(f3.begin(), f3.begin() + static_cast<ptrdiff_t>(f3.size() / 2)));
    for (const char* gone : {"f0", "f1", "f2"}) EXPECT_FALSE(fs::exists(dir + "/" + gone)) << gone;
  }
  // The log holds whole lines of epochs 0, 1, ... and at least the durable
  // ones; "over" names an epoch whose line is in the log (it is written
  // after the line) and no epoch before the last durable one.
  const std::string log = read_host_text(root + "/log");
  std::string expected_log;
  int logged = 0;
  while (expected_log.size() < log.size()) expected_log += Workload::log_line(logged++);
  EXPECT_EQ(log, expected_log);
  EXPECT_GE(logged, durable);
  const std::string over = read_host_text(root + "/over");
  ASSERT_EQ(over.size(), 16384u);
  if (over[0] != '-') {
    const int named = std::stoi(over.substr(0, 8));
    EXPECT_LT(named, logged);
    EXPECT_GE(named + 1, durable);
  } else {
    EXPECT_EQ(durable, 0);
  }
}

// The server is killed at seeded random moments while the workload runs, on
// commit intervals of 1 second and of 0 (fsync only). After each kill the
// image is consistent and holds every durable epoch of every round so far.
TEST_F(MountCommitTest, KilledAtRandomMomentsTheImageStaysConsistent) {
  const char* seed_text = std::getenv("TAMBLET_CRASH_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::stoul(seed_text)) : 2026u;
  std::mt19937 rng(seed);
  struct Round {
    std::string root;
    unsigned seed;
    int durable;
  };
  std::vector<Round> rounds;
  constexpr int ROUNDS = 8;
  for (int round = 0; round < ROUNDS; ++round) {
    const unsigned round_seed = rng();
    const auto delay = std::chrono::milliseconds(20 + rng() % 1500);
    const std::string commit = round % 2 == 0 ? "commit=1" : "commit=0";
    SCOPED_TRACE(fmt::format("round {}: seed {}, killed after {} ms, {}", round, round_seed,
                             delay.count(), commit));
    ServedMount mount(image_, mountpoint_, {"-o", commit});
    ASSERT_TRUE(mount.up()) << mount.error_text();
    const std::string name = fmt::format("r{}", round);
    Workload workload(mountpoint_ + "/" + name, round_seed);
    std::atomic<bool> stop{false};
    std::thread worker([&] { workload.run(stop); });
    std::this_thread::sleep_for(delay);
    kill_and_wait(mount);
    stop = true;
    worker.join();
    const auto problems = image_problems(image_);
    ASSERT_TRUE(problems.empty()) << testing::PrintToString(problems);
    if (workload.ready()) rounds.push_back({name, round_seed, workload.durable()});
    ServedMount check(image_, mountpoint_, {"-o", "ro"});
    ASSERT_TRUE(check.up()) << check.error_text();
    for (const Round& kept : rounds) {
      expect_round_kept(mountpoint_ + "/" + kept.root, kept.seed, kept.durable);
    }
    EXPECT_EQ(check.unmount(), 0);
  }
}

}  // namespace
}  // namespace tamblet_test
