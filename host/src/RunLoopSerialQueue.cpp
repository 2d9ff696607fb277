#include "host/RunLoopSerialQueue.h"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "host/DiagnosticSink.h"
#include "platform/Sync.h"

namespace host {

// The tasks enqueued and not yet taken, and whether a drain pass is on the
// loop (queued or running). Invariant: while `pending` is not empty, a pass is
// on the loop, so the loop's activity count covers the queued tasks too.
struct RunLoopSerialQueue::State : std::enable_shared_from_this<State> {
  explicit State(std::shared_ptr<platform::RunLoop> runLoop) : loop(std::move(runLoop)) {}

  /// Queues `task` and answers its number in queue order.
  std::uint64_t post(platform::Task task) {
    bool schedule = false;
    std::uint64_t number = 0;
    {
      platform::MutexLock lock(mutex);
      pending.push_back(std::move(task));
      number = countSubmission();
      schedule = !passOnLoop;
      passOnLoop = true;
    }
    if (schedule) loop->perform([self = shared_from_this()] { self->drainPass(); });
    return number;
  }

  /// A submission that runs inline on the worker still takes a number.
  void countInline() {
    platform::MutexLock lock(mutex);
    countSubmission();
  }

  std::uint64_t countSubmission() REQUIRES(mutex) {
    const std::uint64_t number = submissions.load(std::memory_order_relaxed) + 1;
    submissions.store(number, std::memory_order_release);
    return number;
  }

  /// On the worker: runs everything queued so far, in order.
  void runTaken() {
    std::deque<platform::Task> batch;
    {
      platform::MutexLock lock(mutex);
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
      platform::MutexLock lock(mutex);
      if (pending.empty()) {
        passOnLoop = false;
        return;
      }
    }
    loop->perform([self = shared_from_this()] { self->drainPass(); });
  }

  const std::shared_ptr<platform::RunLoop> loop;
  platform::Mutex mutex;
  std::deque<platform::Task> pending GUARDED_BY(mutex);
  bool passOnLoop GUARDED_BY(mutex) = false;
  // Written under `mutex`, so numbers follow queue order; read without it.
  std::atomic<std::uint64_t> submissions{0};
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

void RunLoopSerialQueue::enqueueTaskAsync(platform::Task task) { enqueueTaskAsyncNumbered(std::move(task)); }

std::optional<std::uint64_t> RunLoopSerialQueue::enqueueTaskAsyncNumbered(platform::Task task) {
  return state_->post(guarded(std::move(task)));
}

std::optional<std::uint64_t> RunLoopSerialQueue::latestSubmission() const {
  return state_->submissions.load(std::memory_order_acquire);
}

void RunLoopSerialQueue::enqueueTaskSync(platform::Task task) {
  // Inline on the worker itself, as a nested call; it still counts as a submission.
  if (loop_->isCurrent()) {
    state_->countInline();
    guarded(std::move(task))();
    return;
  }
  // Otherwise numbered and queued behind every task enqueued before it, like
  // an asynchronous task, and waited for.
  auto done = std::make_shared<platform::Event>();
  state_->post([task = guarded(std::move(task)), done]() mutable {
    struct Signal {
      platform::Event& event;
      ~Signal() { event.signal(); }
    } signal{*done};
    task();
  });
  done->wait();
}

bool RunLoopSerialQueue::isCurrent() const { return loop_->isCurrent(); }

}  // namespace host
