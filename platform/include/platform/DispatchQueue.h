#pragma once
// Dispatch queues: serial queues with a label, the global concurrent queues
// and the main queue. Tasks that throw are caught on the queue and reported to
// the diagnostic hook; the queue goes on with its next task.

#include <memory>
#include <optional>
#include <string>

#include "platform/Closure.h"
#include "platform/Thread.h"

namespace platform {

enum class QueuePriority { Default, Background };

/// Anything tasks can be handed to: dispatch queues and run loops.
class TaskTarget {
 public:
  virtual ~TaskTarget() = default;
  /// Hands the task over; it runs later on the target's own thread(s).
  virtual void post(Task task) = 0;
};

class DispatchQueue : public TaskTarget, public std::enable_shared_from_this<DispatchQueue> {
 public:
  enum class Kind { Serial, Concurrent, Main };

  /// A new serial queue: tasks run one at a time, in the order submitted, on a
  /// thread of the queue's own. Tasks still queued when the last reference
  /// goes away run before the queue's thread ends.
  static std::shared_ptr<DispatchQueue> createSerial(std::string label);

  /// The global concurrent queue of the given priority (a small worker pool; lives for the process).
  static std::shared_ptr<DispatchQueue> global(QueuePriority priority = QueuePriority::Default);

  /// The main queue: runs on the main run loop (see MainThread.h).
  static std::shared_ptr<DispatchQueue> main();

  /// The queue whose task is running on the calling thread, or null.
  static DispatchQueue* current();

  /// The label of the queue whose task the thread with `port` is running
  /// now (the innermost one when a task runs another queue's task inline),
  /// for crash reports. Nothing when the thread runs no queue task, is not a
  /// live thread of the process, or its record is being changed by a thread
  /// that does not let go (bounded tries, never blocks; see
  /// Thread::nameOfThreadWithPort).
  static std::optional<std::string> labelOfQueueOnThread(ThreadPort port);

  ~DispatchQueue() override;

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }

  void async(Task task) { post(std::move(task)); }

  /// Runs the task and returns when it has run. Called from a task already
  /// running on this queue (or, for the main queue, on the main thread), it
  /// runs inline instead of deadlocking. On a concurrent queue it runs on the
  /// calling thread.
  void sync(Task task);

  /// Runs the task after `delaySeconds` on the platform clock.
  void after(double delaySeconds, Task task);

  /// True when the calling thread is running a task of this queue (for the
  /// main queue: when it is the main thread).
  bool isCurrent() const;

  /// In debug builds, reports a fatal error unless isCurrent().
  void dcheckCurrent() const;

  void post(Task task) override;

  class Impl;

 protected:
  DispatchQueue(std::string label, Kind kind);

 private:
  friend class Impl;
  std::string label_;
  Kind kind_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#if defined(PLATFORM_DCHECK_IS_ON)
#define PLATFORM_DCHECK_ON_QUEUE(queue) (queue).dcheckCurrent()
#else
#define PLATFORM_DCHECK_ON_QUEUE(queue) ((void)0)
#endif
