#include "host/RunLoopSerialQueue.h"

#include <exception>
#include <string>
#include <utility>

#include "host/DiagnosticSink.h"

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

void RunLoopSerialQueue::enqueueTaskAsync(platform::Task task) { loop_->perform(guarded(std::move(task))); }

void RunLoopSerialQueue::enqueueTaskSync(platform::Task task) {
  // Inline on the worker itself; otherwise queued behind earlier tasks and waited for.
  loop_->performAndWait(guarded(std::move(task)));
}

bool RunLoopSerialQueue::isCurrent() const { return loop_->isCurrent(); }

}  // namespace host
