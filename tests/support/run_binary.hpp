#pragma once
// Runs a program as a user would, collecting what it prints and how it ends.

#include <string>
#include <vector>

namespace tamblet_test {

struct Outcome {
  std::string out;
  std::string err;
  // The exit status, or 128 + the signal number.
  int status = -1;
};

// Exit status of the child when it could not become `nobody` or run the
// program at all.
inline constexpr int NOT_RUN = 127;

// Runs `program` with `args`, standard input from /dev/null, optionally as the
// unprivileged user `nobody` (uid and gid 65534), and collects standard output
// and standard error separately.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    bool as_nobody = false);

// Runs the built `tamblet` binary the same way.
Outcome run_tamblet(const std::vector<std::string>& args, bool as_nobody = false);

// Runs `tamblet ARGS` and expects the command line to be refused: exit status
// `status` (1 for the classic interface, 2 for a verb's usage error), nothing
// on standard output, and on standard error two lines, the problem and
// "see 'tamblet help ...'", free of the parser's own names.
void expect_rejected_command_line(const std::vector<std::string>& args, int status = 1);

}  // namespace tamblet_test
