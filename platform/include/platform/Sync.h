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
  void wait(std::unique_lock<std::mutex>& lock, Predicate pred) {
    while (!pred()) waitOnce(lock, std::nullopt);
  }

  /// Waits until `pred` holds or the monotonic clock reaches `deadline`; returns pred().
  /// A NaN deadline counts as passed; an infinite one as no deadline.
  template <class Predicate>
  bool waitUntil(std::unique_lock<std::mutex>& lock, double deadline, Predicate pred) {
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
  bool waitFor(std::unique_lock<std::mutex>& lock, double seconds, Predicate pred) {
    return waitUntil(lock, monotonicTime() + seconds, pred);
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
  std::mutex mutex_;
  ConditionVariable cv_;
  bool signaled_ = false;
};

/// Blocks the calling thread for `seconds` on the platform clock.
void sleepFor(double seconds);

}  // namespace platform
