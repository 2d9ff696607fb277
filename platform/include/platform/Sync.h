#pragma once
// Waiting that goes through the platform clock. Use these instead of
// std::condition_variable wherever a platform task waits: timed waits follow
// the test clock, and a task blocked here counts as idle for
// TestClock::runUntilIdle.

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/Clock.h"
#include "platform/Locks.h"

namespace platform {

class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  /// Wakes every waiter (notifyOne does the same: waiters re-check their predicate).
  void notifyAll();
  void notifyOne() { notifyAll(); }

  template <class Predicate>
  void wait(std::unique_lock<std::mutex>& lock, Predicate pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) waitOnce(lock, std::nullopt);
  }

  /// Waits until `pred` holds or the monotonic clock reaches `deadline`; returns pred().
  /// A NaN deadline counts as passed; an infinite one as no deadline.
  template <class Predicate>
  bool waitUntil(std::unique_lock<std::mutex>& lock, double deadline, Predicate pred) NO_THREAD_SAFETY_ANALYSIS {
    if (std::isnan(deadline)) return pred();
    if (std::isinf(deadline) && deadline > 0) {
      wait(lock, pred);
      return true;
    }
    while (!pred()) {
      if (monotonicTime() >= deadline) return pred();
      waitOnce(lock, deadline);
    }
    return true;
  }

  template <class Predicate>
  bool waitFor(std::unique_lock<std::mutex>& lock, double seconds, Predicate pred) NO_THREAD_SAFETY_ANALYSIS {
    return waitUntil(lock, monotonicTime() + seconds, pred);
  }

  // The same waits on a held platform::Mutex. The predicate runs with the
  // mutex held, so a lambda over guarded state says so with REQUIRES(mutex):
  //   cv_.wait(lock, [&]() REQUIRES(mutex_) { return ready_; });
  // The waits themselves (these and the ones above) are outside the analysis:
  // it cannot see that the mutex is held again whenever the predicate runs.
  template <class Predicate>
  void wait(MutexLock& lock, Predicate pred) NO_THREAD_SAFETY_ANALYSIS {
    wait(lock.native(), pred);
  }
  template <class Predicate>
  bool waitUntil(MutexLock& lock, double deadline, Predicate pred) NO_THREAD_SAFETY_ANALYSIS {
    return waitUntil(lock.native(), deadline, pred);
  }
  template <class Predicate>
  bool waitFor(MutexLock& lock, double seconds, Predicate pred) NO_THREAD_SAFETY_ANALYSIS {
    return waitFor(lock.native(), seconds, pred);
  }

 private:
  void waitOnce(std::unique_lock<std::mutex>& lock, std::optional<double> deadline);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::int64_t countedWaiters_ = 0;
};

/// A manual-reset event.
class Event {
 public:
  void signal();
  void reset();
  bool isSignaled();
  void wait();
  /// False when `seconds` passed on the platform clock without a signal.
  bool waitFor(double seconds);

 private:
  Mutex mutex_;
  ConditionVariable cv_;
  bool signaled_ GUARDED_BY(mutex_) = false;
};

/// Blocks the calling thread for `seconds` on the platform clock.
void sleepFor(double seconds);

}  // namespace platform
