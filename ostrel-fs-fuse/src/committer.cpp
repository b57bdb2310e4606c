/*
 * Runs commits on a timer thread and on request, both through commit_now(). The thread wakes at
 * short intervals, asks whether a commit is due and makes it without holding the mutex that guards
 * the stop flag. A failed commit or damage is printed and the timer goes on, but a fatal error
 * ends the session and the thread.
 */
#include "ostrel-fs-fuse/src/committer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>

#include "ostrel-fs-fuse/src/adapter.hpp"
#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs_fuse {

namespace {

// How often the timer looks at what the device holds.
constexpr std::chrono::milliseconds POLL{50};

}  // namespace

Committer::Committer(Adapter& adapter, std::chrono::milliseconds interval,
                     std::function<uint64_t()> held, uint64_t held_limit)
    : adapter_(adapter), interval_(interval), held_(std::move(held)), held_limit_(held_limit) {}

Committer::~Committer() { stop(); }

void Committer::start() {
  // With no interval and no held-bytes callback nothing could ever become due, so no thread is
  // made.
  if (thread_.joinable() || (interval_.count() == 0 && !held_)) return;
  thread_ = std::thread([this] { run(); });
}

void Committer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the change cannot fall between the thread's check and its sleep and
    // leave the wake-up unheard.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

ostrel_fs::vfs::FsResult<void> Committer::commit_now() {
  std::lock_guard serial(commit_mutex_);
  // Taken after commit_mutex_, so commits queue there and only one at a time waits for the gate.
  std::unique_lock gate(adapter_.request_gate());
  return adapter_.fs().sync();
}

bool Committer::due(std::chrono::steady_clock::time_point last) const {
  if (held_ && held_() > held_limit_) return true;
  return interval_.count() > 0 && std::chrono::steady_clock::now() - last >= interval_;
}

void Committer::run() {
  auto last = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, POLL, [this] { return stopping_; });
    if (stopping_ || !due(last)) continue;
    // Released so that stop() can set its flag during a long commit; its join still waits for that
    // commit to finish.
    lock.unlock();
    commit_on_timer();
    // Measured from the end of the commit, failed or not, so one slower than the interval is not
    // followed at once by another on that account.
    last = std::chrono::steady_clock::now();
    lock.lock();
    if (adapter_.stopped_on_fatal()) return;
  }
}

void Committer::commit_on_timer() {
  try {
    const ostrel_fs::util::ReportDamage reported;
    if (auto committed = commit_now(); !committed) {
      std::fflush(stdout);
      fmt::print(stderr, "commit failed: {}\n", committed.error());
    }
  } catch (const ostrel_fs::util::DamageError& damage) {
    ostrel_fs::util::print_damage(damage);
  } catch (const ostrel_fs::util::FatalError&) {
    adapter_.stop_on_fatal();
  } catch (const std::exception& e) {
    detail::report_unexpected(e.what());
    adapter_.stop_on_fatal();
  }
  if (ostrel_fs::util::fatal_pending()) adapter_.stop_on_fatal();
}

}  // namespace ostrel_fs_fuse
