#pragma once
// Internal: counts the work the platform has handed to its queues, run loops
// and timers but not yet finished, so the test clock can tell when the
// system is idle. Counting is on only while a test clock is installed.

#include <cstdint>

namespace platform::internal {

bool activityTracking();
void setActivityTracking(bool on);

/// One unit of work was handed off (a task posted, a waiter woken).
void activityAdd(std::int64_t n = 1);
/// One unit of work finished (a task ran, a worker blocked in a platform wait).
void activityDone(std::int64_t n = 1);
std::int64_t activityCount();

/// Waits up to `realSeconds` of real time until nothing is pending or running. True when idle.
bool waitForActivityIdle(double realSeconds);

/// Marks the current thread as running a counted task for the scope's lifetime:
/// platform waits made inside it count as idle while they block.
class RunningTaskScope {
 public:
  RunningTaskScope();
  ~RunningTaskScope();
  RunningTaskScope(const RunningTaskScope&) = delete;
  RunningTaskScope& operator=(const RunningTaskScope&) = delete;

  /// True when the current thread is inside a counted task.
  static bool active();
};

}  // namespace platform::internal
