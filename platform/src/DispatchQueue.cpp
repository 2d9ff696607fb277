#include "platform/DispatchQueue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/MainThread.h"
#include "platform/NoDestructor.h"
#include "platform/RunLoop.h"
#include "platform/Sync.h"
#include "platform/internal/Activity.h"
#include "platform/internal/Scheduler.h"
#include "platform/internal/ThreadInternal.h"

namespace platform {

namespace {

thread_local DispatchQueue* tlCurrentQueue = nullptr;

// Runs one task as `queue`'s: the current queue is set, a throw is caught and
// reported, and the activity count for the task is released.
void runQueueTask(DispatchQueue* queue, const std::string& label, Task& task) {
  DispatchQueue* previous = tlCurrentQueue;
  tlCurrentQueue = queue;
  // For crash reports: the label stays alive while the task runs (the
  // queue's implementation, which owns it, outlives its running tasks).
  const std::string* previousLabel = internal::exchangeRunningQueueLabel(&label);
  {
    internal::RunningTaskScope scope;
    try {
      task();
    } catch (...) {
      reportTaskException(label, std::current_exception());
    }
  }
  internal::exchangeRunningQueueLabel(previousLabel);
  tlCurrentQueue = previous;
  internal::activityDone();
}

}  // namespace

class DispatchQueue::Impl {
 public:
  virtual ~Impl() = default;
  virtual void post(Task task) = 0;
  virtual bool isCurrent(const DispatchQueue& queue) const { return tlCurrentQueue == &queue; }
};

namespace {

// A serial queue: one thread of its own, started with the first task. The
// worker takes everything queued at once and runs it in order, so posting
// threads rarely meet the worker on the lock.
//
// The state is shared by the queue and its worker: when the queue goes away
// from another thread it stops the worker and waits for it; when it goes away
// inside one of its own tasks the worker finishes what is queued on its own
// and the last of the two to let go frees the state.
class SerialState final : public std::enable_shared_from_this<SerialState> {
 public:
  SerialState(DispatchQueue* owner, std::string label) : owner_(owner), label_(std::move(label)) {}

  void post(Task task) {
    bool wake;
    {
      MutexLock lock(mutex_);
      internal::activityAdd();
      pending_.push_back(std::move(task));
      if (!started_) {
        started_ = true;
        worker_ = std::thread([state = shared_from_this()] { state->workerMain(); });
        // Queued after the queue let go (a timer firing as it went away): nobody
        // will wait for this worker, so it finishes what is queued on its own.
        if (stopping_) worker_.detach();
      }
      wake = sleeping_;
    }
    if (wake) wake_.notify_one();
  }

  // Stops the worker once everything queued has run, and waits for it unless
  // called on the worker itself (the queue released inside its own task).
  void shutdown() {
    MutexLock lock(mutex_);
    stopping_ = true;
    if (!started_ || !worker_.joinable()) return;
    if (worker_.get_id() == std::this_thread::get_id()) {
      orphaned_ = true;
      worker_.detach();  // the worker holds the state until it ends
      return;
    }
    lock.unlock();
    wake_.notify_one();
    worker_.join();
  }

 private:
  void workerMain() {
    internal::adoptCurrentThread(label_);
    std::deque<Task> batch;
    MutexLock lock(mutex_);
    for (;;) {
      while (pending_.empty() && !stopping_) {
        sleeping_ = true;
        wake_.wait(lock.native());
        sleeping_ = false;
      }
      if (pending_.empty()) return;  // stopping, and everything has run
      batch.swap(pending_);
      lock.unlock();
      // orphaned_ is set on this thread, inside a task, when the queue goes away under it.
      for (auto& task : batch) runQueueTask(orphaned_ ? nullptr : owner_, label_, task);
      batch.clear();
      lock.lock();
    }
  }

  DispatchQueue* const owner_;
  const std::string label_;
  Mutex mutex_;
  std::condition_variable wake_;  // only the idle worker waits here, outside any task
  std::deque<Task> pending_ GUARDED_BY(mutex_);
  std::thread worker_;
  bool started_ GUARDED_BY(mutex_) = false;
  bool sleeping_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool orphaned_ = false;  // read and written on the worker thread only
};

class SerialImpl final : public DispatchQueue::Impl {
 public:
  SerialImpl(DispatchQueue* owner, std::string label)
      : state_(std::make_shared<SerialState>(owner, std::move(label))) {}
  ~SerialImpl() override { state_->shutdown(); }
  void post(Task task) override { state_->post(std::move(task)); }

 private:
  std::shared_ptr<SerialState> state_;
};

// A concurrent queue: a fixed pool of workers sharing one list of tasks.
class ConcurrentImpl final : public DispatchQueue::Impl {
 public:
  ConcurrentImpl(DispatchQueue* owner, std::string label, int workers)
      : owner_(owner), label_(std::move(label)), workerCount_(workers) {}

  void post(Task task) override {
    {
      MutexLock lock(mutex_);
      internal::activityAdd();
      pending_.push_back(std::move(task));
      // Idle workers may not have woken for the tasks before this one yet: one
      // more starts while the tasks waiting outnumber the workers waiting.
      if (started_ < workerCount_ && static_cast<std::size_t>(idle_) < pending_.size()) {
        ++started_;
        std::thread([this, n = started_] { workerMain(n); }).detach();
      }
    }
    wake_.notify_one();
  }

  bool isCurrent(const DispatchQueue& queue) const override { return tlCurrentQueue == &queue; }

 private:
  [[noreturn]] void workerMain(int n) {
    internal::adoptCurrentThread(label_ + "." + std::to_string(n));
    MutexLock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock.native(), [&]() REQUIRES(mutex_) { return !pending_.empty(); });
      --idle_;
      Task task = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      runQueueTask(owner_, label_, task);
      lock.lock();
    }
  }

  DispatchQueue* owner_;
  const std::string label_;
  const int workerCount_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> pending_ GUARDED_BY(mutex_);
  int started_ GUARDED_BY(mutex_) = 0;
  int idle_ GUARDED_BY(mutex_) = 0;
};

// The main queue: tasks run on the main run loop.
class MainImpl final : public DispatchQueue::Impl {
 public:
  explicit MainImpl(DispatchQueue* owner) : owner_(owner) {}
  void post(Task task) override {
    RunLoop::main()->perform([owner = owner_, task = std::move(task)]() mutable {
      DispatchQueue* previous = tlCurrentQueue;
      tlCurrentQueue = owner;
      struct Restore {
        DispatchQueue* previous;
        const std::string* previousLabel;
        ~Restore() {
          tlCurrentQueue = previous;
          internal::exchangeRunningQueueLabel(previousLabel);
        }
      } restore{previous, internal::exchangeRunningQueueLabel(&owner->label())};
      task();  // the run loop catches and reports a throw
    });
  }
  bool isCurrent(const DispatchQueue&) const override { return isMainThread(); }

 private:
  DispatchQueue* owner_;
};

struct QueueMaker : DispatchQueue {
  QueueMaker(std::string label, Kind kind) : DispatchQueue(std::move(label), kind) {}
};

std::shared_ptr<DispatchQueue> makeQueue(std::string label, DispatchQueue::Kind kind) {
  return std::make_shared<QueueMaker>(std::move(label), kind);
}

int poolSize(QueuePriority priority) {
  int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  return priority == QueuePriority::Background ? 2 : std::min(cores, 4);
}

}  // namespace

DispatchQueue::DispatchQueue(std::string label, Kind kind) : label_(std::move(label)), kind_(kind) {
  switch (kind) {
    case Kind::Serial: impl_ = std::make_unique<SerialImpl>(this, label_); break;
    case Kind::Main: impl_ = std::make_unique<MainImpl>(this); break;
    case Kind::Concurrent: break;  // set by global()
  }
}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(std::string label) {
  return makeQueue(std::move(label), Kind::Serial);
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(QueuePriority priority) {
  // The global queues live for the process.
  const auto make = [](const char* label, QueuePriority pool) {
    auto queue = makeQueue(label, Kind::Concurrent);
    queue->impl_ = std::make_unique<ConcurrentImpl>(queue.get(), label, poolSize(pool));
    return queue;
  };
  static NoDestructor<std::shared_ptr<DispatchQueue>> defaultQueue(make("global.default", QueuePriority::Default));
  static NoDestructor<std::shared_ptr<DispatchQueue>> backgroundQueue(
      make("global.background", QueuePriority::Background));
  return priority == QueuePriority::Background ? *backgroundQueue : *defaultQueue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static NoDestructor<std::shared_ptr<DispatchQueue>> mainQueue(makeQueue("main", Kind::Main));
  return *mainQueue;
}

DispatchQueue* DispatchQueue::current() { return tlCurrentQueue; }

std::optional<std::string> DispatchQueue::labelOfQueueOnThread(ThreadPort port) {
  return internal::runningQueueLabelOfThread(port);
}

void DispatchQueue::post(Task task) { impl_->post(std::move(task)); }

bool DispatchQueue::isCurrent() const { return impl_->isCurrent(*this); }

void DispatchQueue::dcheckCurrent() const {
  if (!isCurrent()) {
    reportDiagnostic("platform", "queue confinement broken: expected to run on '" + label_ + "'");
    std::abort();
  }
}

void DispatchQueue::sync(Task task) {
  if (kind_ == Kind::Concurrent || isCurrent()) {
    // Inline: on a concurrent queue as on the platform, on our own queue instead of deadlocking.
    internal::activityAdd();
    runQueueTask(this, label_, task);
    return;
  }
  Mutex mutex;
  ConditionVariable done;
  bool finished = false;
  post([&] {
    struct Signal {
      Mutex& m;
      ConditionVariable& cv;
      bool& flag;
      ~Signal() {
        MutexLock lock(m);
        flag = true;
        cv.notifyAll();  // under the lock: the waiter's frame goes away once it sees the flag
      }
    } signal{mutex, done, finished};
    task();
  });
  MutexLock lock(mutex);
  done.wait(lock, [&] { return finished; });
}

void DispatchQueue::after(double delaySeconds, Task task) {
  if (delaySeconds <= 0) {
    post(std::move(task));
    return;
  }
  internal::Scheduler::instance().schedule(
      monotonicTime() + delaySeconds,
      [queue = shared_from_this(), task = std::move(task)](double) mutable -> std::optional<double> {
        queue->post(std::move(task));
        return std::nullopt;
      });
}

}  // namespace platform
