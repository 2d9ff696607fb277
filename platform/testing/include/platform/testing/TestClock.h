#pragma once
// The test clock. Install it at the start of a test, before anything starts a
// queue, thread or timer; from then on wall time and monotonic time stand
// still until the test advances them:
//
//   platform::testing::TestClock clock;          // wall time 2026-01-01 00:00:00 UTC
//   auto queue = platform::DispatchQueue::createSerial("q");
//   queue->after(60, [&] { ... });
//   clock.advance(60);                           // the task has run when this returns
//
// advance() fires every timer, delayed task and timed wait that falls due in
// the span, in due order, and after each firing waits until the tasks it
// handed off (and the work those started) have run, so a handler that
// schedules more work within the span sees it fire in order too.

#include <initializer_list>
#include <memory>
#include <optional>

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace platform::testing {

class TestClock {
 public:
  static constexpr double kDefaultWallStart = 1767225600.0;  // 2026-01-01 00:00:00 UTC
  static constexpr double kMonotonicStart = 1000.0;

  explicit TestClock(double wallStart = kDefaultWallStart);
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  /// Moves both clocks forward by `seconds` (see above).
  void advance(double seconds);

  /// Waits (in real time, at most `realTimeoutSeconds`) until no task is queued
  /// or running anywhere on the platform; a task blocked in a platform wait
  /// counts as idle. False on time-out.
  bool runUntilIdle(double realTimeoutSeconds = 10);

  /// Waits until every task queued so far on the named queues has run.
  void waitUntilIdle(std::initializer_list<std::shared_ptr<DispatchQueue>> queues);
  void waitUntilIdle(std::initializer_list<std::shared_ptr<RunLoop>> loops);

  /// Sets the wall clock alone (as when the user changes the device's time).
  void setWallTime(double wall);

  double monotonicNow() const;
  double wallNow() const;
  /// The monotonic deadline of the next timer or delayed task, if any.
  std::optional<double> nextDeadline() const;
};

}  // namespace platform::testing
