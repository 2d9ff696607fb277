#pragma once
// Internal: how platform components create and retire threads.

#include <cstdint>
#include <memory>
#include <optional>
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

/// Marks the calling thread as running a task of the queue labelled `*label`
/// (nullptr: none) and answers the previous mark, to be put back when the
/// task ends. `*label` must outlive the mark.
const std::string* exchangeRunningQueueLabel(const std::string* label);

/// The running queue label of the thread with `port` (see
/// DispatchQueue::labelOfQueueOnThread).
std::optional<std::string> runningQueueLabelOfThread(std::uint32_t port);

}  // namespace platform::internal
