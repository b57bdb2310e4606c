#pragma once
// A blocking reader-writer mutex that lets a waiting writer in before new
// readers, so a steady stream of lookups cannot starve the changes they wait
// on. Not recursive: a thread must not take it twice, even for reading.
// Meets the standard Lockable and SharedLockable requirements, so it works
// with std::unique_lock, std::shared_lock, std::scoped_lock and std::lock.

#include <pthread.h>

namespace ostrel_fs::util {

class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex();
  ~WriterFirstSharedMutex();
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace ostrel_fs::util
