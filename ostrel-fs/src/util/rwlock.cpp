/*
 * Both blocking forms retry their try form with a fresh `Backoff`, and the try forms change one
 * atomic word by compare-and-swap. Acquire order on taking pairs with release order on unlocking,
 * so a new holder sees what the previous one wrote. The word has no mark for a waiting writer,
 * which is why new readers keep getting in.
 */
#include "ostrel-fs/src/util/rwlock.hpp"

#include <thread>

namespace ostrel_fs::util {

namespace {
// Spins briefly, then gives the processor away so that a holder that has been
// descheduled can run.
class Backoff {
 public:
  void wait() noexcept {
    if (++spins_ < SPIN_LIMIT) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

 private:
  static constexpr int SPIN_LIMIT = 64;
  int spins_ = 0;
};
}  // namespace

bool RawSpinRwLock::try_lock_shared() noexcept {
  int32_t current = state_.load(std::memory_order_relaxed);
  while (current != WRITER) {
    // A failed exchange reloads `current`, so the loop tests for WRITER again before retrying.
    if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void RawSpinRwLock::lock_shared() noexcept {
  Backoff backoff;
  while (!try_lock_shared()) backoff.wait();
}

void RawSpinRwLock::unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

bool RawSpinRwLock::try_lock() noexcept {
  int32_t expected = 0;
  return state_.compare_exchange_strong(expected, WRITER, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

void RawSpinRwLock::lock() noexcept {
  Backoff backoff;
  while (!try_lock()) backoff.wait();
}

void RawSpinRwLock::unlock() noexcept { state_.store(0, std::memory_order_release); }

}  // namespace ostrel_fs::util
