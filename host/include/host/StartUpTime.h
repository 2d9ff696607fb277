#pragma once
// globalMonitorStartUpTime: when the process started, in wall-clock seconds
// since 1970 (crash records report their survival time against it).
//
// The host may set it (HostServices::startUpTime), e.g. to the moment its own
// start-up monitor began. Otherwise it is the process start time that the
// kernel keeps: the process's start in clock ticks after boot
// (/proc/self/stat) plus the boot time (/proc/stat "btime"), read once. Where
// those files cannot be read, it is the system wall clock captured during
// static initialisation of this library. The default reads the real system
// time, not the platform clock: tests that compare against the test clock set
// HostServices::startUpTime.

namespace host {

/// The start-up time in force (see above).
double globalMonitorStartUpTime();

/// The default: the process start time as described above. Computed once.
double processStartTime();

}  // namespace host
