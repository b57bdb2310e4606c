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

// Damage found in an image while it is in use: a block the image file does
// not hold, a zero where a block map needs a block number, a block given back
// twice. Where nothing else is arranged, damage is a fatal error like any
// other (`damaged` prints and throws `FatalError`). A thread inside a
// `ReportDamage` scope gets `DamageError` thrown instead, printed by no one:
// it fails the one operation that met the damage, and the thread goes on
// (a mounted volume answers that request with EIO and keeps serving).
class DamageError : public std::exception {
 public:
  explicit DamageError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// `fatal(message)`, or `DamageError(message)` inside a `ReportDamage` scope.
[[noreturn]] void damaged(const std::string& message);

// While one is alive, damage met on this thread is reported as `DamageError`.
// Scopes nest.
class ReportDamage {
 public:
  ReportDamage() noexcept;
  ~ReportDamage();
  ReportDamage(const ReportDamage&) = delete;
  ReportDamage& operator=(const ReportDamage&) = delete;
};

// Prints what a `DamageError` that ends nothing says, on standard error:
// "damaged image: MESSAGE".
void print_damage(const DamageError& error) noexcept;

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
  } catch (const DamageError& e) {
    // Only thrown inside a `ReportDamage` scope, where damage ends nothing:
    // what the object could not release stays as the image has it.
    print_damage(e);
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
