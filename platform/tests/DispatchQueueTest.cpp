/*
 * Posts small tasks to serial, global and main queues and checks their order, lifetime and error
 * handling. The tasks write into captured locals, often plain ones, so a test reads them after a
 * wait: an empty sync that runs behind earlier tasks, an Event, or the release of the queue. The
 * exception test waits on the main queue from the test thread, so another thread has to be the
 * main one then. The adoption test makes the test thread the main thread and nothing here undoes
 * that, so it belongs after such tests.
 */
#include "platform/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/MainThread.h"
#include "platform/RunLoop.h"
#include "platform/Sync.h"

namespace platform {
namespace {

// Collects diagnostic lines for the test's lifetime.
class DiagnosticCapture {
 public:
  // The hook captures this, so the object must stay at one address, and the destructor must take
  // the hook away before the members go.
  DiagnosticCapture() {
    setDiagnosticHook([this](std::string_view, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
  }
  ~DiagnosticCapture() { setDiagnosticHook(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(SerialQueueTest, KeepsEachPostersOrderAndRunsOneTaskAtATime) {
  constexpr int kPosters = 16;
  constexpr int kTasksEach = 2000;
  auto queue = DispatchQueue::createSerial("test.serial");
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // Starts at -1 so that each poster's task 0 passes the check against i - 1.
  std::vector<int> lastSeen(kPosters, -1);  // touched only on the queue
  bool outOfOrder = false;

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasksEach; ++i) {
        queue->async([&, p, i] {
          // fetch_add returns the count before the add, so anything but 0 means another task is
          // between its add and its sub.
          if (running.fetch_add(1) != 0) overlapped = true;
          if (lastSeen[p] != i - 1) outOfOrder = true;
          lastSeen[p] = i;
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  // After the joins the 32000 tasks are already queued, so this empty task runs behind them, and
  // its return makes lastSeen and outOfOrder readable without a lock.
  queue->sync([] {});

  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(outOfOrder);
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(lastSeen[p], kTasksEach - 1);
}

TEST(SerialQueueTest, SyncFromInsideTheQueueRunsInline) {
  auto queue = DispatchQueue::createSerial("test.inline");
  std::vector<std::string> steps;
  queue->sync([&] {
    steps.push_back("outer");
    EXPECT_TRUE(queue->isCurrent());
    // Queueing this task and waiting for it would deadlock, because the outer task still occupies
    // the queue.
    queue->sync([&] {
      steps.push_back("inner");
      EXPECT_TRUE(queue->isCurrent());
      EXPECT_EQ(DispatchQueue::current(), queue.get());
    });
    steps.push_back("after inner");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after inner"}));
  EXPECT_FALSE(queue->isCurrent());
  EXPECT_EQ(DispatchQueue::current(), nullptr);
}

TEST(SerialQueueTest, SyncFromAnotherQueueWaitsForEarlierTasks) {
  auto first = DispatchQueue::createSerial("test.first");
  auto second = DispatchQueue::createSerial("test.second");
  std::vector<int> order;  // touched only on `first`
  first->async([&] { order.push_back(1); });
  second->sync([&] {
    EXPECT_FALSE(first->isCurrent());
    // The caller is on second here, so this has to queue behind the 1 on first and block until
    // both have run.
    first->sync([&] { order.push_back(2); });
  });
  first->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SerialQueueTest, TasksQueuedWhenTheLastReferenceGoesStillRun) {
  std::atomic<int> ran{0};
  {
    auto queue = DispatchQueue::createSerial("test.drain");
    for (int i = 0; i < 100; ++i) queue->async([&] { ran.fetch_add(1); });
  }
  // No other wait comes before this read, so 100 requires that dropping the last reference blocks
  // until the queue has drained.
  EXPECT_EQ(ran.load(), 100);
}

TEST(SerialQueueTest, QueueReleasedInsideItsOwnTaskFinishesCleanly) {
  Event done;
  auto queue = DispatchQueue::createSerial("test.self-release");
  // The call below moves queue into its own closure, so it is made through a plain pointer.
  auto* raw = queue.get();
  raw->async([&, q = std::move(queue)]() mutable {
    q.reset();  // the last reference goes away on the queue's own thread
  });
  raw = nullptr;
  DispatchQueue::global()->async([&] { done.signal(); });
  done.wait();
}

// A task that throws is reported and the queue goes on, whatever the queue.
TEST(QueueExceptionTest, ThrowingTaskIsReportedAndLaterTasksRun) {
  DiagnosticCapture capture;
  struct Case {
    std::string name;
    std::shared_ptr<TaskTarget> target;
  };
  std::vector<Case> cases = {
      {"serial", DispatchQueue::createSerial("test.throws")},
      {"global", DispatchQueue::global()},
      {"main", DispatchQueue::main()},
      {"run loop", Thread::startRunLoopThread("test.loop")->runLoop()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each target is waited for before the next one starts, so the first captured line belongs to
    // the serial queue.
    Event later;
    c.target->post([] {
      throw std::runtime_error(
          "boom in "
          "task");
    });
    c.target->post([&] { later.signal(); });
    later.wait();
  }
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (const auto& line : lines) EXPECT_NE(line.find("boom in task"), std::string::npos) << line;
  EXPECT_NE(lines[0].find("test.throws"), std::string::npos);
}

TEST(GlobalQueueTest, RunsTasksConcurrentlyAndSyncRunsOnTheCaller) {
  auto queue = DispatchQueue::global();
  // Two tasks that each wait for the other can only finish when both run at once.
  Event a;
  Event b;
  Event done;
  std::atomic<int> finished{0};
  queue->async([&] {
    a.signal();
    b.wait();
    // The previous count is 1 just for the second task to finish, so done is signalled once, after
    // both.
    if (finished.fetch_add(1) == 1) done.signal();
  });
  queue->async([&] {
    b.signal();
    a.wait();
    if (finished.fetch_add(1) == 1) done.signal();
  });
  done.wait();

  auto caller = std::this_thread::get_id();
  queue->sync([&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(queue->isCurrent());
  });
  EXPECT_NE(DispatchQueue::global(QueuePriority::Background).get(), queue.get());
}

TEST(MainQueueTest, RunsOnThePlatformsMainThread) {
  EXPECT_FALSE(isMainThread());
  bool onMain = false;
  bool current = false;
  DispatchQueue::main()->sync([&] {
    onMain = isMainThread();
    current = DispatchQueue::main()->isCurrent();
    // From the main thread, sync on the main queue runs inline.
    DispatchQueue::main()->sync([&] { current = current && isMainThread(); });
  });
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(current);
}

TEST(MainQueueTest, HostCanAdoptItsOwnThreadAsMainThread) {
  ASSERT_TRUE(adoptCurrentThreadAsMainThread());
  EXPECT_TRUE(isMainThread());
  EXPECT_FALSE(adoptCurrentThreadAsMainThread());

  std::vector<std::string> order;
  DispatchQueue::global()->async([&] {
    DispatchQueue::main()->async([&] { order.push_back("from global"); });
    DispatchQueue::main()->async([&] {
      order.push_back("stop");
      RunLoop::main()->stop();
    });
  });
  // One global task posts both in this order, so "stop" runs last and ends run(). They run inside
  // run() on this thread, so order needs no lock.
  RunLoop::main()->run();  // the host runs the main loop itself
  EXPECT_EQ(order, (std::vector<std::string>{"from global", "stop"}));
}

#if defined(PLATFORM_DCHECK_IS_ON)
TEST(QueueConfinementDeathTest, OffQueueAccessIsFatalWithTheChecksOn) {
  auto queue = DispatchQueue::createSerial("test.confined");
  // The statement runs in a child process, whose error output must match the label as a regular
  // expression.
  EXPECT_DEATH(PLATFORM_DCHECK_ON_QUEUE(*queue), "test.confined");
}
#endif

}  // namespace
}  // namespace platform
