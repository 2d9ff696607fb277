#include "trelwick/ZRLog/ZRLogSerialExecutor.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/VeskLogSerialQueue.h"
#include "host/ZRLogToFile.h"
#include "platform/Diagnostics.h"
#include "platform/NoDestructor.h"
#include "platform/Object.h"
#include "platform/Sync.h"
#include "platform/Value.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"

namespace trelwick {
namespace {

constexpr int kLevel = internal::kZRLogDiagnosticLevel;

// A batch runs at most this many tasks, so run-loop timers on the worker and
// the host's other tasks wait for no more than that.
constexpr std::size_t kMaxBatchTasks = 128;

// kSingleThreadEnable: YES at load time.
std::atomic<bool> gSingleThreadEnable{true};

// How many executor tasks the calling thread is running (more than one when a
// synchronous task runs inline inside another).
thread_local int tExecutorDepth = 0;
// Whether the innermost executor task of this thread is an append task.
thread_local bool tInAppendTask = false;

std::atomic<void (*)()> gPassHook{nullptr};

void runPassHook() noexcept {
  if (void (*hook)() = gPassHook.load(std::memory_order_acquire)) hook();
}

void reportTaskException(std::exception_ptr error) noexcept {
  std::string what = "an exception not derived from std::exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  host::ZRLogToFile("ZRLogSerialExecutor", kLevel, "task threw an exception: %@", what);
}

// Runs one task as an executor task: the thread counts as on the executor
// meanwhile, and no exception reaches the queue.
template <class F>
void runAsExecutorTask(F& task, bool append = false) noexcept {
  ++tExecutorDepth;
  // Whatever else runs sees the appends before it in their files.
  if (!append) runPassHook();
  const bool outerAppend = tInAppendTask;
  tInAppendTask = append;
  try {
    task();
  } catch (...) {
    reportTaskException(std::current_exception());
  }
  tInAppendTask = outerAppend;
  --tExecutorDepth;
}

platform::Task guarded(platform::Task task) {
  return [task = std::move(task)]() mutable { runAsExecutorTask(task); };
}

// A periodic task, carried as the user information of its run-loop timer.
class ScheduledTaskBox final : public platform::Object {
 public:
  explicit ScheduledTaskBox(ZRLogSerialExecutor::ScheduledTask task) : task_(std::move(task)) {}
  std::string className() const override { return "ZRLogScheduledTask"; }
  void run() { runAsExecutorTask(task_); }

 private:
  ZRLogSerialExecutor::ScheduledTask task_;
};

}  // namespace

struct ZRLogSerialExecutor::Batch {
  std::vector<platform::Task> tasks;
  // Which of the tasks are append tasks.
  std::vector<bool> appends;
  // The shared queue it went to, with the number that queue gave it (when it
  // numbers its tasks); no queue: the private one.
  std::shared_ptr<host::SerialTaskQueue> hostQueue;
  std::optional<std::uint64_t> submission;
};

namespace internal {

void dcheckOnExecutor(const char* where) {
  if (ZRLogSerialExecutor::isOnExecutor()) return;
  platform::reportDiagnostic(
      "trelwick", std::string("executor confinement broken: ") + where + " must run on the log pipeline's executor");
  std::abort();
}

}  // namespace internal

ZRLogSerialExecutor& ZRLogSerialExecutor::sharedExecutor() {
  static platform::NoDestructor<ZRLogSerialExecutor> executor;
  return *executor;
}

ZRLogSerialExecutor::ZRLogSerialExecutor() {
  setupQueue();
  host::ZRLogToFile("ZRLogSerialExecutor", kLevel, "ZRLogSerialExecutor setup, singleThreadEnable=%@",
                    singleThreadEnable() ? "YES" : "NO");
}

void ZRLogSerialExecutor::executeTaskAsync(platform::Task task) { sharedExecutor().enqueueAsync(std::move(task)); }

void ZRLogSerialExecutor::executeTaskSync(platform::Task task) { sharedExecutor().enqueueSync(std::move(task)); }

void ZRLogSerialExecutor::executeAppendTaskAsync(platform::Task task) {
  sharedExecutor().enqueueAsync(std::move(task), true);
}

bool ZRLogSerialExecutor::isInAppendTask() { return tExecutorDepth > 0 && tInAppendTask; }

void ZRLogSerialExecutor::setPassHook(void (*hook)()) { gPassHook.store(hook, std::memory_order_release); }

void ZRLogSerialExecutor::scheduleTask(ScheduledTask task, double interval, double delay, bool repeat) {
  sharedExecutor().schedule(std::move(task), interval, delay, repeat);
}

bool ZRLogSerialExecutor::isOnExecutor() { return tExecutorDepth > 0; }

struct ZRLogSerialExecutor::HoldForTesting::State {
  std::mutex mutex;
  platform::ConditionVariable changed;
  bool holding = false;
  bool released = false;
};

ZRLogSerialExecutor::HoldForTesting::HoldForTesting() : state_(std::make_shared<State>()) {
  executeTaskAsync([state = state_] {
    std::unique_lock lock(state->mutex);
    state->holding = true;
    state->changed.notifyAll();
    state->changed.wait(lock, [&] { return state->released; });
  });
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->holding; });
  ++tExecutorDepth;
}

ZRLogSerialExecutor::HoldForTesting::~HoldForTesting() {
  --tExecutorDepth;
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notifyAll();
}

void ZRLogSerialExecutor::enqueueAsync(platform::Task task, bool append) {
  if (!task) return;
  platform::MutexLock lock(submitMutex_);
  const bool singleThread = singleThreadEnable();
  if (openBatch_ && openBatch_->tasks.size() < kMaxBatchTasks) {
    // The open batch takes the task only when nothing has been queued behind
    // it: the private queue is ours alone, and on a shared queue its latest
    // submission must still be the batch.
    const Batch& open = *openBatch_;
    const bool joins = singleThread
                           ? open.hostQueue && open.submission && open.hostQueue->latestSubmission() == open.submission
                           : !open.hostQueue;
    if (joins) {
      openBatch_->tasks.push_back(std::move(task));
      openBatch_->appends.push_back(append);
      return;
    }
  }
  auto batch = std::make_shared<Batch>();
  batch->tasks.reserve(16);
  batch->tasks.push_back(std::move(task));
  batch->appends.push_back(append);
  // Queued under the lock: a task submitted after this one is queued after it,
  // and the batch cannot start before it is open. A batch whose queueing threw
  // never becomes the open one.
  platform::Task run = [this, batch] { runBatch(batch); };
  if (singleThread) {
    batch->hostQueue = host::VeskLogSerialQueue::current();
    batch->submission = batch->hostQueue->enqueueTaskAsyncNumbered(std::move(run));
  } else {
    writeQueue()->async(std::move(run));
  }
  openBatch_ = std::move(batch);
}

void ZRLogSerialExecutor::runBatch(const std::shared_ptr<Batch>& batch) {
  std::vector<platform::Task> tasks;
  std::vector<bool> appends;
  {
    platform::MutexLock lock(submitMutex_);
    if (openBatch_ == batch) openBatch_.reset();
    tasks.swap(batch->tasks);
    appends.swap(batch->appends);
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) runAsExecutorTask(tasks[i], appends[i]);
  // The group ends: its appends go out before the queue runs anything else.
  ++tExecutorDepth;
  runPassHook();
  --tExecutorDepth;
}

void ZRLogSerialExecutor::closeBatch() {
  platform::MutexLock lock(submitMutex_);
  openBatch_.reset();
}

void ZRLogSerialExecutor::enqueueSync(platform::Task task) {
  if (!task) return;
  if (isOnExecutor()) {
    // Submitted from the worker itself: waiting for the queue would wait for ourselves.
    runAsExecutorTask(task);
    return;
  }
  // Asynchronous tasks submitted before this one are in batches queued already;
  // the ones submitted from now on go behind it.
  closeBatch();
  if (singleThreadEnable()) {
    host::VeskLogSerialQueue::enqueueTaskSync(guarded(std::move(task)));
  } else {
    writeQueue()->sync(guarded(std::move(task)));
  }
}

void ZRLogSerialExecutor::schedule(ScheduledTask task, double interval, double delay, bool repeat) {
  if (!task) {
    host::ZRLogToFile("ZRLogSerialExexutor", kLevel, "schedule empty task!");
    return;
  }
  const double period = interval < 0 ? 0 : interval;
  auto box = std::make_shared<ScheduledTaskBox>(std::move(task));

  if (singleThreadEnable()) {
    // The timer is created on the worker, so it lives on the worker's run loop
    // and first fires one interval after it was created.
    auto starter = [this, box, period, repeat] {
      platform::RunLoopTimer::scheduled(
          period, repeat, [this](platform::RunLoopTimer& timer) { timerFired(timer); }, platform::Value(box));
    };
    if (delay > 0) {
      platform::DispatchQueue::main()->after(delay, [this, starter] {
        closeBatch();
        host::VeskLogSerialQueue::enqueueTaskAsync(guarded(platform::Task(starter)));
      });
    } else {
      closeBatch();
      host::VeskLogSerialQueue::enqueueTaskAsync(guarded(platform::Task(starter)));
    }
    return;
  }

  // Queue mode: a timer source on the private queue; it always repeats and is never cancelled.
  auto timer = platform::DispatchTimer::create(writeQueue(), [box] { box->run(); });
  timer->start(delay < 0 ? 0 : delay, period, 2);
  platform::MutexLock lock(mutex_);
  timers_.push_back(std::move(timer));
}

void ZRLogSerialExecutor::setupQueue() {
  platform::MutexLock lock(mutex_);
  if (didSetup_) return;
  didSetup_ = true;
  lock.unlock();
  setSingleThreadEnable(true);
}

void ZRLogSerialExecutor::setSingleThreadEnable(bool enable) { gSingleThreadEnable.store(enable); }

bool ZRLogSerialExecutor::singleThreadEnable() { return gSingleThreadEnable.load(); }

void ZRLogSerialExecutor::timerFired(platform::RunLoopTimer& timer) {
  if (auto box = timer.userInfo().asObjectOf<ScheduledTaskBox>()) box->run();
}

std::shared_ptr<platform::DispatchQueue> ZRLogSerialExecutor::writeQueue() {
  platform::MutexLock lock(mutex_);
  if (!writeQueue_) writeQueue_ = platform::DispatchQueue::createSerial("com.orsalo.log");
  return writeQueue_;
}

void ZRLogSerialExecutor::setWriteQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  platform::MutexLock lock(mutex_);
  writeQueue_ = std::move(queue);
}

bool ZRLogSerialExecutor::didSetup() const {
  platform::MutexLock lock(mutex_);
  return didSetup_;
}

void ZRLogSerialExecutor::setDidSetup(bool value) {
  platform::MutexLock lock(mutex_);
  didSetup_ = value;
}

}  // namespace trelwick
