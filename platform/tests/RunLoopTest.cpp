/*
 * Checks run loops and the threads that carry them, from thread identity and task order to source
 * signals, timed runs and work sent to an ended thread. Closures go to another thread's loop, and
 * performAndWait serves as the barrier: when it returns, tasks queued before it have run, so the
 * test thread may read what they wrote. An empty performAndWait is used for that effect alone.
 */
#include "platform/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unordered_set>

#include "platform/Sync.h"
#include "platform/testing/TestClock.h"

namespace platform {
namespace {

TEST(ThreadTest, NamedThreadsAndForeignThreadsHaveDistinctIdentities) {
  auto worker = Thread::startRunLoopThread("test.worker");
  ThreadId seenId;
  std::string seenName;
  worker->runLoop()->performAndWait([&] {
    seenId = Thread::currentId();
    seenName = Thread::current().name();
    // Set on the worker only: the foreign thread below must not find the key, and the last step
    // reads it back on the worker, which shows that the dictionary belongs to one thread.
    Thread::current().threadDictionary().set("key", Value("worker's own"));
  });
  EXPECT_EQ(seenId, worker->id());
  EXPECT_EQ(seenName, "test.worker");

  ThreadId foreignA;
  ThreadId foreignAgain;
  std::thread([&] {
    foreignA = Thread::currentId();
    foreignAgain = Thread::currentId();
    EXPECT_FALSE(Thread::current().threadDictionary().contains("key"));
  }).join();
  // The first foreign thread is already joined, so the system may reuse its native handle. The
  // ThreadId must differ all the same.
  ThreadId foreignB;
  std::thread([&] { foreignB = Thread::currentId(); }).join();

  EXPECT_EQ(foreignA, foreignAgain);
  // Worker, two foreign threads and the test thread make four; one repeated id would shrink the
  // set to 3.
  std::unordered_set<ThreadId> ids{seenId, foreignA, foreignB, Thread::currentId()};
  EXPECT_EQ(ids.size(), 4u);
  worker->runLoop()->performAndWait(
      [&] { EXPECT_EQ(*Thread::current().threadDictionary().get("key").asString(), "worker's own"); });
}

TEST(RunLoopTest, PerformRunsInOrderOnTheLoopsThreadAndWaitsWhenAsked) {
  auto worker = Thread::startRunLoopThread("test.perform");
  auto loop = worker->runLoop();
  std::vector<int> order;  // touched only on the loop
  for (int i = 0; i < 5; ++i) loop->perform([&order, i] { order.push_back(i); });
  bool onLoop = false;
  loop->performAndWait([&] {
    onLoop = loop->isCurrent();
    // Queued behind the task that is running now, this call would wait for itself forever, so it
    // has to run at once.
    loop->performAndWait([&] { order.push_back(99); });  // inline on its own thread
  });
  EXPECT_TRUE(onLoop);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}

TEST(RunLoopTest, SourceSignalsFromAnyThreadAreServedOnTheLoopCoalesced) {
  auto worker = Thread::startRunLoopThread("test.source");
  auto loop = worker->runLoop();
  std::atomic<int> calls{0};
  std::atomic<bool> onLoop{true};
  auto source = RunLoopSource::create([&] {
    if (!loop->isCurrent()) onLoop = false;
    calls.fetch_add(1);
  });
  source->signal();  // before it is added: served once it is
  Event gate;
  loop->perform([&] { gate.wait(); });  // hold the loop so the next signals coalesce
  loop->addSource(source);
  std::thread a([&] { source->signal(); });
  std::thread b([&] { source->signal(); });
  // Both threads are joined while the gate still holds the loop, so three signals are pending when
  // it opens: the early one and one from each thread. They add up to a single call.
  a.join();
  b.join();
  gate.signal();
  loop->performAndWait([] {});
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(onLoop.load());

  // The earlier signals have been served, so this one is not merged with them and the count goes
  // from 1 to 2.
  source->signal();
  loop->performAndWait([] {});
  EXPECT_EQ(calls.load(), 2);

  source->invalidate();
  source->signal();
  loop->performAndWait([] {});
  EXPECT_EQ(calls.load(), 2);
}

TEST(RunLoopTest, RunForReturnsOnTheTestClockAndStopEndsRun) {
  testing::TestClock clock;
  std::atomic<int> phase{0};
  auto thread = Thread::start("test.runfor", [&] {
    auto loop = RunLoop::current();
    loop->runFor(10);  // returns when 10 s have passed on the test clock
    phase = 1;
    loop->run();  // until stop()
    phase = 2;
  });
  auto loop = thread->runLoop();
  // Without this wait the clock could move before runFor has taken its start time, and the 9 s
  // would not count towards its 10.
  loop->performAndWait([] {});  // runFor has begun
  clock.advance(9);
  // At 9 s the loop still serves tasks inside runFor, so phase stays 0; one more second completes
  // the 10.
  loop->performAndWait([] {});
  EXPECT_EQ(phase.load(), 0);
  clock.advance(1);
  while (phase.load() != 1) std::this_thread::yield();
  loop->stop();
  while (phase.load() != 2) std::this_thread::yield();
  SUCCEED();
}

TEST(RunLoopTest, TasksPostedToAFinishedThreadAreDropped) {
  auto thread = Thread::start("test.short-lived", [] {});
  while (!thread->isFinished()) std::this_thread::yield();
  bool ran = false;
  // The Thread object outlives its thread, so its loop still accepts calls, but nobody is left to
  // serve them.
  thread->runLoop()->perform([&] { ran = true; });
  auto timer = RunLoopTimer::create(1, false, [&](RunLoopTimer&) { ran = true; });
  thread->runLoop()->addTimer(timer);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace platform
