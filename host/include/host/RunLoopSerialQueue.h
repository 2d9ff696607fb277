#pragma once
// The stand-in VeskLogSerialQueue: one worker thread with its own run loop
// (platform::Thread::startRunLoopThread). Tasks run on that loop, one at a
// time, in the order enqueued. Like the platform's serial queue, the worker
// takes everything queued at once and runs it as one batch (one loop task per
// batch, so posting threads rarely meet the worker on a lock); run-loop timers
// that a task schedules fire on the worker between batches. A task that throws is caught on the worker and
// reported to the diagnostic sink (tag "VeskLogSerialQueue", level
// kDiagnosticLevelWarning); the queue goes on with the next task, and a
// synchronous caller returns normally.
//
// It numbers its submissions (see SerialTaskQueue): both operations, whoever
// calls them, take the next number as they are queued.
//
// Destroying the queue lets the tasks already enqueued run, then ends the
// worker (its timers stop with it). The process-wide stand-in lives for the
// process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/VeskLogSerialQueue.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

namespace host {

class RunLoopSerialQueue final : public SerialTaskQueue {
 public:
  /// Starts the worker thread, named `threadName`.
  explicit RunLoopSerialQueue(std::string threadName = "VeskLogSerialQueue");
  ~RunLoopSerialQueue() override;
  RunLoopSerialQueue(const RunLoopSerialQueue&) = delete;
  RunLoopSerialQueue& operator=(const RunLoopSerialQueue&) = delete;

  void enqueueTaskAsync(platform::Task task) override;
  void enqueueTaskSync(platform::Task task) override;
  std::optional<std::uint64_t> enqueueTaskAsyncNumbered(platform::Task task) override;
  std::optional<std::uint64_t> latestSubmission() const override;

  /// True on the worker thread.
  bool isCurrent() const;
  /// The worker's run loop (tests wait on it with TestClock::waitUntilIdle).
  std::shared_ptr<platform::RunLoop> runLoop() const { return loop_; }
  platform::ThreadId threadId() const { return thread_->id(); }

 private:
  struct State;
  platform::Task guarded(platform::Task task) const;

  std::shared_ptr<platform::Thread> thread_;
  std::shared_ptr<platform::RunLoop> loop_;
  std::shared_ptr<State> state_;
};

}  // namespace host
