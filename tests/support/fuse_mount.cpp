/*
 * Starts the tool's mount command in a child process, polls the kernel's mount table until the
 * mount appears, and takes it down again. ServedMount's calls share pid_ and status_: a positive
 * pid_ is a child not yet reaped, and the code that reaps it stores the decoded status and sets
 * pid_ to -1. After that, wait() returns the stored status at once, and no signal can go to a
 * process id the system may have reused.
 */
#include "support/fuse_mount.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/run_binary.hpp"

// Last: it defines BLOCK_SIZE as a macro.
#include <sys/mount.h>

namespace tamblet_test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* FUSERMOUNT = "/usr/bin/fusermount3";

// The mount table lists resolved paths, so a path through a symbolic link would not match it. A
// path that cannot be resolved comes back unchanged.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// A server ended by SIGKILL (9) gives 137, as in a shell.
int decode_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

std::string fuse_unavailable_reason() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable";
  if (::access(FUSERMOUNT, X_OK) != 0) return "fusermount3 is not installed";
  if (::geteuid() != 0) return "the tests mount and unmount as root";
  return "";
}

void ToolImageMountTest::SetUp() {
  // The macro returns from SetUp itself, so no image is made when the test is skipped.
  SKIP_WITHOUT_FUSE();
  image_ = make_tool_image(scratch_.path());
  mountpoint_ = scratch_ / "mnt";
  std::filesystem::create_directories(mountpoint_);
}

void ToolImageMountTest::expect_consistent() const {
  const auto problems = image_problems(image_);
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}

bool is_mount_point(const std::string& path) {
  const std::string wanted = real_path(path);
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // The fifth field of a mountinfo line is the mount point.
    fields >> id >> parent >> device >> root >> point;
    if (point == wanted) return true;
  }
  return false;
}

int run_quietly(const std::string& program, const std::vector<std::string>& args) {
  return run_program(program, args).status;
}

// The error file lies beside the mount point, not in it, where the mount would hide it. Its name
// is built from mountpoint_, which must therefore stay declared first.
ServedMount::ServedMount(const std::string& image, const std::string& mountpoint,
                         const std::vector<std::string>& extra)
    : mountpoint_(real_path(mountpoint)), error_file_(mountpoint_ + ".server-stderr") {
  std::vector<std::string> args = {TAMBLET_BINARY, "mount", "-f"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(image);
  args.push_back(mountpoint_);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change before execv.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server gets the signal dispositions a shell gives a foreground job.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    const int err = ::open(error_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(NOT_RUN);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!up() && Clock::now() < deadline) {
    int wait_status = 0;
    // A server that fails at startup is reaped here, which ends the polling early and keeps its
    // status for wait().
    if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
      status_ = decode_status(wait_status);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ServedMount::~ServedMount() {
  if (pid_ > 0) {
    // With -z the unmount succeeds even while files in the mount are open.
    if (up()) run_quietly(FUSERMOUNT, {"-u", "-z", mountpoint_});
    if (wait(std::chrono::seconds(30)) < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // A killed server can leave its mount in the table.
  if (is_mount_point(mountpoint_)) ::umount2(mountpoint_.c_str(), MNT_DETACH);
  ::unlink(error_file_.c_str());
}

int ServedMount::unmount() {
  if (pid_ > 0 && up()) {
    // Without -z a busy mount makes this fail, and the test reports why.
    const auto done = run_program(FUSERMOUNT, {"-u", mountpoint_});
    EXPECT_EQ(done.status, 0) << done.err;
  }
  return wait();
}

int ServedMount::stop_with(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
  return wait();
}

int ServedMount::wait(std::chrono::seconds limit) {
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int wait_status = 0;
    if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
      status_ = decode_status(wait_status);
      pid_ = -1;
      return status_;
    }
    // Checked after waitpid, so even a zero limit looks once. pid_ stays set, and wait() can be
    // called again.
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ServedMount::error_text() const {
  std::ifstream in(error_file_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tamblet_test
