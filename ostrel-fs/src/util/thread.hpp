#pragma once
// Threads that stop the program the way `main` does.
//
// A fatal error (util::fatal) is a `FatalError` exception that only `main`
// catches. On any other thread nothing would catch it: the runtime would call
// std::terminate and abort the process (exit 134) without releasing anything,
// or, if the thread's body caught it, the thread would carry on over
// half-applied state. Every thread the project starts therefore runs its body
// through `run_thread` (or is started with `spawn`, which does so):
//
//   - a fatal error, or any other exception, ends the body; its stack unwinds
//     as it would on `main`, so the inodes and volumes the thread held are
//     released in order and write themselves back;
//   - then the release steps registered with `ReleaseOnFatal` run, newest
//     first (for example the owner of a volume writes it back), and the
//     process ends with FATAL_EXIT_STATUS (101), standard output and error
//     flushed;
//   - a fatal error swallowed while an object was released on the thread
//     (see `guard_destructor`) ends the process the same way once the body
//     returns.
//
// The message is printed once, by `fatal` itself (or, for another exception,
// as "unexpected error: <what>" as `main` prints it). Only the first thread to
// stop runs the release steps; a fatal error on another thread meanwhile ends
// the process at once, as a second fatal error always does.

#include <functional>
#include <thread>
#include <utility>

namespace ostrel_fs::util {

// Runs `body` as described above. Returns only when `body` returns normally
// and no fatal error is pending.
void run_thread(const std::function<void()>& body) noexcept;

// A new thread running `body` (any callable, movable only or not) through
// `run_thread`.
template <class Body>
[[nodiscard]] std::thread spawn(Body&& body) {
  return std::thread([body = std::forward<Body>(body)]() mutable {
    run_thread(std::function<void()>(std::ref(body)));
  });
}

// Registers `release` to run when a thread started through `run_thread` stops
// the process after a fatal error, for as long as this object lives. Steps
// run newest first, on the stopping thread, while other threads may still be
// running: a step must be safe for that (a volume's `sync` is). A step that
// raises a fatal error ends the process at once.
class ReleaseOnFatal {
 public:
  explicit ReleaseOnFatal(std::function<void()> release);
  ~ReleaseOnFatal();
  ReleaseOnFatal(const ReleaseOnFatal&) = delete;
  ReleaseOnFatal& operator=(const ReleaseOnFatal&) = delete;

 private:
  unsigned long long id_;
};

}  // namespace ostrel_fs::util
