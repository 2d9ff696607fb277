/*
 * Exercises an operation queue from the outside: its concurrency limit, serial order,
 * cancellation, slot keeping and a throwing block. Blocks are parked on events so the queue can be
 * inspected at a known moment, then released and drained. The hand-written operation answers the
 * state queries from its own number and announces each change, while a run-loop thread finishes it
 * after a cancel. Blocks capture test locals by reference, so those tests wait for the work to end
 * before returning.
 */
#include "platform/Operation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Sync.h"

namespace platform {
namespace {

TEST(OperationQueueTest, NeverRunsMoreThanTheLimitAtOnce) {
  constexpr int kLimit = 10;
  auto queue = OperationQueue::create("test.limited");
  queue->setMaxConcurrentOperationCount(kLimit);

  std::mutex mutex;
  ConditionVariable changed;
  int running = 0;
  int peak = 0;
  Event release;
  for (int i = 0; i < 40; ++i) {
    queue->addOperationWithBlock([&] {
      {
        std::lock_guard lock(mutex);
        // Counts this block before taking the maximum, both under the mutex, so no overlap is
        // missed.
        peak = std::max(peak, ++running);
      }
      changed.notifyAll();
      // Waits without the mutex, otherwise the other blocks could not count themselves. One
      // signal() must free the ten waiters and the 30 blocks started later, so the event has to
      // stay set.
      release.wait();
      std::lock_guard lock(mutex);
      --running;
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running == kLimit; });
  }
  // No block can end before the release, so the count covers 10 running and 30 waiting.
  EXPECT_EQ(queue->operationCount(), 40u);
  release.signal();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(peak, kLimit);
  EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueueTest, OneAtATimeRunsInTheOrderAdded) {
  auto queue = OperationQueue::create("test.serial-ops");
  queue->setMaxConcurrentOperationCount(1);
  std::vector<int> order;  // only one operation runs at a time
  for (int i = 0; i < 20; ++i) queue->addOperationWithBlock([&order, i] { order.push_back(i); });
  queue->waitUntilAllOperationsAreFinished();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// An operation with its own state machine, as a request operation has:
// -1 paused, 1 ready, 2 executing, 3 finished. It finishes later from
// another thread, and the queue keeps its slot until then.
class RequestLikeOperation : public Operation {
 public:
  explicit RequestLikeOperation(std::shared_ptr<Thread> worker) : worker_(std::move(worker)) {}

  // start() returns while the state is still 2, so the end shows only in isFinished().
  bool isConcurrent() const override { return true; }
  bool isReady() const override { return state() == 1; }
  bool isExecuting() const override { return state() == 2; }
  bool isFinished() const override { return state() == 3; }

  void start() override {
    if (state() != 1) return;
    setState(2);
    // self keeps the operation alive until the block runs. A cancel that came before start() found
    // state 1 and finished nothing; this block finishes it.
    worker_->runLoop()->perform([this, self = shared_from_this()] {
      if (isCancelled()) setState(3);
    });
    started.signal();
  }
  // Cancelling finishes a started operation on its own thread.
  void cancel() override {
    Operation::cancel();
    worker_->runLoop()->perform([this, self = shared_from_this()] {
      // State 1 is left for start() to deal with, and state 3 must not be announced twice.
      if (state() == 2) setState(3);
    });
  }
  void pause() { setState(-1); }
  void resume() { setState(1); }
  void complete() { setState(3); }

  int state() const {
    std::lock_guard lock(lock_);
    return state_;
  }

  Event started;

 private:
  // The lock is released before the notification, so another thread reacting to it can read
  // state() at once.
  void setState(int next) {
    {
      std::lock_guard lock(lock_);
      state_ = next;
    }
    notifyStateChanged();
  }

  mutable std::recursive_mutex lock_;
  int state_ = 1;
  std::shared_ptr<Thread> worker_;
};

TEST(OperationQueueTest, ConcurrentOperationWithItsOwnStatesHoldsItsSlotUntilFinished) {
  auto worker = Thread::startRunLoopThread("test.request-thread");
  auto queue = OperationQueue::create("test.requests");
  queue->setMaxConcurrentOperationCount(1);

  auto first = std::make_shared<RequestLikeOperation>(worker);
  auto second = std::make_shared<RequestLikeOperation>(worker);
  std::atomic<int> completions{0};
  Event firstCompleted;
  first->setCompletionBlock([&] {
    completions.fetch_add(1);
    firstCompleted.signal();
  });
  second->pause();  // not ready: the queue must pass it by until it resumes
  queue->addOperation(first);
  queue->addOperation(second);

  first->started.wait();
  // Flushes the worker: start() posts its block before signalling, so that block is ahead of this
  // empty one.
  worker->runLoop()->performAndWait([] {});
  EXPECT_EQ(first->state(), 2);
  EXPECT_EQ(second->state(), -1);

  second->resume();  // ready now, but the only slot is taken
  worker->runLoop()->performAndWait([] {});
  EXPECT_EQ(second->state(), 1);

  std::thread([&] { first->complete(); }).join();  // finishes from another thread
  first->waitUntilFinished();
  // The completion block has its own event, so the count does not depend on when the block runs
  // relative to waitUntilFinished().
  firstCompleted.wait();
  EXPECT_EQ(completions.load(), 1);

  second->started.wait();
  second->cancel();  // the cancel finishes it on its thread
  second->waitUntilFinished();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueueTest, CancelAllSkipsTheWorkOfOperationsNotYetStarted) {
  auto queue = OperationQueue::create("test.cancel");
  queue->setMaxConcurrentOperationCount(1);
  queue->setSuspended(true);
  std::atomic<int> ran{0};
  std::vector<std::shared_ptr<BlockOperation>> ops;
  for (int i = 0; i < 5; ++i) ops.push_back(queue->addOperationWithBlock([&] { ran.fetch_add(1); }));
  EXPECT_EQ(queue->operations().size(), 5u);
  EXPECT_EQ(queue->operations().front(), ops.front());

  queue->cancelAllOperations();
  // Resumed only after the cancel; the other way round, a block could run and raise ran.
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), 0);
  for (auto& op : ops) {
    EXPECT_TRUE(op->isCancelled());
    EXPECT_TRUE(op->isFinished());
  }
}

TEST(OperationTest, ThrowingMainIsReportedAndStillFinishes) {
  auto queue = OperationQueue::create("test.throwing");
  auto op = queue->addOperationWithBlock([] { throw std::runtime_error("bad operation"); });
  op->waitUntilFinished();
  EXPECT_TRUE(op->isFinished());
  EXPECT_FALSE(op->isExecuting());
}

}  // namespace
}  // namespace platform
