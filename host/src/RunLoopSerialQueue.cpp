#include "host/RunLoopSerialQueue.h"

#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "host/DiagnosticSink.h"

namespace host {

// The tasks enqueued and not yet taken, and whether a drain pass is on the
// loop (queued or running). Invariant: while `pending` is not empty, a pass is
// on the loop, so the loop's activity count covers the queued tasks too.
struct RunLoopSerialQueue::State : std::enable_shared_from_this<State> {
  explicit State(std::shared_ptr<platform::RunLoop> runLoop) : loop(std::move(runLoop)) {}

  void post(platform::Task task) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(task));
      schedule = !passOnLoop;
      passOnLoop = true;
    }
    if (schedule) loop->perform([self = shared_from_this()] { self->drainPass(); });
  }

  /// On the worker: runs everything queued so far, in order.
  void runTaken() {
    std::deque<platform::Task> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(pending);
    }
    for (auto& task : batch) task();  // each task is guarded: none throws
  }

  /// One pass of the loop: the tasks queued when it starts, then, when more
  /// came meanwhile, another pass behind whatever the loop has queued since
  /// (timer fires), so timers keep firing between batches.
  void drainPass() {
    runTaken();
    {
      std::lock_guard lock(mutex);
      if (pending.empty()) {
        passOnLoop = false;
        return;
      }
    }
    loop->perform([self = shared_from_this()] { self->drainPass(); });
  }

  const std::shared_ptr<platform::RunLoop> loop;
  std::mutex mutex;
  std::deque<platform::Task> pending;
  bool passOnLoop = false;
};

RunLoopSerialQueue::RunLoopSerialQueue(std::string threadName)
    : thread_(platform::Thread::startRunLoopThread(std::move(threadName))),
      loop_(thread_->runLoop()),
      state_(std::make_shared<State>(loop_)) {}

RunLoopSerialQueue::~RunLoopSerialQueue() {
  // Queued behind everything enqueued so far: those tasks run, then the worker ends.
  state_->post([] { platform::RunLoop::current()->stop(); });
}

platform::Task RunLoopSerialQueue::guarded(platform::Task task) const {
  return [task = std::move(task)]() mutable {
    if (!task) return;
    try {
      task();
    } catch (...) {
      std::string text = "task threw: ";
      try {
        std::rethrow_exception(std::current_exception());
      } catch (const std::exception& e) {
        text += e.what();
      } catch (...) {
        text += "an exception not derived from std::exception";
      }
      writeDiagnosticLine("VeskLogSerialQueue", kDiagnosticLevelWarning, text);
    }
  };
}

void RunLoopSerialQueue::enqueueTaskAsync(platform::Task task) { state_->post(guarded(std::move(task))); }

void RunLoopSerialQueue::enqueueTaskSync(platform::Task task) {
  // Inline on the worker itself, as a nested call.
  if (loop_->isCurrent()) {
    guarded(std::move(task))();
    return;
  }
  // Otherwise after every task enqueued before it: those still queued run
  // first, in the same loop task, and the caller waits for the end.
  loop_->performAndWait([state = state_, task = guarded(std::move(task))]() mutable {
    state->runTaken();
    task();
  });
}

bool RunLoopSerialQueue::isCurrent() const { return loop_->isCurrent(); }

}  // namespace host
