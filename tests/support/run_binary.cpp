/*
 * Starts a child process with its two output streams on pipes, reads both to their end and then
 * collects the exit status. That order matters: a child blocked on a full pipe would never exit if
 * the parent waited first. The tamblet helpers build on this, one supplying the binary's path and
 * the other checking how a bad command line is answered.
 */
#include <algorithm>
#include "support/run_binary.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace tamblet_test {

namespace {
constexpr uid_t NOBODY = 65534;

// Polls both pipes together, since reading one to its end first could leave the child blocked on
// the other.
void drain(int out_fd, int err_fd, Outcome& outcome) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  while (open_count > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor and reports no events for it, so the finished stream
        // is skipped while the other goes on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}
}  // namespace

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    bool as_nobody) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec drops the original descriptors in the new program; the copies dup2 makes on 1
  // and 2 stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Groups and gid go first, because after setuid the process no longer has the privilege to
    // change them.
    if (as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
      ::_exit(NOT_RUN);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(NOT_RUN);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome outcome;
  drain(out_pipe[0], err_pipe[0], outcome);
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  // A child ended by signal 6 (SIGABRT) gives 134.
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                          : 128 + WTERMSIG(wait_status);
  return outcome;
}

Outcome run_tamblet(const std::vector<std::string>& args, bool as_nobody) {
  return run_program(TAMBLET_BINARY, args, as_nobody);
}

void expect_rejected_command_line(const std::vector<std::string>& args, int status) {
  std::string line;
  for (const std::string& arg : args) line += arg + " ";
  const Outcome outcome = run_tamblet(args);
  EXPECT_EQ(outcome.status, status) << line;
  EXPECT_EQ(outcome.out, "") << line;
  const size_t first_end = outcome.err.find('\n');
  // Must stop here when there is no newline: npos + 1 would wrap to 0 and take the whole text as
  // the hint.
  ASSERT_NE(first_end, std::string::npos) << line << "\n" << outcome.err;
  const std::string hint = outcome.err.substr(first_end + 1);
  EXPECT_EQ(hint.rfind("see 'tamblet help", 0), 0u) << line << "\n" << outcome.err;
  EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 1) << line << "\n" << outcome.err;
  for (const char* internal : {"Error", "ERROR", "Usage", "Tamblet"}) {
    EXPECT_EQ(outcome.err.find(internal), std::string::npos) << line << "\n" << outcome.err;
  }
}

}  // namespace tamblet_test
