#include "host/RunLoopSerialQueue.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "host/DiagnosticSink.h"
#include "platform/Sync.h"

namespace host {

RunLoopSerialQueue::RunLoopSerialQueue(std::string threadName)
    : thread_(platform::Thread::startRunLoopThread(std::move(threadName))), loop_(thread_->runLoop()) {}

RunLoopSerialQueue::~RunLoopSerialQueue() {
  // Queued behind everything enqueued so far: those tasks run, then the worker ends.
  loop_->perform([] { platform::RunLoop::current()->stop(); });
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
  platform::Task queued = guarded(std::move(task));
  std::lock_guard lock(submitMutex_);
  loop_->perform(std::move(queued));
  const std::uint64_t number = submissions_.load(std::memory_order_relaxed) + 1;
  submissions_.store(number, std::memory_order_release);
  return number;
}

std::optional<std::uint64_t> RunLoopSerialQueue::latestSubmission() const {
  return submissions_.load(std::memory_order_acquire);
}

void RunLoopSerialQueue::enqueueTaskSync(platform::Task task) {
  if (loop_->isCurrent()) {
    // Inline on the worker itself: it still counts as a submission.
    {
      std::lock_guard lock(submitMutex_);
      submissions_.store(submissions_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    loop_->performAndWait(guarded(std::move(task)));
    return;
  }
  // Numbered and queued like an asynchronous task, then waited for.
  auto done = std::make_shared<platform::Event>();
  enqueueTaskAsyncNumbered([task = std::move(task), done]() mutable {
    struct Signal {
      platform::Event& event;
      ~Signal() { event.signal(); }
    } signal{*done};
    if (task) task();
  });
  done->wait();
}

bool RunLoopSerialQueue::isCurrent() const { return loop_->isCurrent(); }

}  // namespace host
