// What a crash report can learn about another thread from its port: the
// platform name of the thread and the label of the queue whose task it runs
// right now (innermost queue for inline runs, nothing between tasks, nothing
// for unknown or ended threads).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/DispatchQueue.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace platform {
namespace {

// A task (or thread entry) that reports its port and stays until released.
// The task keeps the events alive until it has returned.
struct Parked : std::enable_shared_from_this<Parked> {
  Event entered;
  Event release;
  std::atomic<ThreadPort> port{0};

  static std::shared_ptr<Parked> make() { return std::make_shared<Parked>(); }
  Task task() {
    return [self = shared_from_this()] {
      self->port = Thread::currentPort();
      self->entered.signal();
      self->release.wait();
    };
  }
};

// Some bookkeeping runs on a thread right after the step a test waits for
// (a task's completion signal, a thread's last statement): bounded polling.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 1000000; ++i) {
    if (condition()) return true;
    std::this_thread::yield();
  }
  return condition();
}

TEST(ThreadLookupTest, NameOfAThreadFollowsItsRenames) {
  auto parked = Parked::make();
  auto thread = Thread::start("worker.named", parked->task());
  parked->entered.wait();
  const ThreadPort port = parked->port;
  EXPECT_NE(port, Thread::currentPort());
  EXPECT_EQ(Thread::nameOfThreadWithPort(port), "worker.named");

  // Renamed from another thread, and to a name longer than the system keeps.
  const std::string longName(40, 'n');
  thread->setName(longName);
  EXPECT_EQ(Thread::nameOfThreadWithPort(port), longName);
  thread->setName("");
  EXPECT_EQ(Thread::nameOfThreadWithPort(port), std::nullopt);
  parked->release.signal();
}

TEST(ThreadLookupTest, UnknownNamelessAndEndedThreads) {
  EXPECT_EQ(Thread::nameOfThreadWithPort(0), std::nullopt);
  EXPECT_EQ(DispatchQueue::labelOfQueueOnThread(0), std::nullopt);

  // A thread the platform never saw; then with its Thread object (no name);
  // then named; then ended (joined, so everything it kept is gone).
  std::atomic<ThreadPort> port{0};
  Event step, next;
  std::thread foreign([&] {
    port = Thread::currentPort();
    step.signal();
    next.wait();
    next.reset();
    Thread::current();
    step.signal();
    next.wait();
    next.reset();
    Thread::current().setName("foreign");
    step.signal();
    next.wait();
  });
  auto advance = [&] {
    step.reset();
    next.signal();
    step.wait();
  };
  step.wait();
  EXPECT_EQ(Thread::nameOfThreadWithPort(port), std::nullopt);
  EXPECT_EQ(DispatchQueue::labelOfQueueOnThread(port), std::nullopt);
  advance();
  EXPECT_EQ(Thread::nameOfThreadWithPort(port), std::nullopt);
  advance();
  EXPECT_EQ(Thread::nameOfThreadWithPort(port), "foreign");
  next.signal();
  foreign.join();
  EXPECT_EQ(Thread::nameOfThreadWithPort(port), std::nullopt);
}

TEST(ThreadLookupTest, LabelOfTheRunningQueueTask) {
  auto queue = DispatchQueue::createSerial("com.example.crashing-queue");
  auto parked = Parked::make();
  queue->async(parked->task());
  parked->entered.wait();
  const ThreadPort port = parked->port;
  EXPECT_EQ(DispatchQueue::labelOfQueueOnThread(port), "com.example.crashing-queue");
  // The serial queue's own thread carries the label as its name too.
  EXPECT_EQ(Thread::nameOfThreadWithPort(port), "com.example.crashing-queue");
  parked->release.signal();

  // Between tasks the thread runs no queue's task.
  EXPECT_TRUE(eventually([&] { return !DispatchQueue::labelOfQueueOnThread(port); }));
}

TEST(ThreadLookupTest, InlineRunsShowTheInnermostQueueAndRestoreTheOuter) {
  auto outer = DispatchQueue::createSerial("outer");
  auto global = DispatchQueue::global();
  auto inner = Parked::make();
  auto after = Parked::make();
  std::atomic<ThreadPort> outerPort{0};
  outer->async([&] {
    outerPort = Thread::currentPort();
    global->sync(inner->task());  // runs on this thread, as the global queue's task
    after->task()();
  });
  inner->entered.wait();
  EXPECT_EQ(inner->port.load(), outerPort.load());
  EXPECT_EQ(DispatchQueue::labelOfQueueOnThread(outerPort), "global.default");
  inner->release.signal();
  after->entered.wait();
  EXPECT_EQ(DispatchQueue::labelOfQueueOnThread(outerPort), "outer");
  after->release.signal();
  outer->sync([] {});
}

TEST(ThreadLookupTest, MainQueueTasksCarryTheMainLabel) {
  auto parked = Parked::make();
  DispatchQueue::main()->async(parked->task());
  parked->entered.wait();
  EXPECT_EQ(DispatchQueue::labelOfQueueOnThread(parked->port), "main");
  EXPECT_EQ(Thread::nameOfThreadWithPort(parked->port), "main");
  parked->release.signal();
}

}  // namespace
}  // namespace platform
