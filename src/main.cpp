// Entry point of `tamblet`: builds the command line and dispatches.

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "ostrel-fs/src/util/fatal.hpp"
#include "src/cli/command_line.hpp"
#include "src/host/process_title.hpp"

namespace {
// Packing takes and frees buffers of a few MiB for every file. Left to the
// allocator's defaults, each is a fresh mapping (or heap given back to the
// host and taken again), whose pages the host must find and zero on first
// touch; served from the heap they are kept and reused instead. What is
// ever resident stays bounded by the largest buffers the run holds at once.
void keep_freed_buffers() {
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
}
}  // namespace

int main(int argc, char** argv) {
  keep_freed_buffers();
  // Where a forked helper (the mount's watcher) writes its own title.
  tamblet::keep_argument_area(argc, argv);
  // A write that crosses the host's file-size limit then fails with EFBIG and
  // is reported like any other refused write, instead of killing the process
  // before it can say so or clean up.
  ::signal(SIGXFSZ, SIG_IGN);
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
