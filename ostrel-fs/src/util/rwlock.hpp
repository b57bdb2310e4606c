#pragma once
// A reader-writer lock that spins while it waits, holding a value.
//
// Readers have precedence: a waiting writer never blocks a new reader, so a
// thread that already holds a read lock may take it again for reading while a
// writer waits (the SFS inode code relies on this). Writers may therefore
// starve under a steady stream of readers. The lock is not recursive for
// writers, and a reader must not try to upgrade to a writer.

#include <atomic>
#include <cstdint>
#include <utility>

#include "ostrel-fs/src/util/thread_annotations.hpp"

namespace ostrel_fs::util {

// The bare lock: a count of readers, or WRITER while a writer holds it.
class RawSpinRwLock {
 public:
  void lock_shared() noexcept;
  void unlock_shared() noexcept;
  void lock() noexcept;
  void unlock() noexcept;
  bool try_lock() noexcept;
  bool try_lock_shared() noexcept;

 private:
  static constexpr int32_t WRITER = -1;
  std::atomic<int32_t> state_{0};
};

// The value is reached only through a guard, which holds the lock while it
// lives. For the clang build the lock is a capability: other fields can be
// declared OSTREL_GUARDED_BY it and functions OSTREL_REQUIRES it, and the
// guards `read()` and `write()` return count as holding it in the caller's
// scope (until they end or `unlock()`).
template <class T>
class OSTREL_CAPABILITY("rwlock") RwLock {
 public:
  class OSTREL_SCOPED_CAPABILITY ReadGuard {
   public:
    explicit ReadGuard(const RwLock& lock) OSTREL_ACQUIRE_SHARED(lock) : lock_(&lock) {
      lock_->raw_.lock_shared();
    }
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() OSTREL_RELEASE_GENERIC() { unlock(); }
    // Releases the lock before the guard goes out of scope.
    void unlock() noexcept OSTREL_RELEASE_GENERIC() OSTREL_NO_THREAD_SAFETY_ANALYSIS {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->raw_.unlock_shared();
    }
    const T& operator*() const noexcept { return lock_->value_; }
    const T* operator->() const noexcept { return &lock_->value_; }

   private:
    const RwLock* lock_;
  };

  class OSTREL_SCOPED_CAPABILITY WriteGuard {
   public:
    explicit WriteGuard(RwLock& lock) OSTREL_ACQUIRE(lock) : lock_(&lock) { lock_->raw_.lock(); }
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() OSTREL_RELEASE_GENERIC() { unlock(); }
    void unlock() noexcept OSTREL_RELEASE_GENERIC() OSTREL_NO_THREAD_SAFETY_ANALYSIS {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->raw_.unlock();
    }
    T& operator*() const noexcept { return lock_->value_; }
    T* operator->() const noexcept { return &lock_->value_; }

   private:
    RwLock* lock_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  [[nodiscard]] ReadGuard read() const OSTREL_ACQUIRE_SHARED() { return ReadGuard(*this); }
  [[nodiscard]] WriteGuard write() OSTREL_ACQUIRE() { return WriteGuard(*this); }

 private:
  mutable RawSpinRwLock raw_;
  T value_{};
};

}  // namespace ostrel_fs::util
