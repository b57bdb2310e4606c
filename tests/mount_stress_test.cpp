// A seeded random mix of file operations from several threads, applied to a
// mounted image and to a tmpfs folder side by side: every call must give the
// same result and errno on both, every read the same bytes, and the two trees
// must match byte for byte at the end, after a remount too.
//
// Each thread works in a folder of its own, so the outcome of its sequence
// does not depend on how the threads interleave. Files are read and written
// through descriptors held across truncations, extensions, renames and
// unlinks of other names of the same inode, where a stale kernel page cache
// would show.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fuse_mount.hpp"

namespace tamblet_test {
namespace {

namespace fs = std::filesystem;

constexpr int THREADS = 4;
constexpr int OPS_PER_THREAD = 1500;
constexpr int SLOTS = 3;

const std::vector<std::string> FILE_NAMES = {"f0", "f1", "f2", "f3", "d0/f0", "d0/f1",
                                             "d0/f2", "d1/f0", "d0/d2/f0", "d0/d2/f1"};
const std::vector<std::string> DIR_NAMES = {"d0", "d1", "d0/d2"};

// What one call gave: its result and, when it failed, errno.
struct Result {
  long long value = 0;
  int error = 0;
  std::string bytes;
  bool operator==(const Result&) const = default;
};

Result outcome_of(long long value) { return Result{value, value < 0 ? errno : 0, {}}; }

// One side of the comparison: a root folder and the descriptors one thread
// holds in it.
struct Side {
  std::string root;
  std::array<int, SLOTS> held{-1, -1, -1};
  std::string at(const std::string& name) const { return root + "/" + name; }
};

class Runner {
 public:
  // `shared` puts every thread in one folder: the outcome then depends on
  // the interleaving, so only the mount side means anything.
  Runner(int thread, const std::string& mount_root, const std::string& tmpfs_root,
         bool shared = false)
      : rng_(1000 + thread),
        prefix_(shared ? std::string("shared") : fmt::format("t{}", thread)),
        sides_{Side{mount_root + "/" + prefix_}, Side{tmpfs_root + "/" + prefix_}} {}
  ~Runner() {
    for (auto& side : sides_)
      for (int& fd : side.held)
        if (fd >= 0) ::close(fd);
  }

  // Runs the sequence on the mount side only.
  void run_alone() {
    ::mkdir(sides_[0].root.c_str(), 0755);
    std::string what;
    for (int step = 0; step < OPS_PER_THREAD; ++step) one_op(what, true);
  }

  // Runs the sequence; returns the first difference, empty when none.
  std::string run() {
    for (auto& side : sides_) ::mkdir(side.root.c_str(), 0755);
    for (int step = 0; step < OPS_PER_THREAD; ++step) {
      std::string what;
      const auto results = one_op(what);
      if (!(results[0] == results[1])) {
        return fmt::format("{} step {}: {}: mount gave {} ({}), tmpfs {} ({}){}", prefix_, step,
                           what, results[0].value, std::strerror(results[0].error),
                           results[1].value, std::strerror(results[1].error),
                           results[0].bytes == results[1].bytes ? "" : ", bytes differ");
      }
    }
    return "";
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  const std::string& any_file() { return FILE_NAMES[pick(FILE_NAMES.size())]; }
  const std::string& any_dir() { return DIR_NAMES[pick(DIR_NAMES.size())]; }
  const std::string& any_name() { return pick(4) == 0 ? any_dir() : any_file(); }

  // Offsets and lengths that favour block boundaries.
  uint64_t any_offset() {
    switch (pick(3)) {
      case 0: return 0;
      case 1: return 4096 * pick(8);
      default: return pick(40000);
    }
  }
  uint64_t any_length() {
    switch (pick(3)) {
      case 0: return 1 + pick(100);
      case 1: return 4096 * (1 + pick(4));
      default: return 1 + pick(20000);
    }
  }
  std::string any_bytes(uint64_t length) {
    std::string bytes(length, '\0');
    const char fill = static_cast<char>('a' + pick(26));
    for (auto& b : bytes) b = fill;
    bytes.front() = static_cast<char>(pick(256));
    return bytes;
  }

  template <class Call>
  std::array<Result, 2> on_both(Call&& call) {
    if (alone_) return {call(sides_[0]), Result{}};
    return {call(sides_[0]), call(sides_[1])};
  }

  std::array<Result, 2> one_op(std::string& what, bool alone = false) {
    alone_ = alone;
    const std::string& a = any_name();
    const std::string& f = any_file();
    switch (pick(14)) {
      case 0:
        what = "create " + f;
        return on_both([&](Side& s) {
          const int fd = ::open(s.at(f).c_str(), O_CREAT | O_WRONLY, 0644);
          const Result r = outcome_of(fd < 0 ? -1 : 0);
          if (fd >= 0) ::close(fd);
          return r;
        });
      case 1: {
        const uint64_t offset = any_offset();
        const std::string data = any_bytes(any_length());
        what = fmt::format("write {} at {} ({} bytes)", f, offset, data.size());
        return on_both([&](Side& s) {
          const int fd = ::open(s.at(f).c_str(), O_WRONLY);
          if (fd < 0) return outcome_of(-1);
          const Result r = outcome_of(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)));
          ::close(fd);
          return r;
        });
      }
      case 2: {
        const uint64_t size = any_offset();
        what = fmt::format("truncate {} to {}", f, size);
        return on_both([&](Side& s) { return outcome_of(::truncate(s.at(f).c_str(), static_cast<off_t>(size))); });
      }
      case 3: {
        const std::string& to = any_name();
        what = fmt::format("rename {} to {}", a, to);
        return on_both([&](Side& s) { return outcome_of(::rename(s.at(a).c_str(), s.at(to).c_str())); });
      }
      case 4: {
        const std::string& to = any_file();
        what = fmt::format("link {} as {}", a, to);
        return on_both([&](Side& s) { return outcome_of(::link(s.at(a).c_str(), s.at(to).c_str())); });
      }
      case 5:
        what = "unlink " + f;
        return on_both([&](Side& s) { return outcome_of(::unlink(s.at(f).c_str())); });
      case 6: {
        const std::string& d = any_dir();
        what = "mkdir " + d;
        return on_both([&](Side& s) { return outcome_of(::mkdir(s.at(d).c_str(), 0755)); });
      }
      case 7: {
        const std::string& d = any_dir();
        what = "rmdir " + d;
        return on_both([&](Side& s) { return outcome_of(::rmdir(s.at(d).c_str())); });
      }
      case 8: return hold(f, what);
      case 9: return held_write(what);
      case 10: return held_truncate(what);
      case 11: return held_read(what);
      case 12: {
        what = "read whole " + f;
        return on_both([&](Side& s) { return read_whole(s.at(f)); });
      }
      default: {
        what = "stat " + a;
        return on_both([&](Side& s) {
          struct stat st{};
          Result r = outcome_of(::lstat(s.at(a).c_str(), &st));
          if (r.value == 0) {
            const bool dir = S_ISDIR(st.st_mode);
            r.bytes = fmt::format("{} {} {}", st.st_mode & S_IFMT, dir ? 0 : st.st_size, st.st_nlink);
          }
          return r;
        });
      }
    }
  }

  std::array<Result, 2> hold(const std::string& f, std::string& what) {
    const uint64_t slot = pick(SLOTS);
    what = fmt::format("hold {} in slot {}", f, slot);
    return on_both([&](Side& s) {
      if (s.held[slot] >= 0) ::close(s.held[slot]);
      s.held[slot] = ::open(s.at(f).c_str(), O_RDWR);
      return outcome_of(s.held[slot] < 0 ? -1 : 0);
    });
  }
  std::array<Result, 2> held_write(std::string& what) {
    const uint64_t slot = pick(SLOTS);
    const uint64_t offset = any_offset();
    const std::string data = any_bytes(any_length());
    what = fmt::format("write slot {} at {} ({} bytes)", slot, offset, data.size());
    return on_both([&](Side& s) {
      return outcome_of(::pwrite(s.held[slot], data.data(), data.size(), static_cast<off_t>(offset)));
    });
  }
  std::array<Result, 2> held_truncate(std::string& what) {
    const uint64_t slot = pick(SLOTS);
    const uint64_t size = any_offset();
    what = fmt::format("ftruncate slot {} to {}", slot, size);
    return on_both([&](Side& s) { return outcome_of(::ftruncate(s.held[slot], static_cast<off_t>(size))); });
  }
  std::array<Result, 2> held_read(std::string& what) {
    const uint64_t slot = pick(SLOTS);
    const uint64_t offset = any_offset();
    const uint64_t length = any_length();
    what = fmt::format("read slot {} at {} ({} bytes)", slot, offset, length);
    return on_both([&](Side& s) {
      std::string bytes(length, '\0');
      Result r = outcome_of(::pread(s.held[slot], bytes.data(), length, static_cast<off_t>(offset)));
      if (r.value > 0) r.bytes = bytes.substr(0, static_cast<size_t>(r.value));
      return r;
    });
  }
  static Result read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return outcome_of(-1);
    Result r;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0) r = outcome_of(-1);
        break;
      }
      r.bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    r.value = static_cast<long long>(r.bytes.size());
    return r;
  }

  std::mt19937_64 rng_;
  bool alone_ = false;
  std::string prefix_;
  std::array<Side, 2> sides_;
};

std::string content_of(const std::string& path, off_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY);
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
  return n == size ? bytes : std::string("short read");
}

// Everything a tree shows, relative to its root: per path the type, link
// count, size and content (a directory's size is the file system's own
// business), and which path first in name order shares its inode.
std::map<std::string, std::string> describe(const std::string& root) {
  std::map<std::string, struct stat> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st{};
    ::lstat(entry.path().c_str(), &st);
    found[fs::relative(entry.path(), root).string()] = st;
  }
  std::map<std::string, std::string> out;
  std::map<ino_t, std::string> first_name;
  for (const auto& [rel, st] : found) {
    std::string text = fmt::format("mode {} nlink {}", st.st_mode & S_IFMT, st.st_nlink);
    if (S_ISREG(st.st_mode)) {
      text += fmt::format(" size {} bytes {}", st.st_size,
                          std::hash<std::string>{}(content_of(root + "/" + rel, st.st_size)));
      const auto [it, fresh] = first_name.emplace(st.st_ino, rel);
      if (!fresh) text += " same inode as " + it->second;
    }
    out[rel] = text;
  }
  return out;
}

class MountStressTest : public ToolImageMountTest {
 protected:
  void SetUp() override {
    ToolImageMountTest::SetUp();
    if (IsSkipped()) return;
    tmpfs_ = scratch_ / "tmpfs";
    fs::create_directories(tmpfs_);
    ASSERT_EQ(::mount("tmpfs", tmpfs_.c_str(), "tmpfs", 0, "size=256m"), 0) << std::strerror(errno);
    tmpfs_mounted_ = true;
  }
  void TearDown() override {
    if (tmpfs_mounted_) ::umount2(tmpfs_.c_str(), MNT_DETACH);
  }

  void run_threads(const std::string& mount_root, std::vector<std::string>& differences) {
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        Runner runner(t, mount_root, tmpfs_);
        const std::string difference = runner.run();
        std::lock_guard lock(mutex);
        if (!difference.empty()) differences.push_back(difference);
      });
    }
    for (auto& thread : threads) thread.join();
  }

  std::string tmpfs_;
  bool tmpfs_mounted_ = false;
};

TEST_F(MountStressTest, SeededOperationsFromSeveralThreadsMatchTmpfs) {
  {
    ServedMount mount(image_, mountpoint_);
    ASSERT_TRUE(mount.up()) << mount.error_text();
    std::vector<std::string> differences;
    run_threads(mountpoint_, differences);
    EXPECT_TRUE(differences.empty()) << testing::PrintToString(differences);
    EXPECT_EQ(describe(mountpoint_), describe(tmpfs_));
    EXPECT_EQ(mount.unmount(), 0) << mount.error_text();
  }
  expect_consistent();
  ServedMount again(image_, mountpoint_, {"-o", "ro"});
  ASSERT_TRUE(again.up()) << again.error_text();
  EXPECT_EQ(describe(mountpoint_), describe(tmpfs_));
  EXPECT_EQ(again.unmount(), 0);
}

// All threads change one folder tree at once. The library serialises what
// must not overlap; afterwards the image is consistent and holds exactly
// what the mount showed.
TEST_F(MountStressTest, ConcurrentChangesToOneFolderLeaveAConsistentImage) {
  std::map<std::string, std::string> seen;
  {
    ServedMount mount(image_, mountpoint_);
    ASSERT_TRUE(mount.up()) << mount.error_text();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] { Runner(t, mountpoint_, tmpfs_, true).run_alone(); });
    }
    for (auto& thread : threads) thread.join();
    seen = describe(mountpoint_);
    EXPECT_EQ(mount.unmount(), 0) << mount.error_text();
    EXPECT_EQ(mount.error_text(), "");
  }
  expect_consistent();
  ServedMount again(image_, mountpoint_, {"-o", "ro"});
  ASSERT_TRUE(again.up()) << again.error_text();
  EXPECT_EQ(describe(mountpoint_), seen);
  EXPECT_EQ(again.unmount(), 0);
}

}  // namespace
}  // namespace tamblet_test
