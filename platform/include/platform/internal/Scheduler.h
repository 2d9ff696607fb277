#pragma once
// Internal: the one place where time-based work waits. Delayed tasks, timer
// sources, run-loop timers and timed waits all register a deadline (on the
// monotonic clock) here. With the real clock a scheduler thread fires entries
// as they fall due; with the test clock, TestClock::advance fires them in
// due order.

#include <cstdint>
#include <optional>

#include "platform/Closure.h"
#include "platform/NoDestructor.h"

namespace platform::internal {

class Scheduler {
 public:
  using Id = std::uint64_t;
  /// Called when the entry falls due, with the deadline it was due at. Must
  /// only hand work off (post a task, wake a waiter). Returning a deadline
  /// keeps the entry scheduled for that time (repeating timers).
  using Fire = UniqueFunction<std::optional<double>(double dueDeadline)>;

  static Scheduler& instance();

  /// Schedules `fire` for the monotonic time `deadline`. An entry already due
  /// under the test clock fires before this returns.
  Id schedule(double deadline, Fire fire);

  /// Removes the entry. When it is firing on another thread, waits until that
  /// firing has returned; it never fires again afterwards.
  void cancel(Id id);

  // --- test clock ---
  void installTestClock(double wallStart, double monotonicStart);
  void uninstallTestClock();
  /// Moves the test clock forward, firing due entries in order; `settle` runs
  /// after each firing.
  void advance(double seconds, void (*settle)());
  void setTestWallTime(double wall);
  std::optional<double> nextDeadline();
  std::size_t pendingCount();

  bool testMode() const;
  double testMonotonic() const;
  double testWall() const;

 private:
  friend class NoDestructor<Scheduler>;
  Scheduler();
  struct Impl;
  Impl* impl_;
};

}  // namespace platform::internal
