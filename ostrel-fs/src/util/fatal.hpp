#pragma once
// The one way this library and the tool stop the program.
//
// `fatal` prints its message on standard error (standard output is flushed
// first) and throws `FatalError`, which only `main` catches. While the
// exception travels up, every object still held is released in the normal
// order, so inodes and volumes still write themselves back; `main` then ends
// the process with `FATAL_EXIT_STATUS`.
//
// Destructors must never let an exception escape. Those that do fallible work
// wrap it in `guard_destructor`: a fatal error raised inside is swallowed after
// it has been printed, and the process is marked as having to end with
// `FATAL_EXIT_STATUS` (see `fatal_pending`). A fatal error raised while another
// one is being handled (during the unwinding, or after one was swallowed) ends
// the process at once.

#include <exception>
#include <string>
#include <utility>

namespace ostrel_fs::util {

inline constexpr int FATAL_EXIT_STATUS = 101;

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Prints `message` and throws `FatalError`; ends the process at once when a
// fatal error is already being handled.
[[noreturn]] void fatal(const std::string& message);

// True once a fatal error has been raised and swallowed by a destructor: the
// process must end with FATAL_EXIT_STATUS.
bool fatal_pending() noexcept;

// Throws `FatalError` (without printing again) when `fatal_pending()`. Callers
// that go on after releasing objects use it to stop at the first opportunity.
void stop_if_fatal_pending();

namespace detail {
void mark_fatal_pending() noexcept;
// Forgets a swallowed fatal error; for test programs that check one and go on.
void clear_fatal_pending() noexcept;
}  // namespace detail

// Runs `work` (typically a destructor's write-back) so that no exception
// escapes. A fatal error inside is remembered; anything else is reported as a
// fatal error too.
template <class Work>
void guard_destructor(Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (const FatalError&) {
    detail::mark_fatal_pending();
  } catch (const std::exception& e) {
    try {
      fatal(std::string("unexpected error while releasing an object: ") + e.what());
    } catch (...) {
      detail::mark_fatal_pending();
    }
  } catch (...) {
    try {
      fatal("unexpected error while releasing an object");
    } catch (...) {
      detail::mark_fatal_pending();
    }
  }
}

}  // namespace ostrel_fs::util
