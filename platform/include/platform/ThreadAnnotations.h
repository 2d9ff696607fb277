#pragma once
// Thread-safety annotations: which lock guards which state, checked at compile
// time by clang's -Wthread-safety (scripts/lint builds the tree that way).
// Other compilers see empty macros.
//
//   class Cache {
//     platform::Mutex mutex_;
//     std::map<std::string, int> entries_ GUARDED_BY(mutex_);
//     void evictLocked() REQUIRES(mutex_);
//   };
//
// The locks of Locks.h carry the capability attributes, so state guarded by
// them is checked wherever it is touched. State that is safe by other means
// (an executor, a queue, a once-flag) carries no annotation.

#if defined(__clang__)
#define ORSALO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORSALO_THREAD_ANNOTATION(x)
#endif

/// A type that is a lock ("mutex") or a scoped holder of one.
#define CAPABILITY(x) ORSALO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORSALO_THREAD_ANNOTATION(scoped_lockable)

/// Data that may be read or written only while holding the given lock; for a
/// pointer, the data it points to.
#define GUARDED_BY(x) ORSALO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORSALO_THREAD_ANNOTATION(pt_guarded_by(x))

/// Lock ordering between two locks.
#define ACQUIRED_BEFORE(...) ORSALO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORSALO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

/// A function the caller enters holding the lock (exclusively or shared).
#define REQUIRES(...) ORSALO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORSALO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

/// A function that takes or releases the lock.
#define ACQUIRE(...) ORSALO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORSALO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORSALO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORSALO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ORSALO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORSALO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ORSALO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

/// A function the caller must enter without holding the lock (it takes it).
#define EXCLUDES(...) ORSALO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

/// A run-time assertion that the lock is held.
#define ASSERT_CAPABILITY(x) ORSALO_THREAD_ANNOTATION(assert_capability(x))

/// A function that returns a reference to the lock.
#define RETURN_CAPABILITY(x) ORSALO_THREAD_ANNOTATION(lock_returned(x))

/// Turns the analysis off for one function, where the locking is correct but
/// beyond what it can follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS ORSALO_THREAD_ANNOTATION(no_thread_safety_analysis)
