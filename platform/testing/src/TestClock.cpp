/*
 * Drives the process-wide scheduler in test mode; the object holds no state of its own.
 * Construction installs the test clock and then turns on activity tracking, which the idle waits
 * rely on, and destruction undoes both in reverse.
 */
#include "platform/testing/TestClock.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "platform/internal/Activity.h"
#include "platform/internal/Scheduler.h"

namespace platform::testing {

namespace {
constexpr double kSettleRealSeconds = 10;

// Passed to the scheduler's advance. A time-out is reported and the advance goes on, so a stuck
// task does not hang the test here.
void settle() {
  if (!internal::waitForActivityIdle(kSettleRealSeconds)) {
    reportDiagnostic("TestClock", "work handed off by a timer did not finish within " +
                                      std::to_string(kSettleRealSeconds) + " s of real time; going on");
  }
}
}  // namespace

TestClock::TestClock(double wallStart) {
  if (isTestClockInstalled()) {
    std::fprintf(stderr, "TestClock: a test clock is installed already\n");
    std::abort();
  }
  internal::Scheduler::instance().installTestClock(wallStart, kMonotonicStart);
  internal::setActivityTracking(true);
}

TestClock::~TestClock() {
  internal::setActivityTracking(false);
  internal::Scheduler::instance().uninstallTestClock();
}

void TestClock::advance(double seconds) { internal::Scheduler::instance().advance(seconds, &settle); }

bool TestClock::runUntilIdle(double realTimeoutSeconds) { return internal::waitForActivityIdle(realTimeoutSeconds); }

void TestClock::waitUntilIdle(std::initializer_list<std::shared_ptr<DispatchQueue>> queues) {
  // On a serial queue an empty sync returns once the tasks ahead of it have run. Queues are taken
  // in turn, so work a later one hands back to an earlier one is not waited for.
  for (const auto& queue : queues) queue->sync([] {});
}

void TestClock::waitUntilIdle(std::initializer_list<std::shared_ptr<RunLoop>> loops) {
  for (const auto& loop : loops) loop->performAndWait([] {});
}

void TestClock::setWallTime(double wall) { internal::Scheduler::instance().setTestWallTime(wall); }

double TestClock::monotonicNow() const { return monotonicTime(); }
double TestClock::wallNow() const { return wallTime(); }
std::optional<double> TestClock::nextDeadline() const { return internal::Scheduler::instance().nextDeadline(); }

}  // namespace platform::testing
