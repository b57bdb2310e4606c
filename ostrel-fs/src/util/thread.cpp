#include "ostrel-fs/src/util/thread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs::util {

namespace {
struct ReleaseStep {
  unsigned long long id;
  std::function<void()> release;
};

std::mutex g_steps_mutex;
std::vector<ReleaseStep> g_steps;
unsigned long long g_next_step_id = 0;
// Set by the first thread that stops the process.
std::atomic<bool> g_stopping{false};

void flush_outputs() {
  std::cout.flush();
  std::fflush(stdout);
  std::cerr.flush();
  std::fflush(stderr);
}

// Ends the process after a fatal error on a thread whose stack has unwound.
[[noreturn]] void stop_process() {
  if (g_stopping.exchange(true)) {
    // Another thread is already stopping the process; this one must not go
    // on, and ends with it.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // From here on a fatal error anywhere ends the process at once, and code
  // that checks `fatal_pending` stops.
  detail::mark_fatal_pending();
  std::vector<ReleaseStep> steps;
  {
    std::lock_guard lock(g_steps_mutex);
    steps = g_steps;
  }
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    guard_destructor(step->release);
  }
  flush_outputs();
  std::_Exit(FATAL_EXIT_STATUS);
}

void report_unexpected(const char* what) {
  std::cout.flush();
  std::fflush(stdout);
  std::fprintf(stderr, "unexpected error: %s\n", what);
  std::fflush(stderr);
}
}  // namespace

void run_thread(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const FatalError&) {
    // Already printed by `fatal`.
    stop_process();
  } catch (const std::exception& error) {
    report_unexpected(error.what());
    stop_process();
  } catch (...) {
    report_unexpected("an exception of unknown type");
    stop_process();
  }
  if (fatal_pending()) stop_process();
}

ReleaseOnFatal::ReleaseOnFatal(std::function<void()> release) {
  std::lock_guard lock(g_steps_mutex);
  id_ = g_next_step_id++;
  g_steps.push_back({id_, std::move(release)});
}

ReleaseOnFatal::~ReleaseOnFatal() {
  std::lock_guard lock(g_steps_mutex);
  std::erase_if(g_steps, [this](const ReleaseStep& step) { return step.id == id_; });
}

}  // namespace ostrel_fs::util
