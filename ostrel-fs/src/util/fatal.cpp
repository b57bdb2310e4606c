#include "ostrel-fs/src/util/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace ostrel_fs::util {

namespace {
// The only process-wide state of the library: whether a fatal error has been
// raised and swallowed by a destructor.
std::atomic<bool> g_fatal_pending{false};
}  // namespace

void fatal(const std::string& message) {
  std::cout.flush();
  std::fflush(stdout);
  std::cerr << message << '\n';
  std::cerr.flush();
  if (g_fatal_pending.load() || std::uncaught_exceptions() > 0) {
    std::_Exit(FATAL_EXIT_STATUS);
  }
  throw FatalError(message);
}

bool fatal_pending() noexcept { return g_fatal_pending.load(); }

void stop_if_fatal_pending() {
  if (g_fatal_pending.load()) {
    throw FatalError("fatal error raised while releasing an object");
  }
}

namespace detail {
void mark_fatal_pending() noexcept { g_fatal_pending.store(true); }
void clear_fatal_pending() noexcept { g_fatal_pending.store(false); }
}  // namespace detail

}  // namespace ostrel_fs::util
