#pragma once
// The project's names for clang's thread-safety attributes, so that the clang
// build (-Wthread-safety) checks which lock guards what and which functions
// must be called with a lock held. Other compilers see nothing.
//
//   OSTREL_CAPABILITY(name)        a lock type
//   OSTREL_SCOPED_CAPABILITY       a guard that holds a lock while it lives
//   OSTREL_GUARDED_BY(lock)        a field read and written only under `lock`
//   OSTREL_REQUIRES(lock...)       a function called with `lock` held exclusively
//   OSTREL_REQUIRES_SHARED(lock...) ... held at least for reading
//   OSTREL_ACQUIRE(lock...), OSTREL_ACQUIRE_SHARED(lock...), OSTREL_RELEASE(lock...),
//   OSTREL_RELEASE_SHARED(lock...), OSTREL_RELEASE_GENERIC(lock...)
//                                  what a function does to a lock; without an
//                                  argument, to `*this` (or to what a guard holds)
//   OSTREL_TRY_ACQUIRE(ok, lock...), OSTREL_TRY_ACQUIRE_SHARED(ok, lock...)
//   OSTREL_NO_THREAD_SAFETY_ANALYSIS  a function the analysis cannot follow
//                                  (the inside of a lock or a guard)

#if defined(__clang__)
#define OSTREL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define OSTREL_THREAD_ATTRIBUTE(x)
#endif

#define OSTREL_CAPABILITY(name) OSTREL_THREAD_ATTRIBUTE(capability(name))
#define OSTREL_SCOPED_CAPABILITY OSTREL_THREAD_ATTRIBUTE(scoped_lockable)
#define OSTREL_GUARDED_BY(lock) OSTREL_THREAD_ATTRIBUTE(guarded_by(lock))
#define OSTREL_REQUIRES(...) OSTREL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define OSTREL_REQUIRES_SHARED(...) \
  OSTREL_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define OSTREL_ACQUIRE(...) OSTREL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define OSTREL_ACQUIRE_SHARED(...) OSTREL_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define OSTREL_RELEASE(...) OSTREL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define OSTREL_RELEASE_SHARED(...) OSTREL_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define OSTREL_RELEASE_GENERIC(...) \
  OSTREL_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define OSTREL_TRY_ACQUIRE(...) OSTREL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define OSTREL_TRY_ACQUIRE_SHARED(...) \
  OSTREL_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))
#define OSTREL_NO_THREAD_SAFETY_ANALYSIS OSTREL_THREAD_ATTRIBUTE(no_thread_safety_analysis)
