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
// How many `ReportDamage` scopes this thread is inside.
thread_local unsigned t_report_damage = 0;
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

void damaged(const std::string& message) {
  if (t_report_damage > 0) throw DamageError(message);
  fatal(message);
}

ReportDamage::ReportDamage() noexcept { ++t_report_damage; }

ReportDamage::~ReportDamage() { --t_report_damage; }

void print_damage(const DamageError& error) noexcept {
  std::cerr << "damaged image: " << error.what() << std::endl;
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
