// The mount's two processes as `ps` shows them: the server keeps the command
// line it was started with, the watcher shows a title of its own
// ("tamblet mount-watcher IMAGE MOUNTPOINT", short name "tamblet-watcher").
// And every verb refused an image that a read-write mount holds says so.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fuse_mount.hpp"
#include "support/run_binary.hpp"

namespace tamblet_test {
namespace {

struct Process {
  pid_t pid = 0;
  std::vector<std::string> args;  // /proc/PID/cmdline, split at its zero bytes
  std::string short_name;         // /proc/PID/comm
};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The arguments of a command line as `ps` shows them: the zero bytes that
// end it are dropped, each other one separates two arguments.
std::vector<std::string> split_at_zeros(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::vector<std::string> args;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\0', at), text.size());
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// The processes whose command line holds `word` somewhere.
std::vector<Process> processes_naming(const std::string& word) {
  std::vector<Process> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    const std::string dir = fmt::format("/proc/{}/", pid);
    const std::string cmdline = file_text(dir + "cmdline");
    if (cmdline.find(word) == std::string::npos) continue;
    std::string comm = file_text(dir + "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    found.push_back({static_cast<pid_t>(pid), split_at_zeros(cmdline), comm});
  }
  ::closedir(proc);
  return found;
}

// The watcher of the mount on `mountpoint`, once it has taken its title.
std::optional<Process> watcher_of(const std::string& mountpoint) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    for (const Process& process : processes_naming(mountpoint)) {
      if (process.short_name == "tamblet-watcher") return process;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

using MountTitleTest = ToolImageMountTest;

// Started by its full path, the server's arguments have room for the
// watcher's title as separate words.
TEST_F(MountTitleTest, TheWatcherShowsItsOwnTitleAndTheServerItsCommandLine) {
  ServedMount mount(image_, mountpoint_);
  ASSERT_TRUE(mount.up()) << mount.error_text();
  const auto watcher = watcher_of(mount.path());
  ASSERT_TRUE(watcher) << "no process named tamblet-watcher serves " << mount.path();
  EXPECT_NE(watcher->pid, mount.pid());
  EXPECT_EQ(watcher->args,
            (std::vector<std::string>{"tamblet", "mount-watcher", image_, mount.path()}));
  size_t servers = 0;
  for (const Process& process : processes_naming(mount.path())) {
    if (process.pid != mount.pid()) continue;
    ++servers;
    EXPECT_EQ(process.args,
              (std::vector<std::string>{TAMBLET_BINARY, "mount", "-f", image_, mount.path()}));
    EXPECT_EQ(process.short_name, "tamblet");
  }
  EXPECT_EQ(servers, 1u);
  EXPECT_EQ(mount.unmount(), 0);
}

// Started as "t", a daemon's arguments are shorter than the title: it runs on
// over the environment's room, as one string.
TEST_F(MountTitleTest, ALongerTitleThanTheArgumentsIsShownWhole) {
  const auto started = run_program(
      "/bin/bash", {"-c", "exec -a t \"$0\" mount \"$1\" \"$2\"", TAMBLET_BINARY, image_, mountpoint_});
  ASSERT_EQ(started.status, 0) << started.err;
  const auto watcher = watcher_of(mountpoint_);
  EXPECT_TRUE(watcher);
  if (watcher) {
    EXPECT_EQ(watcher->args, (std::vector<std::string>{fmt::format(
                                 "tamblet mount-watcher {} {}", image_, mountpoint_)}));
  }
  EXPECT_EQ(run_tamblet({"umount", mountpoint_}).status, 0);
}

// Every verb that opens the image, refused because a read-write mount holds
// it, says that the image is mounted read-write; none of them writes to it.
TEST_F(MountTitleTest, EveryVerbSaysTheImageIsMountedReadWrite) {
  ServedMount mount(image_, mountpoint_);
  ASSERT_TRUE(mount.up()) << mount.error_text();
  const std::string held = fmt::format("{}: cannot open: the image is in use by process {} "
                                       "(mounted read-write)\n",
                                       image_, mount.pid());
  const std::string out = scratch_.path() + "/out";
  const std::vector<std::vector<std::string>> commands = {
      {"check", image_},         {"info", image_},
      {"ls", image_, "/"},       {"stat", image_, "/"},
      {"cat", image_, "/f"},     {"extract", image_, out},
      {"verify", image_, scratch_.path()}, {"map", "-o", out + ".html", image_},
      {"diff", image_, image_},  {"repair", "--dry-run", image_},
      {"mkdir", image_, "/d"},   {"put", image_, image_, "/p"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.front());
    const Outcome refused = run_tamblet(command);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    std::string expected = command.front() + ": " + held;
    if (command.front() == "diff") expected += expected;  // both images
    EXPECT_EQ(refused.err, expected);
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(mount.unmount(), 0);
  expect_consistent();
}

}  // namespace
}  // namespace tamblet_test
