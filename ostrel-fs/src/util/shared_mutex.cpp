/*
 * Wraps a pthread read-write lock. A failure to set it up or to block on it goes through `check`
 * to `fatal`, while the try forms just return false.
 */
#include "ostrel-fs/src/util/shared_mutex.hpp"

#include <cerrno>
#include <string>

#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs::util {

namespace {
void check(int result, const char* what) {
  // These pthread calls return the error number itself rather than setting errno.
  if (result != 0) fatal(std::string(what) + " failed with error " + std::to_string(result));
}
}  // namespace

WriterFirstSharedMutex::WriterFirstSharedMutex() {
  pthread_rwlockattr_t attributes;
  check(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
  // Under glibc the plain PREFER_WRITER_NP kind still lets readers pass a waiting writer; the
  // nonrecursive kind holds them back, so a nested read lock can deadlock.
  check(pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
  check(pthread_rwlock_init(&lock_, &attributes), "pthread_rwlock_init");
  pthread_rwlockattr_destroy(&attributes);
}

WriterFirstSharedMutex::~WriterFirstSharedMutex() { pthread_rwlock_destroy(&lock_); }

void WriterFirstSharedMutex::lock() { check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock"); }

bool WriterFirstSharedMutex::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }

void WriterFirstSharedMutex::unlock() { pthread_rwlock_unlock(&lock_); }

void WriterFirstSharedMutex::lock_shared() {
  check(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock");
}

bool WriterFirstSharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

void WriterFirstSharedMutex::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace ostrel_fs::util
