#include "platform/testing/TestClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/DispatchTimer.h"
#include "platform/RunLoop.h"
#include "platform/Sync.h"

namespace platform {
namespace {

using testing::TestClock;

// Records the test-clock second at which each fire ran, from any thread.
class FireLog {
 public:
  void record() {
    std::lock_guard lock(mutex_);
    seconds_.push_back(monotonicTime() - TestClock::kMonotonicStart);
  }
  std::vector<double> seconds() {
    std::lock_guard lock(mutex_);
    return seconds_;
  }

 private:
  std::mutex mutex_;
  std::vector<double> seconds_;
};

TEST(TestClockTest, ClocksStandStillUntilAdvanced) {
  TestClock clock(1000000.0);
  EXPECT_EQ(wallTime(), 1000000.0);
  double start = monotonicTime();
  clock.advance(2.5);
  EXPECT_DOUBLE_EQ(monotonicTime() - start, 2.5);
  EXPECT_DOUBLE_EQ(wallTime(), 1000002.5);
  clock.setWallTime(50.0);  // the wall clock jumps; monotonic time does not
  EXPECT_DOUBLE_EQ(wallTime(), 50.0);
  EXPECT_DOUBLE_EQ(monotonicTime() - start, 2.5);
}

// The two schedules of "first after 60 s, then every 30 s": a timer source
// fires at 60 s; a run-loop timer created when the 60 s delay has passed
// fires first one interval later.
TEST(TestClockTest, RepeatingTimersFireOnTheirSchedulesInMilliseconds) {
  auto realStart = std::chrono::steady_clock::now();
  TestClock clock;
  auto queue = DispatchQueue::createSerial("test.timers");
  auto loopThread = Thread::startRunLoopThread("test.timer-loop");

  FireLog sourceLog;
  auto source = DispatchTimer::create(queue, [&] { sourceLog.record(); });
  source->start(60, 30, 1);

  FireLog loopLog;
  std::shared_ptr<RunLoopTimer> loopTimer;
  queue->after(60, [&] {
    loopThread->runLoop()->perform(
        [&] { loopTimer = RunLoopTimer::scheduled(30, true, [&](RunLoopTimer&) { loopLog.record(); }); });
  });

  clock.advance(150);
  EXPECT_EQ(sourceLog.seconds(), (std::vector<double>{60, 90, 120, 150}));
  EXPECT_EQ(loopLog.seconds(), (std::vector<double>{90, 120, 150}));

  source->cancel();
  loopThread->runLoop()->performAndWait([&] { loopTimer->invalidate(); });
  clock.advance(300);
  EXPECT_EQ(sourceLog.seconds().size(), 4u);
  EXPECT_EQ(loopLog.seconds().size(), 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(1));
}

TEST(TestClockTest, CancelledTimersNeverFire) {
  TestClock clock;
  auto queue = DispatchQueue::createSerial("test.cancel");
  auto loopThread = Thread::startRunLoopThread("test.cancel-loop");
  FireLog log;

  auto beforeStart = DispatchTimer::create(queue, [&] { log.record(); });
  beforeStart->cancel();
  beforeStart->start(1, 1);  // a cancelled timer cannot be restarted

  auto pending = DispatchTimer::create(queue, [&] { log.record(); });
  pending->start(5, 0);
  pending->cancel();

  // Due and handed to the queue at the same instant as a task that cancels it
  // before its turn comes.
  std::shared_ptr<DispatchTimer> handedOff;
  auto canceller = DispatchTimer::create(queue, [&] { handedOff->cancel(); });
  canceller->start(10, 0);
  handedOff = DispatchTimer::create(queue, [&] { log.record(); });
  handedOff->start(10, 0);

  auto loopTimer = RunLoopTimer::create(5, true, [&](RunLoopTimer&) { log.record(); });
  loopThread->runLoop()->addTimer(loopTimer);
  loopTimer->invalidate();

  clock.advance(100);
  clock.waitUntilIdle({queue});
  EXPECT_TRUE(log.seconds().empty());
  EXPECT_FALSE(loopTimer->isValid());
}

TEST(TestClockTest, DelayedTasksRunInDueOrderAcrossQueues) {
  TestClock clock;
  auto a = DispatchQueue::createSerial("test.a");
  auto b = DispatchQueue::createSerial("test.b");
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(what + "@" + std::to_string(static_cast<int>(monotonicTime() - TestClock::kMonotonicStart)));
  };
  b->after(20, [&] { note("b20"); });
  a->after(10, [&] {
    note("a10");
    b->after(5, [&] { note("b15"); });  // scheduled by a handler inside the span
  });
  a->after(0, [&] { note("a0"); });
  clock.advance(30);
  EXPECT_EQ(order, (std::vector<std::string>{"a0@0", "a10@10", "b15@15", "b20@20"}));
}

// The last reference to a queue can sit in a delayed task's closure; the queue's
// end (which waits for its worker) must not hold up the scheduler that its own
// task needs.
TEST(TestClockTest, QueueReleasedByItsDelayedTaskDoesNotStallTheScheduler) {
  TestClock clock;
  std::atomic<bool> ran{false};
  {
    auto queue = DispatchQueue::createSerial("test.released-by-timer");
    queue->after(1, [&ran] { DispatchQueue::global()->after(1, [&ran] { ran = true; }); });
  }
  clock.advance(1);
  clock.advance(1);
  EXPECT_TRUE(ran.load());
}

TEST(TestClockTest, TimedWaitsFollowTheTestClock) {
  TestClock clock;
  auto queue = DispatchQueue::createSerial("test.wait");
  Event never;
  Event signaledLater;
  std::vector<std::string> results;  // touched only on the queue
  queue->async([&] {
    bool got = never.waitFor(5);
    results.push_back(std::string(got ? "signaled" : "timed out") + "@" +
                      std::to_string(static_cast<int>(monotonicTime() - TestClock::kMonotonicStart)));
    results.push_back(signaledLater.waitFor(100) ? "signaled" : "timed out");
  });
  ASSERT_TRUE(clock.runUntilIdle());  // the task blocked in its wait counts as idle
  clock.advance(4.9);
  EXPECT_TRUE(results.empty());
  clock.advance(0.1);
  signaledLater.signal();
  clock.waitUntilIdle({queue});
  EXPECT_EQ(results, (std::vector<std::string>{"timed out@5", "signaled"}));
}

TEST(TestClockTest, RunLoopTimerCarriesUserInfoAndNonRepeatingInvalidatesItself) {
  TestClock clock;
  auto loopThread = Thread::startRunLoopThread("test.userinfo");
  std::string seen;
  auto timer = RunLoopTimer::create(
      3, false, [&](RunLoopTimer& t) { seen = *t.userInfo().asString(); }, Value("payload"));
  EXPECT_DOUBLE_EQ(timer->fireDate(), wallTime() + 3);
  loopThread->runLoop()->addTimer(timer);
  clock.advance(3);
  clock.waitUntilIdle({loopThread->runLoop()});
  EXPECT_EQ(seen, "payload");
  EXPECT_FALSE(timer->isValid());
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// NaN counts as a deadline passed; an infinite or far deadline waits for the
// signal without spinning or overflowing (real clock).
TEST(SyncTest, NonFiniteAndFarDeadlines) {
  Event never;
  EXPECT_FALSE(never.waitFor(std::nan("")));
  for (double seconds : {std::numeric_limits<double>::infinity(), 1e12, std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(seconds);
    Event event;
    std::thread signaller([&] { event.signal(); });
    EXPECT_TRUE(event.waitFor(seconds));
    signaller.join();
  }
  Event ran;
  DispatchQueue::createSerial("test.nan-delay")->after(std::nan(""), [&] { ran.signal(); });
  EXPECT_TRUE(ran.waitFor(10));
}

}  // namespace
}  // namespace platform
