#pragma once
// The platform clocks. Every time stamp, delay, timer and timed wait in the
// libraries reads these, so a test that installs the test clock
// (platform/testing/TestClock.h) controls all of them.

namespace platform {

/// Wall-clock time: seconds since 1970-01-01 00:00:00 UTC, microsecond resolution or better.
double wallTime();

/// Monotonic time in seconds from an arbitrary origin; never goes back. Use it
/// for delays, pauses and intervals.
double monotonicTime();

/// Converts a monotonic instant to the wall-clock time it corresponds to now, and back.
double wallTimeForMonotonic(double monotonic);
double monotonicForWallTime(double wall);

/// True while a test clock drives both clocks.
bool isTestClockInstalled();

}  // namespace platform
