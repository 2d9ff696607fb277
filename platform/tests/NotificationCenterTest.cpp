/*
 * Checks where, when and to whom NotificationCenter delivers. A handler registered without a queue
 * runs inside post, on the posting thread; one with a queue runs later as a task there. The tests
 * therefore post, let clock_.runUntilIdle drain the queues, and only then read what queued
 * handlers left behind. Resetting or reassigning an ObserverToken ends its observation, and tests
 * that need an exact interleaving hold a queue or a handler on an Event.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/MainThread.h"
#include "platform/Sync.h"
#include "platform/testing/TestClock.h"

namespace platform {
namespace {

// A list that handlers on any thread append to.
class Recorder {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock; a reference would let the caller read the list while a
  // handler appends to it.
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Tokens and queues are locals of the test bodies, so they are destroyed before these members,
// which then go in reverse order with the clock last.
class NotificationCenterTest : public ::testing::Test {
 protected:
  testing::TestClock clock_;  // first: before any queue starts
  NotificationCenter center_;
  Recorder recorder_;

  // Entries read "label:name", so record("all") hearing "y" adds "all:y". The label is captured by
  // value because the handler outlives this call, while the recorder is reached through the
  // fixture.
  NotificationCenter::Handler record(std::string label) {
    return [this, label](const Notification& n) { recorder_.add(label + ":" + n.name); };
  }
};

TEST_F(NotificationCenterTest, RunsEachHandlerWhereItAskedFor) {
  auto queue = DispatchQueue::createSerial("test.observer");
  const auto poster = std::this_thread::get_id();
  // A plain bool will do, as this handler runs on the posting thread before post returns. The
  // other two flags are set from queues and are atomic.
  bool syncOnPoster = false;
  std::atomic<bool> onQueue{false};
  std::atomic<bool> onMain{false};

  auto onSerial = center_.addObserver(
      "n", [&](const Notification&) { onQueue = DispatchQueue::current() == queue.get(); }, queue);
  auto onMainQueue = center_.addObserver(
      "n", [&](const Notification&) { onMain = isMainThread() && DispatchQueue::main()->isCurrent(); },
      DispatchQueue::main());
  auto synchronous =
      center_.addObserver("n", [&](const Notification&) { syncOnPoster = std::this_thread::get_id() == poster; });

  center_.post("n");
  EXPECT_TRUE(syncOnPoster);  // before post returned
  ASSERT_TRUE(clock_.runUntilIdle());
  EXPECT_TRUE(onQueue.load());
  EXPECT_TRUE(onMain.load());
}

TEST_F(NotificationCenterTest, FiltersByNameAndSenderInRegistrationOrder) {
  auto sender = std::make_shared<int>(1);
  auto other = std::make_shared<int>(2);
  std::weak_ptr<int> senderAlive = sender;

  auto named = center_.addObserver("x", record("x"));
  // An empty name matches every name, and an observer registered without a sender hears all
  // senders, including none.
  auto everything = center_.addObserver("", record("all"));
  auto fromSender = center_.addObserver("x", record("sender"), nullptr, sender);
  auto anyNameFromSender = center_.addObserver("", record("anyFromSender"), nullptr, sender);

  center_.post("x");
  center_.post("y");
  center_.post("x", other);
  center_.post("x", sender, Value("info"));
  EXPECT_EQ(recorder_.entries(),
            (std::vector<std::string>{"x:x", "all:x",                                    // no sender
                                      "all:y",                                           // other name
                                      "x:x", "all:x",                                    // another sender
                                      "x:x", "all:x", "sender:x", "anyFromSender:x"}));  // the sender

  // The center does not keep the sender alive.
  sender.reset();
  // The observers filtered on this sender are still registered here, so this holds only if neither
  // they nor the finished posts keep a strong reference.
  EXPECT_TRUE(senderAlive.expired());
}

TEST_F(NotificationCenterTest, CarriesSenderAndUserInfo) {
  auto sender = std::make_shared<int>(7);
  // Copied out so that it can be examined after post returns; the handler has no queue, so the
  // copy is complete by then.
  Notification seen;
  auto token = center_.addObserver("n", [&](const Notification& n) { seen = n; });
  center_.post("n", sender, Value("payload"));
  EXPECT_EQ(seen.name, "n");
  // Compares pointers: the very same object has to arrive, not an equal one.
  EXPECT_EQ(seen.sender.get(), sender.get());
  EXPECT_EQ(seen.userInfo.stringValue(), "payload");
}

TEST_F(NotificationCenterTest, NothingArrivesAfterRemoval) {
  auto queue = DispatchQueue::createSerial("test.blocked");
  auto sync = center_.addObserver("n", record("sync"));
  auto queued = center_.addObserver("n", record("queued"), queue);
  auto replaced = center_.addObserver("n", record("replaced"));
  EXPECT_TRUE(sync.active());

  // Hold the queue, so the notification waits there when the observer goes.
  Event gate;
  // The queue is serial, so the delivery posted next has to line up behind this blocked task.
  queue->async([&] { gate.wait(); });
  center_.post("n");
  EXPECT_EQ(recorder_.entries(), (std::vector<std::string>{"sync:n", "replaced:n"}));

  sync.reset();
  // The delivery is already waiting in the queue at this point. It must be dropped when its turn
  // comes, so "queued:n" never shows up in the final list.
  queued.reset();
  replaced = center_.addObserver("n", record("replacement"));  // removes the observation it held
  EXPECT_FALSE(sync.active());
  gate.signal();
  ASSERT_TRUE(clock_.runUntilIdle());
  center_.post("n");
  ASSERT_TRUE(clock_.runUntilIdle());

  // The first post accounts for "sync:n" and "replaced:n", the second for "replacement:n" alone.
  EXPECT_EQ(recorder_.entries(), (std::vector<std::string>{"sync:n", "replaced:n", "replacement:n"}));
}

TEST_F(NotificationCenterTest, ResetWaitsForTheHandlerRunningElsewhere) {
  auto queue = DispatchQueue::createSerial("test.running");
  std::atomic<bool> inHandler{false};
  std::atomic<int> calls{0};
  Event entered;
  Event release;
  auto token = center_.addObserver(
      "n",
      [&](const Notification&) {
        ++calls;
        inHandler = true;
        entered.signal();
        release.wait();
        inHandler = false;
      },
      queue);
  center_.post("n");
  // Makes sure the handler is in progress before the removal starts; otherwise reset could come
  // first and have nothing to wait for.
  entered.wait();

  // The removal runs as a platform task, so once both it and the handler are
  // blocked the platform is idle: the handler is let go only then.
  auto remover = DispatchQueue::createSerial("test.remover");
  // Starts as true so that the check below also fails if the remover never got to run.
  std::atomic<bool> runningAfterReset{true};
  remover->async([&] {
    token.reset();
    // Read straight after reset returns. It is false only if reset waited until the handler had
    // cleared the flag, its last step.
    runningAfterReset = inHandler.load();
  });
  EXPECT_TRUE(clock_.runUntilIdle());
  release.signal();
  ASSERT_TRUE(clock_.runUntilIdle());
  EXPECT_FALSE(runningAfterReset);

  center_.post("n");
  ASSERT_TRUE(clock_.runUntilIdle());
  // The post after the removal must not reach the handler, so the count stays at one.
  EXPECT_EQ(calls.load(), 1);
}

// Inside a handler: remove itself, register another observer, post again.
TEST_F(NotificationCenterTest, HandlersMayChangeObserversAndPostFromInside) {
  auto queue = DispatchQueue::createSerial("test.reentrant");
  // Runs the same scenario twice, first with a null queue for delivery inside post, then on the
  // serial queue.
  for (const auto& where : {std::shared_ptr<DispatchQueue>{}, queue}) {
    SCOPED_TRACE(where ? "queued" : "synchronous");
    NotificationCenter center;
    Recorder recorder;
    // Both tokens are declared ahead of the handler, which captures them by reference and assigns
    // or resets them while it runs.
    ObserverToken self;
    ObserverToken added;
    auto inner = center.addObserver("inner", [&](const Notification& n) { recorder.add("inner:" + n.name); });
    self = center.addObserver(
        "outer",
        [&](const Notification& n) {
          recorder.add("self:" + n.name);
          // Called from the very handler being removed, so reset must not wait for it as it does
          // for a handler running elsewhere, or it would never return. The handler goes on using
          // its captures afterwards.
          self.reset();
          added = center.addObserver("outer", [&](const Notification& m) { recorder.add("added:" + m.name); });
          center.post("inner");
        },
        where);

    center.post("outer");
    ASSERT_TRUE(clock_.runUntilIdle());
    center.post("outer");
    ASSERT_TRUE(clock_.runUntilIdle());

    EXPECT_FALSE(self.active());
    // The first post gives "self:outer" and, through the nested post, "inner:inner". The observer
    // added during that delivery does not receive it; it hears just the second post, by which time
    // self is gone.
    EXPECT_EQ(recorder.entries(), (std::vector<std::string>{"self:outer", "inner:inner", "added:outer"}));
  }
}

TEST_F(NotificationCenterTest, ThrowingHandlerIsReportedAndOthersStillReceive) {
  // Kept apart from recorder_ so that reports and deliveries can be checked separately. Reports
  // may come from the queue's thread, which the recorder's lock allows for.
  Recorder diagnostics;
  setDiagnosticHook([&](std::string_view, std::string_view message) { diagnostics.add(std::string(message)); });
  auto queue = DispatchQueue::createSerial("test.throwing");
  auto throwsSync = center_.addObserver("n", [](const Notification&) { throw std::runtime_error("sync boom"); });
  auto throwsQueued = center_.addObserver(
      "n", [](const Notification&) { throw std::runtime_error("queued boom"); }, queue);
  auto after = center_.addObserver("n", record("after"));
  auto afterQueued = center_.addObserver("n", record("afterQueued"), queue);

  center_.post("n");
  ASSERT_TRUE(clock_.runUntilIdle());
  // The hook refers to a local, so it has to be cleared before that local is destroyed, but only
  // after the queue has drained, since the queued report arrives then.
  setDiagnosticHook(nullptr);

  // An exception ends neither the post nor the serial queue: the handler behind each throwing one
  // still runs.
  EXPECT_EQ(recorder_.entries(), (std::vector<std::string>{"after:n", "afterQueued:n"}));
  auto lines = diagnostics.entries();
  ASSERT_EQ(lines.size(), 2u);
  // The order is fixed: observers are served in registration order, so the synchronous handler has
  // thrown and been reported before the queued one is even enqueued.
  EXPECT_NE(lines[0].find("sync boom"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("queued boom"), std::string::npos) << lines[1];
}

TEST_F(NotificationCenterTest, DefaultCenterIsOneForTheProcess) {
  // Compares addresses, as each call has to hand out the same instance; the observer and the post
  // below depend on that to meet.
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
  auto token = NotificationCenter::defaultCenter().addObserver("d", record("default"));
  NotificationCenter::defaultCenter().post("d");
  center_.post("d");  // another center's observers are separate
  EXPECT_EQ(recorder_.entries(), (std::vector<std::string>{"default:d"}));
}

}  // namespace
}  // namespace platform
