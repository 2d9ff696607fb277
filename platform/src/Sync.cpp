#include "platform/Sync.h"

#include <algorithm>
#include <chrono>

#include "platform/internal/Activity.h"
#include "platform/internal/Scheduler.h"

namespace platform {

void ConditionVariable::notifyAll() {
  {
    std::lock_guard inner(mutex_);
    ++generation_;
    // Waiters that were counted tasks become runnable again: count them before they wake.
    if (countedWaiters_ > 0) internal::activityAdd(countedWaiters_);
    countedWaiters_ = 0;
    // Still under the lock: a woken waiter may destroy this object as soon as it can take it.
    cv_.notify_all();
  }
}

void ConditionVariable::waitOnce(std::unique_lock<std::mutex>& lock, std::optional<double> deadline) {
  const bool counted = internal::activityTracking() && internal::RunningTaskScope::active();
  const bool testClock = isTestClockInstalled();
  std::unique_lock inner(mutex_);
  const std::uint64_t generation = generation_;
  if (counted) ++countedWaiters_;
  lock.unlock();
  if (counted) internal::activityDone();

  internal::Scheduler::Id timeout = 0;
  if (deadline && testClock) {
    // The test clock wakes this wait when it passes the deadline.
    inner.unlock();
    timeout = internal::Scheduler::instance().schedule(*deadline, [this](double) -> std::optional<double> {
      notifyAll();
      return std::nullopt;
    });
    inner.lock();
  }

  bool timedOut = false;
  while (generation_ == generation && !timedOut) {
    if (deadline && !testClock) {
      // In slices of at most an hour, so a far deadline cannot overflow the wait.
      auto remaining = std::chrono::duration<double>(std::min(*deadline - monotonicTime(), 3600.0));
      timedOut = cv_.wait_for(inner, std::chrono::duration_cast<std::chrono::nanoseconds>(remaining)) ==
                     std::cv_status::timeout &&
                 monotonicTime() >= *deadline;
    } else {
      cv_.wait(inner);
    }
  }
  if (counted && generation_ == generation) {
    // Woken by time, not by a notify: count ourselves back in.
    --countedWaiters_;
    internal::activityAdd();
  }
  inner.unlock();
  if (timeout) internal::Scheduler::instance().cancel(timeout);
  lock.lock();
}

void Event::signal() {
  MutexLock lock(mutex_);
  signaled_ = true;
  cv_.notifyAll();  // under the lock: the waiter may destroy the event once it sees the flag
}

void Event::reset() {
  MutexLock lock(mutex_);
  signaled_ = false;
}

bool Event::isSignaled() {
  MutexLock lock(mutex_);
  return signaled_;
}

void Event::wait() {
  MutexLock lock(mutex_);
  cv_.wait(lock, [&]() REQUIRES(mutex_) { return signaled_; });
}

bool Event::waitFor(double seconds) {
  MutexLock lock(mutex_);
  return cv_.waitFor(lock, seconds, [&]() REQUIRES(mutex_) { return signaled_; });
}

void sleepFor(double seconds) {
  std::mutex mutex;
  ConditionVariable cv;
  std::unique_lock lock(mutex);
  cv.waitFor(lock, seconds, [] { return false; });
}

}  // namespace platform
