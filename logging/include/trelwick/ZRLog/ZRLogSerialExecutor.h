#pragma once
// ZRLogSerialExecutor: the one serial worker of the log pipeline. Every task
// that touches log files, pending lists or upload bookkeeping runs on it, one
// at a time, in submission order; that is what keeps that state safe without
// locks.
//
// Two modes:
//   single-thread mode (in force from start-up): tasks go to the host's
//     process-wide serial queue host::VeskLogSerialQueue (the host's own, or
//     the stand-in), so the pipeline shares one worker with the host's other
//     logging components;
//   queue mode: tasks go to a private serial dispatch queue "com.orsalo.log".
//
// Whatever queue serves, the executor itself guarantees:
//   - a synchronous task submitted from a task already running on the
//     executor runs inline (a host queue need not do that itself);
//   - a task that throws is caught, the exception is written to the host
//     diagnostic log (tag "ZRLogSerialExecutor"), and the worker goes on; a
//     synchronous caller returns normally.
//
// Asynchronous tasks submitted back to back are handed to the queue together,
// as one queued task running up to 128 of them in order (a burst of records
// costs the queue one hand-over, not one per record); a run-loop timer due on
// the worker meanwhile fires after that group. A task joins the group only
// while nothing else has been queued behind it: always so on the private
// queue; on the shared host queue only when the queue numbers its submissions
// and the group is still its latest one (host::SerialTaskQueue), so the host's
// other tasks keep their place between log tasks. A host queue that does not
// number its submissions gets each task on its own.
//
// Periodic tasks (scheduleTask) also run on the worker: in single-thread mode
// as a run-loop timer created on the worker after the delay, so the first run
// comes one interval after the delay; in queue mode as a timer source on the
// private queue, first run after the delay, always repeating.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Closure.h"
#include "platform/DispatchQueue.h"
#include "platform/DispatchTimer.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/RunLoop.h"

namespace trelwick {

class ZRLogSerialExecutor {
 public:
  using ScheduledTask = std::function<void()>;

  /// `sharedExecutor`: the singleton, created once on first use (lives for the process).
  static ZRLogSerialExecutor& sharedExecutor();

  // Class operations: each forwards to the singleton.

  /// `executeTaskAsync:` — runs the task later, in order.
  static void executeTaskAsync(platform::Task task);
  /// `executeTaskSync:` — runs the task in order and returns when it has run.
  static void executeTaskSync(platform::Task task);
  /// executeTaskAsync for the write path's appends: while such a task runs,
  /// isInAppendTask() holds, and the pass hook (setPassHook) waits until a
  /// task of another kind is about to run or the queued group ends. So the
  /// appends of one pass can go out together.
  static void executeAppendTaskAsync(platform::Task task);
  /// Whether the calling thread is running a task of executeAppendTaskAsync
  /// (and no task of another kind inline inside it).
  static bool isInAppendTask();
  /// The function run on the executor before every task that is not an
  /// append task and at the end of every queued group of tasks: the write
  /// path finishes the appends of the pass there. Set once, before the first
  /// append task; it must not throw.
  static void setPassHook(void (*hook)());
  /// `scheduleTask:withTimeInterval:delay:repeat:` — runs the task periodically
  /// on the worker. A missing task is reported ("schedule empty task!") and
  /// nothing is scheduled; a negative interval counts as 0.
  static void scheduleTask(ScheduledTask task, double interval, double delay, bool repeat);

  /// True when the calling thread is running an executor task (or a periodic
  /// task of the executor). The pipeline state is touched only where this holds.
  static bool isOnExecutor();

  /// Test only: for tests that drive executor-confined parts (the file store)
  /// directly from the test's thread. While one lives, a task of it holds the
  /// executor, so nothing else runs there, and the thread that made it counts
  /// as on the executor. Made and destroyed on the same thread, never on the
  /// executor itself.
  class HoldForTesting {
   public:
    HoldForTesting();
    ~HoldForTesting();
    HoldForTesting(const HoldForTesting&) = delete;
    HoldForTesting& operator=(const HoldForTesting&) = delete;

   private:
    struct State;
    std::shared_ptr<State> state_;
  };

  // Instance forms of the three class operations (C++ cannot overload a static
  // and a member function of one signature, so these carry other names).
  void enqueueAsync(platform::Task task, bool append = false);
  void enqueueSync(platform::Task task);
  void schedule(ScheduledTask task, double interval, double delay, bool repeat);

  /// `setupQueue`: on its first call turns single-thread mode on and sets didSetup.
  void setupQueue();
  /// `setSingleThreadEnable:` — writes the process-wide kSingleThreadEnable flag.
  void setSingleThreadEnable(bool enable);
  /// The process-wide kSingleThreadEnable flag (YES at load time).
  static bool singleThreadEnable();

  /// `timerFired:` — runs the task held in the timer's user information.
  void timerFired(platform::RunLoopTimer& timer);

  /// `writeQueue`: the private serial queue "com.orsalo.log", created on first
  /// read (used in queue mode only).
  std::shared_ptr<platform::DispatchQueue> writeQueue();
  void setWriteQueue(std::shared_ptr<platform::DispatchQueue> queue);

  bool didSetup() const;
  void setDidSetup(bool value);

  ZRLogSerialExecutor(const ZRLogSerialExecutor&) = delete;
  ZRLogSerialExecutor& operator=(const ZRLogSerialExecutor&) = delete;

 private:
  friend class platform::NoDestructor<ZRLogSerialExecutor>;
  ZRLogSerialExecutor();
  ~ZRLogSerialExecutor() = default;  // never called: the executor lives for the process

  struct Batch;
  /// Runs the tasks of a batch; from then on the batch takes no more tasks.
  void runBatch(const std::shared_ptr<Batch>& batch);
  /// Ends the open batch: what is submitted next goes behind it.
  void closeBatch();

  // Asynchronous tasks submitted back to back share one queued task (a batch)
  // until that task starts, the batch is full, or anything else is queued;
  // the queue sees one hand-over per burst instead of one per task, and tasks
  // still run in the order submitted. Every submission decides where its task
  // goes while holding submitMutex_.
  platform::Mutex submitMutex_;
  std::shared_ptr<Batch> openBatch_ GUARDED_BY(submitMutex_);

  mutable platform::Mutex mutex_;
  std::shared_ptr<platform::DispatchQueue> writeQueue_ GUARDED_BY(mutex_);
  bool didSetup_ GUARDED_BY(mutex_) = false;
  // Timer sources of queue mode: never cancelled, so they are kept here.
  std::vector<std::shared_ptr<platform::DispatchTimer>> timers_ GUARDED_BY(mutex_);
};

}  // namespace trelwick

namespace trelwick::internal {
/// Reports a fatal error unless ZRLogSerialExecutor::isOnExecutor().
void dcheckOnExecutor(const char* where);
}  // namespace trelwick::internal

/// Debug builds: fatal unless the caller runs on the log pipeline's executor.
#if defined(PLATFORM_DCHECK_IS_ON)
#define TRELWICK_DCHECK_ON_EXECUTOR() ::trelwick::internal::dcheckOnExecutor(__func__)
#else
#define TRELWICK_DCHECK_ON_EXECUTOR() ((void)0)
#endif
