// Entry point of `tamblet`: builds the command line and dispatches.

#include <cstdio>
#include <exception>

#include "ostrel-fs/src/util/fatal.hpp"
#include "src/cli.hpp"

int main(int argc, char** argv) {
  try {
    tamblet::CommandLine command_line;
    if (const auto status = command_line.parse(argc, argv)) return *status;
    return command_line.dispatch();
  } catch (const ostrel_fs::util::FatalError&) {
    // Already printed. Everything the flow held was released on the way here,
    // so the inodes and the volume have written themselves back.
    return ostrel_fs::util::FATAL_EXIT_STATUS;
  } catch (const std::exception& error) {
    // Caught here too so that the stack unwinds and the image is written back.
    std::fflush(stdout);
    std::fprintf(stderr, "unexpected error: %s\n", error.what());
    return ostrel_fs::util::FATAL_EXIT_STATUS;
  }
}
