// The serial executor in both modes, on the host queue stand-in and on a host
// queue that neither runs nested synchronous tasks inline nor catches
// exceptions: order, inline synchronous tasks, throwing tasks, periodic tasks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "LogTestSupport.h"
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
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"

namespace trelwick {
namespace {

using Executor = ZRLogSerialExecutor;

// A host queue with only the guarantees the host promises: order, one at a
// time, a run loop on the worker. A synchronous enqueue from the worker would
// wait for itself, and a throwing task goes to the run loop's own handling.
class PlainHostQueue final : public host::SerialTaskQueue {
 public:
  // The one run loop thread started here takes both kinds of enqueue, so the order in which tasks
  // are performed on it is the queue's order.
  PlainHostQueue() : thread_(platform::Thread::startRunLoopThread("plain.host.queue")) {}
  ~PlainHostQueue() override {
    // The stop is posted as a task because RunLoop::current() has to be evaluated on the worker;
    // called here it would name the loop of the destroying thread.
    thread_->runLoop()->perform([] { platform::RunLoop::current()->stop(); });
  }
  void enqueueTaskAsync(platform::Task task) override { thread_->runLoop()->perform(std::move(task)); }
  void enqueueTaskSync(platform::Task task) override {
    // The check is made on the calling thread before anything is posted. It does not return on
    // failure, so a nested call would still block below; the executor has to recognise its own
    // worker and never come here from it.
    EXPECT_FALSE(thread_->runLoop()->isCurrent()) << "a synchronous enqueue from the worker deadlocks here";
    // Shared with the posted task because the waiter may wake and leave this function while
    // signal() is still running on the worker. An event on the stack could be gone by then.
    auto done = std::make_shared<platform::Event>();
    thread_->runLoop()->perform([task = std::move(task), done]() mutable {
      // Signalling from a destructor also covers a task that throws: the unwinding signals on its
      // way to the run loop. With a plain signal() after task(), the caller would wait for ever.
      struct Signal {
        platform::Event& event;
        ~Signal() { event.signal(); }
      } signal{*done};
      task();
    });
    done->wait();
  }
  platform::ThreadId threadId() const { return thread_->id(); }

 private:
  std::shared_ptr<platform::Thread> thread_;
};

// SingleThreadStandIn installs no serial queue of its own, SingleThreadHostQueue installs a
// PlainHostQueue, and Queue switches the executor's single-thread mode off.
enum class Mode { SingleThreadStandIn, SingleThreadHostQueue, Queue };

std::string modeName(Mode mode) {
  switch (mode) {
    case Mode::SingleThreadStandIn: return "SingleThreadStandIn";
    case Mode::SingleThreadHostQueue: return "SingleThreadHostQueue";
    case Mode::Queue: return "Queue";
  }
  return "?";
}

// googletest finds this by argument-dependent lookup and uses it to show the parameter by name in
// failure messages.
void PrintTo(Mode mode, std::ostream* out) { *out << modeName(mode); }

// Installs the sink (and, for that mode, the host's queue) before the executor
// is first used, then sets the executor's mode.
struct ModeSetup {
  explicit ModeSetup(Mode mode) {
    sink = std::make_shared<host::testing::RecordingSink>();
    host::HostServices services;
    services.sink = sink;
    if (mode == Mode::SingleThreadHostQueue) {
      hostQueue = std::make_shared<PlainHostQueue>();
      // Kept in the setup as well so that a test can ask for the worker's thread id. It stays null
      // in the other two modes, and tests use that to tell whether the check applies.
      services.serialQueue = hostQueue;
    }
    host::installHostServices(services);
    Executor::sharedExecutor().setSingleThreadEnable(mode != Mode::Queue);
  }
  std::shared_ptr<host::testing::RecordingSink> sink;
  std::shared_ptr<PlainHostQueue> hostQueue;
};

class ZRLogSerialExecutorModes : public ::testing::TestWithParam<Mode> {};

TEST_P(ZRLogSerialExecutorModes, RunsTasksInOrderOneAtATimeOnTheWorker) {
  ModeSetup setup(GetParam());
  std::vector<int> order;  // touched on the executor only
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false}, offExecutor{false};
  // 0 stands for "no worker seen yet"; the first task to run replaces it with its own thread id.
  std::atomic<std::uint64_t> worker{0};
  std::atomic<bool> twoWorkers{false};
  // Submitter a sends the values 0 to 299 and b sends 1000 to 1299, so a value alone tells who
  // submitted it.
  auto a = platform::DispatchQueue::createSerial("submit.a");
  auto b = platform::DispatchQueue::createSerial("submit.b");
  for (auto [submitter, base] : {std::pair{a, 0}, std::pair{b, 1000}}) {
    // The base is copied into the task because the loop variable is gone by the time the queue
    // runs it. The other captures are references to locals of the test, which waits for both
    // submitters before it ends.
    submitter->async([&, base = base] {
      for (int i = 0; i < 300; ++i) {
        auto task = [&, v = base + i] {
          // fetch_add returns the count before the addition, so anything but 0 means another task
          // is still between its two counter updates.
          if (running.fetch_add(1) != 0) overlapped = true;
          if (!Executor::isOnExecutor()) offExecutor = true;
          std::uint64_t self = platform::Thread::currentId().value, expected = 0;
          // The first task finds 0, stores its id and succeeds. For later tasks the exchange fails
          // and loads the stored id into expected; only an id other than self then means a second
          // worker.
          if (!worker.compare_exchange_strong(expected, self) && expected != self) twoWorkers = true;
          order.push_back(v);
          running.fetch_sub(1);
        };
        // i = 9, 19, ... 299 go in synchronously, 30 per submitter. A synchronous task that
        // overtook the nine asynchronous ones before it would break the order checked below.
        if (i % 10 == 9) {
          Executor::executeTaskSync(task);
        } else {
          Executor::executeTaskAsync(task);
        }
      }
    });
  }
  // An empty synchronous task on each submitter returns only after its loop has finished, so all
  // 600 tasks have been handed to the executor by then.
  a->sync([] {});
  b->sync([] {});
  std::vector<int> seen;
  // This task queues behind all the others, and copying on the executor means the vector is never
  // read while a task may still append to it.
  Executor::executeTaskSync([&] { seen = order; });

  EXPECT_FALSE(Executor::isOnExecutor());
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(offExecutor);
  EXPECT_FALSE(twoWorkers);
  if (setup.hostQueue) {
    EXPECT_EQ(worker.load(), setup.hostQueue->threadId().value);
  }
  ASSERT_EQ(seen.size(), 600u);
  // Only the order within one submitter is fixed; how the two interleave is not. 0, 1000, 1, 1001
  // passes, while 1 before 0 fails because nextA is still 0.
  int nextA = 0, nextB = 1000;
  for (int v : seen) {
    if (v < 1000) {
      EXPECT_EQ(v, nextA++);
    } else {
      EXPECT_EQ(v, nextB++);
    }
  }
}

TEST_P(ZRLogSerialExecutorModes, ASynchronousTaskFromTheWorkerRunsInline) {
  ModeSetup setup(GetParam());
  std::vector<std::string> steps;
  Executor::executeTaskSync([&] {
    steps.push_back("outer");
    // On PlainHostQueue a nested call that was queued would wait for the task it is part of, so
    // both inner levels must run on the spot, before "after inner".
    Executor::executeTaskSync([&] {
      steps.push_back("inner");
      Executor::executeTaskSync([&] { steps.push_back("innermost"); });
    });
    steps.push_back("after inner");
    // Asynchronous tasks are not run inline even on the worker: this one waits for the outer task
    // to return and so comes after "end of outer".
    Executor::executeTaskAsync([&] { steps.push_back("queued"); });
    steps.push_back("end of outer");
  });
  // The outer call has returned, but "queued" may still be pending; draining makes it run before
  // steps is read and before the captured vector goes away.
  testing::drainExecutor();
  EXPECT_THAT(steps, ::testing::ElementsAre("outer", "inner", "innermost", "after inner", "end of outer", "queued"));
}

TEST_P(ZRLogSerialExecutorModes, AThrowingTaskIsReportedAndTheWorkerGoesOn) {
  ModeSetup setup(GetParam());
  std::vector<std::string> ran;
  Executor::executeTaskAsync([] { throw std::runtime_error("async boom"); });
  Executor::executeTaskAsync([&] { ran.push_back("after async"); });
  Executor::executeTaskSync([] { throw std::runtime_error("sync boom"); });  // returns normally
  Executor::executeTaskSync([&] {
    ran.push_back("after sync");
    // An int has no what(), so the report uses a fixed text. "after inline" shows that the
    // exception ended only the nested task and not the one around it.
    Executor::executeTaskSync([] { throw 7; });  // inline, still caught
    ran.push_back("after inline");
  });
  EXPECT_THAT(ran, ::testing::ElementsAre("after async", "after sync", "after inline"));
  // A superset match, because the executor writes other lines under the same tag, such as the one
  // for its set-up.
  EXPECT_THAT(setup.sink->texts("ZRLogSerialExecutor"),
              ::testing::IsSupersetOf({"task threw an exception: async boom", "task threw an exception: sync boom",
                                       "task threw an exception: an exception not derived from std::exception"}));
  for (const auto& line : setup.sink->lines()) {
    if (line.tag == "ZRLogSerialExecutor") {
      EXPECT_EQ(line.level, 20000);
    }
  }
}

TEST_P(ZRLogSerialExecutorModes, AMissingPeriodicTaskIsReportedAndNothingIsScheduled) {
  // The test clock is in place before the executor is set up, so a timer started by the call below
  // would show up as a deadline on it.
  platform::testing::TestClock clock;
  ModeSetup setup(GetParam());
  testing::drainExecutor();
  Executor::scheduleTask(nullptr, 30, 60, true);
  EXPECT_TRUE(setup.sink->contains("ZRLogSerialExexutor", "schedule empty task!"));
  EXPECT_TRUE(clock.runUntilIdle());
  EXPECT_EQ(clock.nextDeadline(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZRLogSerialExecutorModes,
                         ::testing::Values(Mode::SingleThreadStandIn, Mode::SingleThreadHostQueue, Mode::Queue),
                         [](const auto& p) { return modeName(p.param); });

// --- Order on the shared host queue ------------------------------------------------

// A host queue that numbers its submissions (as the stand-in does) and counts
// the tasks it is handed.
class NumberedHostQueue final : public host::SerialTaskQueue {
 public:
  // Goes through the numbered variant so that each submission is counted once, in one place; the
  // number itself is dropped.
  void enqueueTaskAsync(platform::Task task) override { enqueueTaskAsyncNumbered(std::move(task)); }
  void enqueueTaskSync(platform::Task task) override {
    ++handed;
    inner_.enqueueTaskSync(std::move(task));
  }
  std::optional<std::uint64_t> enqueueTaskAsyncNumbered(platform::Task task) override {
    ++handed;
    return inner_.enqueueTaskAsyncNumbered(std::move(task));
  }
  // Passing on the inner queue's numbers lets the executor compare the latest submission with its
  // own last one, and so notice that something else was queued in between.
  std::optional<std::uint64_t> latestSubmission() const override { return inner_.latestSubmission(); }
  std::atomic<int> handed{0};

 private:
  host::RunLoopSerialQueue inner_{"numbered.host.queue"};
};

// Queue mode is left out: the order between log and host tasks is only defined while both go
// through the host's worker.
class ZRLogSerialExecutorSharedQueue : public ::testing::TestWithParam<Mode> {};

// The host's other components share the worker: a task they queue between two
// log tasks runs between them, as do their synchronous tasks.
TEST_P(ZRLogSerialExecutorSharedQueue, AHostTaskQueuedBetweenLogTasksRunsBetweenThem) {
  ModeSetup setup(GetParam());
  std::vector<std::string> order;  // touched on the worker only
  auto gate = std::make_shared<platform::Event>();
  // Holds the worker until all six tasks are queued. Without the gate each task could finish
  // before the next is submitted, and a log task wrongly joined to an earlier batch would go
  // unnoticed.
  host::VeskLogSerialQueue::enqueueTaskAsync([gate] { gate->wait(); });
  Executor::executeTaskAsync([&] { order.push_back("log 1"); });
  host::VeskLogSerialQueue::enqueueTaskAsync([&] { order.push_back("host 1"); });
  Executor::executeTaskAsync([&] { order.push_back("log 2"); });
  Executor::executeTaskAsync([&] { order.push_back("log 3"); });
  host::VeskLogSerialQueue::enqueueTaskAsync([&] { order.push_back("host 2"); });
  Executor::executeTaskAsync([&] { order.push_back("log 4"); });
  gate->signal();
  testing::drainExecutor();
  EXPECT_THAT(order, ::testing::ElementsAre("log 1", "host 1", "log 2", "log 3", "host 2", "log 4"));
}

INSTANTIATE_TEST_SUITE_P(Modes, ZRLogSerialExecutorSharedQueue,
                         ::testing::Values(Mode::SingleThreadStandIn, Mode::SingleThreadHostQueue),
                         [](const auto& p) { return modeName(p.param); });

// Log tasks submitted back to back still reach a numbering queue as one task;
// anything queued in between starts a new one.
TEST(ZRLogSerialExecutorSharedQueueBatches, BackToBackTasksShareOneHandOver) {
  auto queue = std::make_shared<NumberedHostQueue>();
  host::HostServices services;
  services.serialQueue = queue;
  host::installHostServices(services);
  Executor::sharedExecutor().setSingleThreadEnable(true);
  // Flushes whatever the set-up queued, so that a batch left open from it cannot take in the first
  // tasks below and spoil the count.
  testing::drainExecutor();

  int ran = 0;  // touched on the worker only
  auto gate = std::make_shared<platform::Event>();
  host::VeskLogSerialQueue::enqueueTaskAsync([gate] { gate->wait(); });
  // Read after the gate task was handed over, so that task is not part of the differences.
  const int before = queue->handed.load();
  for (int i = 0; i < 100; ++i) Executor::executeTaskAsync([&] { ++ran; });
  // The first task opens a batch and the other 99 join it, since the gate keeps it from starting
  // and nothing else has been submitted.
  EXPECT_EQ(queue->handed.load() - before, 1);
  host::VeskLogSerialQueue::enqueueTaskAsync([] {});
  for (int i = 0; i < 100; ++i) Executor::executeTaskAsync([&] { ++ran; });
  // One batch, the empty host task and a second batch make 3. The host task took a newer number,
  // so the second hundred could not join the first batch.
  EXPECT_EQ(queue->handed.load() - before, 3);
  gate->signal();
  testing::drainExecutor();
  EXPECT_EQ(ran, 200);
}

// --- Periodic tasks -----------------------------------------------------------------

struct ScheduleCase {
  const char* label;
  Mode mode;
  double interval;
  double delay;
  bool repeat;
  // How far the clock is moved, in seconds after scheduling. A fire due exactly at the end counts:
  // with 150, the one at 150 is expected too.
  double advance;
  std::vector<double> fires;  // seconds after scheduling
};

void PrintTo(const ScheduleCase& c, std::ostream* out) { *out << c.label; }

class ZRLogSerialExecutorSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(ZRLogSerialExecutorSchedule, FiresOnTheWorkerAtTheExpectedTimes) {
  const ScheduleCase& c = GetParam();
  platform::testing::TestClock clock;
  ModeSetup setup(c.mode);
  testing::drainExecutor();
  std::mutex mutex;
  std::vector<double> fires;
  bool allOnExecutor = true;
  const double start = platform::monotonicTime();
  Executor::scheduleTask(
      [&] {
        // The task appends on the worker while the test thread reads the same variables after the
        // advance, hence the lock on both sides.
        std::lock_guard lock(mutex);
        fires.push_back(platform::monotonicTime() - start);
        allOnExecutor = allOnExecutor && Executor::isOnExecutor();
      },
      c.interval, c.delay, c.repeat);
  clock.advance(c.advance);
  std::lock_guard lock(mutex);
  // A fatal check, because the loop below indexes both vectors with the size of the first.
  ASSERT_EQ(fires.size(), c.fires.size()) << ::testing::PrintToString(fires);
  for (std::size_t i = 0; i < fires.size(); ++i) EXPECT_NEAR(fires[i], c.fires[i], 0.001) << i;
  EXPECT_TRUE(allOnExecutor);
}

// With delay 60 and interval 30, single-thread mode fires first at 60 + 30 = 90 and queue mode at
// 60. A negative delay counts as 0. A negative interval fires 0.0001 s after the delay in
// single-thread mode (10 + 0.0001) and just once, at 10, in queue mode.
INSTANTIATE_TEST_SUITE_P(
    Schedules, ZRLogSerialExecutorSchedule,
    ::testing::Values(
        // Single-thread mode: the timer is made on the worker after the delay and
        // first fires one interval later.
        ScheduleCase{"SingleThreadDelay60Interval30", Mode::SingleThreadStandIn, 30, 60, true, 150, {90, 120, 150}},
        ScheduleCase{"HostQueueDelay60Interval30", Mode::SingleThreadHostQueue, 30, 60, true, 150, {90, 120, 150}},
        ScheduleCase{"SingleThreadOnce", Mode::SingleThreadStandIn, 30, 60, false, 150, {90}},
        ScheduleCase{"SingleThreadNoDelay", Mode::SingleThreadStandIn, 30, -3, true, 60, {30, 60}},
        ScheduleCase{"SingleThreadNegativeInterval", Mode::SingleThreadStandIn, -5, 10, false, 20, {10.0001}},
        // Queue mode: a timer source, first fire after the delay, always repeating.
        ScheduleCase{"QueueDelay60Interval30", Mode::Queue, 30, 60, true, 150, {60, 90, 120, 150}},
        ScheduleCase{"QueueIgnoresRepeatFlag", Mode::Queue, 30, 60, false, 150, {60, 90, 120, 150}},
        ScheduleCase{"QueueNegativeDelay", Mode::Queue, 30, -1, true, 30, {0, 30}},
        ScheduleCase{"QueueNegativeInterval", Mode::Queue, -5, 10, true, 100, {10}}),
    [](const auto& p) { return std::string(p.param.label); });

// --- Set-up -----------------------------------------------------------------------

TEST(ZRLogSerialExecutor, StartsInSingleThreadModeOnTheHostQueue) {
  // The sink has to be there before the first use of the shared executor, since that use does the
  // set-up and writes the line checked below.
  auto sink = testing::installRecordingSink();
  Executor& executor = Executor::sharedExecutor();
  EXPECT_TRUE(executor.didSetup());
  EXPECT_TRUE(Executor::singleThreadEnable());
  EXPECT_TRUE(sink->contains("ZRLogSerialExecutor", "ZRLogSerialExecutor setup, singleThreadEnable=YES"));
  // A second set-up changes nothing.
  executor.setSingleThreadEnable(false);
  // Single-thread mode was switched off just before; a set-up that ran again would turn it back on
  // and fail the next check.
  executor.setupQueue();
  EXPECT_FALSE(Executor::singleThreadEnable());
  EXPECT_EQ(executor.writeQueue()->label(), "com.orsalo.log");
  EXPECT_EQ(executor.writeQueue(), executor.writeQueue());
}

}  // namespace
}  // namespace trelwick
