#pragma once
// Internal: how platform components create and retire threads.

#include <memory>
#include <string>

namespace platform {
class Thread;
class RunLoop;
}  // namespace platform

namespace platform::internal {

/// Gives the calling thread (started by a platform component with std::thread)
/// its Thread object under `name`.
std::shared_ptr<Thread> adoptCurrentThread(std::string name);

/// The main thread, started on first use unless a host adopted one.
std::shared_ptr<Thread> mainThread();

/// Called when a run loop's thread ends: its timers stop and queued tasks are dropped.
void retireRunLoop(RunLoop& loop);

}  // namespace platform::internal
