#pragma once
// Locks for state shared between threads:
//
//   Mutex           a plain mutex (std::mutex underneath), with MutexLock as its
//                   scoped holder; condition waits take the MutexLock
//   ReadWriteLock   many readers or one writer (std::shared_mutex underneath)
//   RecursiveLock   a re-entrant mutex with an optional name
//   synchronized    a critical section keyed by a constant name:
//                     platform::synchronized("sessionStore", [&] { ... });
//   OnceFlag        a once-per-process guard: platform::callOnce(flag, [] { ... });
//
// Every lock here also meets the standard Lockable requirements (and
// ReadWriteLock the SharedLockable ones), so std::lock_guard, std::unique_lock,
// std::shared_lock and std::scoped_lock work with them. The helpers that take a
// function run it under the lock and hand back what it returns; an exception
// from the function releases the lock and goes on to the caller.
//
// Each lock is a capability for clang's thread-safety analysis
// (ThreadAnnotations.h): mark the state it guards GUARDED_BY(lock) and use the
// scoped holders here, which the analysis follows (the std guards are not
// annotated, so state taken under them is not checked).

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ThreadAnnotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  /// The std::mutex underneath, for std::unique_lock and std::condition_variable.
  std::mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

/// Holds a Mutex for its scope. unlock()/lock() release and take it again
/// before the scope ends; native() is the std::unique_lock underneath, for
/// condition waits (the wait gives the mutex back before it returns).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

class CAPABILITY("mutex") ReadWriteLock {
 public:
  ReadWriteLock() = default;
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  void lockRead() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlockRead() RELEASE_SHARED() { mutex_.unlock_shared(); }
  bool tryLockRead() TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }
  void lockWrite() ACQUIRE() { mutex_.lock(); }
  void unlockWrite() RELEASE() { mutex_.unlock(); }
  bool tryLockWrite() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Lockable / SharedLockable, for the std guards.
  void lock() ACQUIRE() { lockWrite(); }
  void unlock() RELEASE() { unlockWrite(); }
  bool try_lock() TRY_ACQUIRE(true) { return tryLockWrite(); }
  void lock_shared() ACQUIRE_SHARED() { lockRead(); }
  void unlock_shared() RELEASE_SHARED() { unlockRead(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return tryLockRead(); }

  class SCOPED_CAPABILITY ReadGuard {
   public:
    explicit ReadGuard(ReadWriteLock& lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lockRead(); }
    ~ReadGuard() RELEASE() { lock_.unlockRead(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    ReadWriteLock& lock_;
  };

  class SCOPED_CAPABILITY WriteGuard {
   public:
    explicit WriteGuard(ReadWriteLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lockWrite(); }
    ~WriteGuard() RELEASE() { lock_.unlockWrite(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

   private:
    ReadWriteLock& lock_;
  };

  // `f` runs with the lock held, which the analysis cannot see through the
  // call: a lambda over guarded state says so, [&]() REQUIRES_SHARED(lock_)
  // for read() and REQUIRES(lock_) for write().

  /// Runs `f` holding the lock for reading; returns what `f` returns.
  template <class F>
  decltype(auto) read(F&& f) NO_THREAD_SAFETY_ANALYSIS {
    ReadGuard guard(*this);
    return std::invoke(std::forward<F>(f));
  }

  /// Runs `f` holding the lock for writing; returns what `f` returns.
  template <class F>
  decltype(auto) write(F&& f) NO_THREAD_SAFETY_ANALYSIS {
    WriteGuard guard(*this);
    return std::invoke(std::forward<F>(f));
  }

 private:
  std::shared_mutex mutex_;
};

/// A mutex the thread holding it may take again; each lock() needs its unlock().
class CAPABILITY("mutex") RecursiveLock {
 public:
  RecursiveLock() = default;
  explicit RecursiveLock(std::string name) : name_(std::move(name)) {}
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  /// The name given at construction (empty if none), for diagnostics.
  const std::string& name() const { return name_; }

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return tryLock(); }

  /// Runs `f` holding the lock; returns what `f` returns.
  template <class F>
  decltype(auto) withLock(F&& f) {
    std::lock_guard guard(mutex_);
    return std::invoke(std::forward<F>(f));
  }

 private:
  std::recursive_mutex mutex_;
  std::string name_;
};

/// Holds a RecursiveLock for its scope (the lock may be held already by this thread).
class SCOPED_CAPABILITY RecursiveLockGuard {
 public:
  explicit RecursiveLockGuard(RecursiveLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~RecursiveLockGuard() RELEASE() { lock_.unlock(); }
  RecursiveLockGuard(const RecursiveLockGuard&) = delete;
  RecursiveLockGuard& operator=(const RecursiveLockGuard&) = delete;

 private:
  RecursiveLock& lock_;
};

namespace internal {
/// The process-wide mutex for `key`; created on first use and never freed.
std::recursive_mutex& synchronizedMutex(std::string_view key);
}  // namespace internal

/// Runs `f` in the critical section named `key` and returns what `f` returns.
/// Calls with the same key text exclude each other, whatever the string's
/// storage; the thread inside may enter the same key again from `f`. Different
/// keys are independent (a thread nesting two keys must nest them in one order
/// everywhere, as with any two locks).
template <class F>
decltype(auto) synchronized(std::string_view key, F&& f) {
  std::lock_guard guard(internal::synchronizedMutex(key));
  return std::invoke(std::forward<F>(f));
}

/// A once-per-process guard for callOnce.
class OnceFlag {
 public:
  OnceFlag() = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

  /// True once a callOnce on this flag has returned normally.
  bool isDone() const { return done_.load(std::memory_order_acquire); }

 private:
  template <class F>
  friend void callOnce(OnceFlag& flag, F&& f);

  std::atomic<bool> done_{false};
  std::mutex mutex_;
};

/// Runs `f` unless a call on `flag` already completed. Concurrent callers wait
/// until the one running `f` is done, and all of them then see its effects. If
/// `f` throws, the exception goes to that caller and the flag stays unset, so
/// the next call tries again. `f` must not call callOnce on the same flag.
template <class F>
void callOnce(OnceFlag& flag, F&& f) {
  if (flag.done_.load(std::memory_order_acquire)) return;
  std::lock_guard guard(flag.mutex_);
  if (flag.done_.load(std::memory_order_relaxed)) return;
  std::invoke(std::forward<F>(f));
  flag.done_.store(true, std::memory_order_release);
}

}  // namespace platform
