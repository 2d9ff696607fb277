/*
 * Counts outstanding work while tracking is on and lets a thread block until the count is zero or
 * a real-time limit has passed. Adding touches just an atomic counter; the finisher that brings it
 * to zero or below also takes the mutex and wakes the waiters. Apart from that, a per-thread depth
 * tells whether the calling thread is inside a task scope, nested scopes included.
 */
#include "platform/internal/Activity.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/NoDestructor.h"

namespace platform::internal {
namespace {

std::atomic<bool> gTracking{false};
std::atomic<std::int64_t> gCount{0};
thread_local int tlTaskDepth = 0;

std::mutex& idleMutex() {
  static NoDestructor<std::mutex> m;
  return *m;
}
std::condition_variable& idleCv() {
  static NoDestructor<std::condition_variable> cv;
  return *cv;
}

}  // namespace

bool activityTracking() { return gTracking.load(std::memory_order_acquire); }
void setActivityTracking(bool on) {
  gCount.store(0);
  gTracking.store(on, std::memory_order_release);
}

void activityAdd(std::int64_t n) {
  if (activityTracking()) gCount.fetch_add(n, std::memory_order_acq_rel);
}

void activityDone(std::int64_t n) {
  if (!activityTracking()) return;
  // fetch_sub answers the old value, hence the second subtraction. Holding the mutex to notify
  // closes the gap between a waiter's check and its sleep.
  if (gCount.fetch_sub(n, std::memory_order_acq_rel) - n <= 0) {
    std::lock_guard lock(idleMutex());
    idleCv().notify_all();
  }
}

std::int64_t activityCount() { return gCount.load(std::memory_order_acquire); }

bool waitForActivityIdle(double realSeconds) {
  std::unique_lock lock(idleMutex());
  return idleCv().wait_for(lock, std::chrono::duration<double>(realSeconds),
                           [] { return gCount.load(std::memory_order_acquire) <= 0; });
}

RunningTaskScope::RunningTaskScope() { ++tlTaskDepth; }
RunningTaskScope::~RunningTaskScope() { --tlTaskDepth; }
bool RunningTaskScope::active() { return tlTaskDepth > 0; }

}  // namespace platform::internal
