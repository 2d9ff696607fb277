/*
 * Runs units of work on worker threads, with a limit on how many are started at once. State
 * changes and cancels of an Operation go through notifyStateChanged, which tells its queue;
 * operationChanged then drops a finished operation and pump hands over the next ones. A worker
 * takes them from toStart and calls start, whose state changes feed back into the same path.
 * Operations and queues have separate mutexes, and neither is held while calling into the other
 * side.
 */
#include "platform/Operation.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/Diagnostics.h"
#include "platform/DispatchQueue.h"
#include "platform/internal/Activity.h"
#include "platform/internal/ThreadInternal.h"

namespace platform {

// --- Operation ------------------------------------------------------------

Operation::Operation() = default;
Operation::~Operation() = default;

// A cancelled operation skips main but still finishes, so waiters wake and its queue slot is
// freed. An exception from main is reported and also ends in finished.
void Operation::start() {
  if (isCancelled()) {
    setFinished();
    return;
  }
  setExecuting();
  try {
    main();
  } catch (...) {
    reportTaskException(name().empty() ? "operation" : name(), std::current_exception());
  }
  setFinished();
}

bool Operation::isReady() const {
  MutexLock lock(mutex_);
  return state_ == State::Ready;
}

bool Operation::isExecuting() const {
  MutexLock lock(mutex_);
  return state_ == State::Executing;
}

bool Operation::isFinished() const {
  MutexLock lock(mutex_);
  return state_ == State::Finished;
}

bool Operation::isCancelled() const {
  MutexLock lock(mutex_);
  return cancelled_;
}

void Operation::cancel() {
  {
    MutexLock lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  notifyStateChanged();
}

void Operation::setCompletionBlock(std::function<void()> block) {
  MutexLock lock(mutex_);
  completion_ = std::move(block);
}

void Operation::waitUntilFinished() {
  MutexLock lock(mutex_);
  // Waits on finishSeen_ rather than state_, since a subclass may keep its own finished state;
  // notifyStateChanged must run for the wait to end. It can return shortly before the queue drops
  // the operation.
  finishedCv_.wait(lock, [&]() REQUIRES(mutex_) { return finishSeen_; });
}

void Operation::setName(std::string name) {
  MutexLock lock(mutex_);
  name_ = std::move(name);
}

std::string Operation::name() const {
  MutexLock lock(mutex_);
  return name_;
}

void Operation::setExecuting() {
  {
    MutexLock lock(mutex_);
    if (state_ != State::Ready) return;
    state_ = State::Executing;
  }
  notifyStateChanged();
}

void Operation::setFinished() {
  {
    MutexLock lock(mutex_);
    if (state_ == State::Finished) return;
    state_ = State::Finished;
  }
  notifyStateChanged();
}

void Operation::notifyStateChanged() {
  // The getters may be a subclass's own; they are read without our lock held.
  const bool finished = isFinished();
  std::function<void()> completion;
  std::shared_ptr<OperationQueue> queue;
  {
    MutexLock lock(mutex_);
    queue = queue_.lock();
    // First sight of the finish: the block is moved out so that it is queued once, and outside the
    // lock. Later notifications of a finished operation take the other branch.
    if (finished && !finishSeen_) {
      finishSeen_ = true;
      completion = std::move(completion_);
      completion_ = nullptr;
    } else if (finished) {
      queue.reset();  // the queue has been told already
    }
    if (finished) finishedCv_.notifyAll();
  }
  if (completion) DispatchQueue::global()->async(std::move(completion));
  if (queue) queue->operationChanged(shared_from_this());
}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block) {
  return std::make_shared<BlockOperation>(std::move(block));
}

// --- OperationQueue -------------------------------------------------------

struct OperationQueue::Impl {
  std::mutex mutex;
  ConditionVariable allFinished;
  std::vector<std::shared_ptr<Operation>> operations;  // added and not finished, in order
  // Raw pointers stay valid because operations still holds the owner; operationChanged erases from
  // both under one lock.
  std::vector<Operation*> started;                     // of those, the ones handed to start()
  int maxConcurrent = kDefaultMaxConcurrentOperationCount;
  bool suspended = false;

  // Worker threads: idle ones wait here for operations to start.
  std::condition_variable workAvailable;
  std::deque<std::shared_ptr<Operation>> toStart;
  int threads = 0;
  int idleThreads = 0;
  bool stopping = false;
  std::string name;

  // Counts below 1 fall back to kDefaultLimit, so 0 does not pause the queue; setSuspended does
  // that.
  int limit() const { return maxConcurrent < 1 ? kDefaultLimit : maxConcurrent; }
  bool isStarted(const Operation* op) const { return std::find(started.begin(), started.end(), op) != started.end(); }

  // The self pointer keeps Impl alive for the detached thread after the queue is gone, while the
  // weak owner lets the queue be destroyed with workers still running.
  void workerMain(int n, std::shared_ptr<Impl> self, std::weak_ptr<OperationQueue> owner) {
    internal::adoptCurrentThread((name.empty() ? std::string("operation-queue") : name) + "." + std::to_string(n));
    std::unique_lock lock(mutex);
    for (;;) {
      ++idleThreads;
      workAvailable.wait(lock, [&] { return stopping || !toStart.empty(); });
      --idleThreads;
      // Entries left in toStart are drained before a worker returns.
      if (toStart.empty()) return;  // stopping
      auto operation = std::move(toStart.front());
      toStart.pop_front();
      lock.unlock();
      {
        internal::RunningTaskScope scope;
        try {
          operation->start();
        } catch (...) {
          reportTaskException(name.empty() ? "operation queue" : name, std::current_exception());
        }
      }
      // A start() that throws or returns unfinished without being concurrent leaves its slot
      // until it finishes; either way the queue re-reads its state now.
      if (auto queue = owner.lock()) queue->operationChanged(operation);
      // Released before activityDone and without the lock, so if this is the last reference, the
      // operation's destructor still counts as activity.
      operation.reset();
      internal::activityDone();
      lock.lock();
    }
  }
};

OperationQueue::OperationQueue(std::string name) : name_(std::move(name)), impl_(std::make_shared<Impl>()) {
  impl_->name = name_;
}

// Workers are not joined; they exit once toStart is empty. Operations not yet handed over are
// never started by this queue.
OperationQueue::~OperationQueue() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->workAvailable.notify_all();
}

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name) {
  return std::make_shared<OperationQueue>(std::move(name));
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
  if (!operation) return;
  {
    MutexLock opLock(operation->mutex_);
    if (!operation->queue_.expired() || operation->finishSeen_) {
      reportDiagnostic("platform", "operation added to a queue twice, or after it finished; ignored");
      return;
    }
    // Needs the queue to be owned by a shared_ptr, as create makes it; otherwise state changes
    // would not reach it.
    operation->queue_ = weak_from_this();
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->operations.push_back(std::move(operation));
  }
  pump();
}

std::shared_ptr<BlockOperation> OperationQueue::addOperationWithBlock(std::function<void()> block) {
  auto operation = BlockOperation::create(std::move(block));
  addOperation(operation);
  return operation;
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->operations;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->operations.size();
}

void OperationQueue::cancelAllOperations() {
  // Iterates over a copy, since cancel leads back to pump, which takes the queue's lock and may
  // start operations.
  for (auto& operation : operations()) operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock lock(impl_->mutex);
  impl_->allFinished.wait(lock, [&] { return impl_->operations.empty(); });
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  {
    std::lock_guard lock(impl_->mutex);
    // Lowering the count stops nothing already started: going from 4 to 2 with 4 started, the next
    // one starts after three have finished.
    impl_->maxConcurrent = count;
  }
  pump();
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->maxConcurrent;
}

void OperationQueue::setSuspended(bool suspended) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->suspended = suspended;
  }
  if (!suspended) pump();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->suspended;
}

void OperationQueue::operationChanged(const std::shared_ptr<Operation>& operation) {
  if (operation->isFinished()) {
    {
      std::lock_guard lock(impl_->mutex);
      auto& ops = impl_->operations;
      auto it = std::find(ops.begin(), ops.end(), operation);
      // A finish can arrive twice, from notifyStateChanged and again from the worker after start;
      // the second finds nothing and needs no pump.
      if (it == ops.end()) return;
      ops.erase(it);
      auto& started = impl_->started;
      started.erase(std::remove(started.begin(), started.end(), operation.get()), started.end());
      if (ops.empty()) impl_->allFinished.notifyAll();
    }
  }
  pump();
}

void OperationQueue::pump() {
  for (;;) {
    std::vector<std::shared_ptr<Operation>> candidates;
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->suspended || static_cast<int>(impl_->started.size()) >= impl_->limit()) return;
      for (auto& op : impl_->operations) {
        if (!impl_->isStarted(op.get())) candidates.push_back(op);
      }
    }
    // Readiness is read without the queue's lock: operations may answer under locks of their own.
    std::shared_ptr<Operation> chosen;
    for (auto& op : candidates) {
      // A cancelled operation is taken even when not ready, so that start can finish it and free
      // its place in the queue.
      if (op->isReady() || op->isCancelled()) {
        chosen = op;
        break;
      }
    }
    if (!chosen) return;
    {
      std::lock_guard lock(impl_->mutex);
      // Checked again because the queue was unlocked meanwhile. With a limit of 2 and one started,
      // two concurrent pumps may both get this far; once the first has added its choice, the
      // second sees 2 and returns.
      if (impl_->suspended || static_cast<int>(impl_->started.size()) >= impl_->limit()) return;
      auto& ops = impl_->operations;
      if (std::find(ops.begin(), ops.end(), chosen) == ops.end() || impl_->isStarted(chosen.get())) continue;
      impl_->started.push_back(chosen.get());
      // Counted under the lock before a worker can take the operation, so activityDone cannot come
      // first.
      internal::activityAdd();
      impl_->toStart.push_back(std::move(chosen));
      if (impl_->idleThreads == 0 && impl_->threads < impl_->limit()) {
        int n = ++impl_->threads;
        std::thread([impl = impl_, n, owner = weak_from_this()] { impl->workerMain(n, impl, owner); }).detach();
      }
    }
    impl_->workAvailable.notify_one();
  }
}

}  // namespace platform
