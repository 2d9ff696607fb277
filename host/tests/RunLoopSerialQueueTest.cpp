// The VeskLogSerialQueue stand-in and the class operations that forward to the
// queue in force.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/HostServices.h"
#include "host/RunLoopSerialQueue.h"
#include "host/VeskLogSerialQueue.h"
#include "host/testing/RecordingSink.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/testing/TestClock.h"

namespace {

TEST(RunLoopSerialQueue, RunsTasksInOrderOneAtATimeOnItsWorker) {
  host::RunLoopSerialQueue queue("vesk.order");
  std::vector<int> order;  // touched only on the worker
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> offWorker{false};
  // Submitters on two other threads; each one's tasks must keep their order.
  auto a = platform::DispatchQueue::createSerial("submit.a");
  auto b = platform::DispatchQueue::createSerial("submit.b");
  // The bases 0 and 1000 keep the two submitters' values apart. base is copied into the block
  // because the loop's own binding is gone once the iteration ends, while the block may run later.
  for (auto [submitter, base] : {std::pair{a, 0}, std::pair{b, 1000}}) {
    submitter->async([&, base = base] {
      for (int i = 0; i < 200; ++i) {
        auto task = [&, v = base + i] {
          // fetch_add returns the count before the addition, so anything but 0 means another task
          // was still inside.
          if (running.fetch_add(1) != 0) overlapped = true;
          if (platform::Thread::currentId() != queue.threadId()) offWorker = true;
          order.push_back(v);
          running.fetch_sub(1);
        };
        // Every tenth task (i = 9, 19 and so on) is synchronous, so order is checked across both
        // operations and not for each alone.
        if (i % 10 == 9) {
          queue.enqueueTaskSync(task);
        } else {
          queue.enqueueTaskAsync(task);
        }
      }
    });
  }
  a->sync([] {});
  b->sync([] {});
  std::vector<int> seen;
  // The submitters being done does not mean their async tasks have run. This task queues behind
  // them all and copies the list on the worker, which avoids reading it while it grows.
  queue.enqueueTaskSync([&] { seen = order; });

  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(offWorker);
  ASSERT_EQ(seen.size(), 400u);
  int nextA = 0, nextB = 1000;
  for (int v : seen) {
    if (v < 1000) {
      EXPECT_EQ(v, nextA++);
    } else {
      EXPECT_EQ(v, nextB++);
    }
  }
}

// The worker takes what is queued as one batch: loop work that arrives while a
// batch runs (a timer fire) goes ahead of the tasks enqueued meanwhile, which
// stay in their order; destroying the queue still runs every one of them.
TEST(RunLoopSerialQueue, TakesTheTasksQueuedDuringABatchAsTheNextBatch) {
  auto queue = std::make_unique<host::RunLoopSerialQueue>("vesk.batch");
  auto loop = queue->runLoop();
  std::vector<std::string> order;  // touched only on the worker
  platform::Event blocking, release, last;
  // Holds the worker inside the first batch until release is signalled, so everything the test
  // queues meanwhile belongs to the next one.
  queue->enqueueTaskAsync([&] {
    blocking.signal();
    release.wait();
    order.push_back("first");
  });
  blocking.wait();
  for (int i = 0; i < 100; ++i) {
    queue->enqueueTaskAsync([&, i] { order.push_back("task " + std::to_string(i)); });
    // Posted after task 0 is already queued, yet expected ahead of it.
    if (i == 0) loop->perform([&] { order.push_back("loop"); });
  }
  queue->enqueueTaskAsync([&] { last.signal(); });
  // Must come before the queue is destroyed: the remaining tasks cannot run while the first is
  // still waiting.
  release.signal();
  queue.reset();  // the tasks already enqueued still run
  // The signalling task was enqueued after the other hundred, so once it has run the list is
  // complete: 1 first + 1 loop + 100 tasks = 102.
  last.wait();

  ASSERT_EQ(order.size(), 102u);
  EXPECT_EQ(order[0], "first");
  EXPECT_EQ(order[1], "loop");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[2 + i], "task " + std::to_string(i));
}

// The numbers follow queue order, whoever submits, so a client can tell that
// its latest task is still the queue's latest one.
TEST(RunLoopSerialQueue, NumbersEverySubmissionInQueueOrder) {
  host::RunLoopSerialQueue queue("vesk.numbers");
  EXPECT_EQ(queue.latestSubmission(), 0u);
  constexpr int kPerSubmitter = 300;
  std::vector<int> order;  // task ids in run order, touched only on the worker
  // Indexed by task id and sized in advance, so the two submitters write to different elements and
  // need no lock.
  std::vector<std::uint64_t> numbers(2 * kPerSubmitter);
  auto a = platform::DispatchQueue::createSerial("submit.a");
  auto b = platform::DispatchQueue::createSerial("submit.b");
  for (auto [submitter, base] : {std::pair{a, 0}, std::pair{b, kPerSubmitter}}) {
    submitter->async([&, base = base] {
      for (int id = base; id < base + kPerSubmitter; ++id) {
        numbers[static_cast<std::size_t>(id)] =
            queue.enqueueTaskAsyncNumbered([&, id] { order.push_back(id); }).value();
      }
    });
  }
  a->sync([] {});
  b->sync([] {});
  queue.enqueueTaskSync([] {});
  ASSERT_EQ(order.size(), numbers.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    // Numbers start at 1 while places start at 0. If task 300 ran first, order[0] is 300 and
    // numbers[300] must be 1.
    ASSERT_EQ(numbers[static_cast<std::size_t>(order[k])], k + 1) << "the task run at place " << k;
  }
  // Both operations count, inline ones too.
  EXPECT_EQ(queue.latestSubmission(), numbers.size() + 1);
  queue.enqueueTaskAsync([] {});
  // The inner call runs inline and still takes a number. The count goes from 601 (600 tasks and
  // one empty sync) to 604: one async, the outer sync and the inner one.
  queue.enqueueTaskSync([&] { queue.enqueueTaskSync([] {}); });
  EXPECT_EQ(queue.latestSubmission(), numbers.size() + 4);
}

TEST(RunLoopSerialQueue, RunsARunLoopTimerScheduledFromAQueuedTask) {
  // Declared before the queue, so the test clock is in place before the worker exists and goes
  // away only after it.
  platform::testing::TestClock clock;
  host::RunLoopSerialQueue queue("vesk.timer");
  std::mutex mutex;
  std::vector<double> fires;
  bool onWorker = true;
  queue.enqueueTaskSync([&] {
    // No loop is passed in, so the timer has to be scheduled from a task for it to fire on the
    // worker; onWorker checks that it does.
    platform::RunLoopTimer::scheduled(30, true, [&](platform::RunLoopTimer&) {
      std::lock_guard lock(mutex);
      fires.push_back(platform::monotonicTime() - platform::testing::TestClock::kMonotonicStart);
      onWorker = onWorker && queue.isCurrent();
    });
  });
  clock.advance(29);
  {
    // The lock is released before the clock moves again, because the timer block takes the same
    // mutex and would otherwise be stuck.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(fires.empty());
  }
  // 29 + 61 = 90, which covers three fires. Each must see its own due time, so the clock has to
  // stop at 30 and 60 on the way.
  clock.advance(61);
  std::lock_guard lock(mutex);
  EXPECT_THAT(fires, ::testing::ElementsAre(30, 60, 90));
  EXPECT_TRUE(onWorker);
}

TEST(RunLoopSerialQueue, ASyncEnqueueFromTheWorkerRunsInline) {
  host::RunLoopSerialQueue queue("vesk.inline");
  std::vector<int> order;
  // A sync enqueue from the worker cannot wait for its turn, as the worker would be waiting for
  // itself, so it runs at once and adds 2. The async task waits until the outer one has added 3,
  // then adds 4.
  queue.enqueueTaskSync([&] {
    order.push_back(1);
    queue.enqueueTaskAsync([&] { order.push_back(4); });
    queue.enqueueTaskSync([&] {
      EXPECT_TRUE(queue.isCurrent());
      order.push_back(2);
    });
    order.push_back(3);
  });
  // Waits for the async task to finish, so the list can be read here.
  queue.enqueueTaskSync([] {});
  EXPECT_THAT(order, ::testing::ElementsAre(1, 2, 3, 4));
}

TEST(RunLoopSerialQueue, SurvivesAThrowingTaskAndReportsIt) {
  auto sink = std::make_shared<host::testing::RecordingSink>();
  host::HostServices services;
  services.sink = sink;
  host::installHostServices(services);

  host::RunLoopSerialQueue queue("vesk.throw");
  bool after = false;
  queue.enqueueTaskAsync([] { throw std::runtime_error("formatter exploded"); });
  // The exception stays on the worker and the waiting caller returns normally. As 42 is not a
  // std::exception it has no message, hence the general wording in the report.
  EXPECT_NO_THROW(queue.enqueueTaskSync([] { throw 42; }));
  queue.enqueueTaskSync([&] { after = true; });

  EXPECT_TRUE(after);
  EXPECT_THAT(sink->texts("VeskLogSerialQueue"),
              ::testing::ElementsAre("task threw: formatter exploded",
                                     "task threw: an exception not derived from std::exception"));
}

TEST(VeskLogSerialQueue, UsesTheStandInUntilTheHostOffersAQueue) {
  EXPECT_FALSE(host::VeskLogSerialQueue::isProvidedByHost());
  platform::ThreadId worker;
  // With no host queue in force the task runs on the fallback's worker, so its thread id differs
  // from the caller's.
  host::VeskLogSerialQueue::enqueueTaskSync([&] { worker = platform::Thread::currentId(); });
  EXPECT_NE(worker, platform::Thread::currentId());

  // Runs each task directly in the call, so the effects are visible at once. Separate counters
  // show that each static operation reaches its own counterpart.
  struct Counting final : host::SerialTaskQueue {
    int async = 0, sync = 0;
    void enqueueTaskAsync(platform::Task task) override {
      ++async;
      task();
    }
    void enqueueTaskSync(platform::Task task) override {
      ++sync;
      task();
    }
  };
  auto own = std::make_shared<Counting>();
  host::HostServices services;
  services.serialQueue = own;
  host::installHostServices(services);
  EXPECT_TRUE(host::VeskLogSerialQueue::isProvidedByHost());
  int ran = 0;
  host::VeskLogSerialQueue::enqueueTaskAsync([&] { ++ran; });
  host::VeskLogSerialQueue::enqueueTaskSync([&] { ++ran; });
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(own->async, 1);
  EXPECT_EQ(own->sync, 1);
}

}  // namespace
