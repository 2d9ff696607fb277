#pragma once
// VeskLogSerialQueue: the process-wide serial task queue that the host's
// logging components share (the log pipeline's executor runs on it in its
// single-thread mode).
//
// Guarantees of every implementation (the host's and the stand-in):
//   - enqueueTaskAsync: the task runs later on the queue's worker thread,
//     after every task enqueued before it, never concurrently with another;
//   - enqueueTaskSync: the same ordering, and the call returns only after the
//     task has run; called from a task already running on the worker it runs
//     the task inline instead of deadlocking;
//   - the worker runs a run loop, so run-loop timers scheduled from a queued
//     task (platform::RunLoopTimer::scheduled) fire on the worker.
//
// A queue may also number its submissions (enqueueTaskAsyncNumbered,
// latestSubmission): every task handed to it, by any caller and through either
// operation, gets the next number, in queue order. A client can then tell
// whether its own latest task is still the queue's latest one, and add work to
// it without overtaking anyone; the log pipeline's executor does that to hand
// a burst of records over as one task. A queue that does not number its tasks
// gets every log task on its own.
//
// The host offers its own through HostServices::serialQueue; otherwise the
// stand-in RunLoopSerialQueue (RunLoopSerialQueue.h) is used, one for the
// process, started on first use. isProvidedByHost() tells which is in force.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/Closure.h"

namespace host {

/// A serial task queue with the guarantees above.
class SerialTaskQueue {
 public:
  virtual ~SerialTaskQueue() = default;
  virtual void enqueueTaskAsync(platform::Task task) = 0;
  virtual void enqueueTaskSync(platform::Task task) = 0;

  /// enqueueTaskAsync, answering the task's submission number; nothing when
  /// the queue does not number its tasks (the default).
  virtual std::optional<std::uint64_t> enqueueTaskAsyncNumbered(platform::Task task) {
    enqueueTaskAsync(std::move(task));
    return std::nullopt;
  }
  /// The number of the latest task submitted so far; nothing when the queue
  /// does not number its tasks (the default).
  virtual std::optional<std::uint64_t> latestSubmission() const { return std::nullopt; }
};

/// The class operations the log pipeline calls. Each forwards to the queue in
/// force at the time of the call.
class VeskLogSerialQueue {
 public:
  VeskLogSerialQueue() = delete;

  /// `enqueueTaskAsync:`
  static void enqueueTaskAsync(platform::Task task);
  /// `enqueueTaskSync:`
  static void enqueueTaskSync(platform::Task task);

  /// True when the host installed a queue of its own; false when the stand-in serves.
  static bool isProvidedByHost();

  /// The queue in force: the host's, or the process-wide stand-in.
  static std::shared_ptr<SerialTaskQueue> current();
};

}  // namespace host
