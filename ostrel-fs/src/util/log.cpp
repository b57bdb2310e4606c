/*
 * Keeps the process-wide logger in an atomic shared pointer, with a separate flag for the cheap
 * test.
 */
#include "ostrel-fs/src/util/log.hpp"

#include <atomic>

namespace ostrel_fs::util::log {

namespace {
std::atomic<std::shared_ptr<Logger>>& installed() {
  static std::atomic<std::shared_ptr<Logger>> sink;
  return sink;
}
std::atomic<bool> g_has_logger{false};
}  // namespace

void set_logger(std::shared_ptr<Logger> logger) {
  // Flag and pointer change separately, so `emit` still checks for null.
  g_has_logger.store(logger != nullptr);
  installed().store(std::move(logger));
}

bool has_logger() noexcept { return g_has_logger.load(std::memory_order_relaxed); }

std::shared_ptr<Logger> logger() { return installed().load(); }

}  // namespace ostrel_fs::util::log
