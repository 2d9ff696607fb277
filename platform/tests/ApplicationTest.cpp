/*
 * Drives the shared application through its life cycle under a simulated clock and checks which
 * notifications come out, in what order and with what state, and how background tasks use up their
 * time. A test calls a transition, lets the queued work run with settle(), and then compares the
 * log its observers wrote, or reads the application directly. Moving the clock forward by hand
 * makes the background allowance run out without real waiting. The application is one object for
 * the whole process and the first test ends by terminating it, so the tests count on each starting
 * in a fresh process.
 */
#include "platform/Application.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/TestClock.h"

namespace platform {
namespace {

// The remaining time reported outside the background, where no countdown runs. It is a fixed
// value, so the tests can compare it exactly.
constexpr double kForever = std::numeric_limits<double>::max();

// The switch has no default, so a compiler can warn when a state is added to the enumeration but
// not here. The "?" is reached only by a value outside the three cases.
const char* stateName(ApplicationState state) {
  switch (state) {
    case ApplicationState::Active: return "Active";
    case ApplicationState::Inactive: return "Inactive";
    case ApplicationState::Background: return "Background";
  }
  return "?";
}

// Strips the common prefix and suffix of the life-cycle names for readable expectations.
std::string shortName(std::string name) {
  const std::string prefix = "UIApplication";
  const std::string suffix = "Notification";
  // Searching backwards from position 0 can match only at the start, so this is a plain prefix
  // test. "UIApplicationDidEnterBackgroundNotification" leaves here as
  // "DidEnterBackgroundNotification" and leaves the next step as "DidEnterBackground".
  if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
  // The size test comes first because the subtraction is unsigned and would wrap for a shorter
  // name. Being strict, it also keeps a name that is nothing but the suffix.
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.erase(name.size() - suffix.size());
  }
  return name;
}

class ApplicationTest : public ::testing::Test {
 protected:
  testing::TestClock clock_;  // first: before any queue or timer starts
  Application& app_ = Application::shared();

  // Entries from any thread.
  std::mutex mutex_;
  std::vector<std::string> log_;
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can compare it at leisure while observers are
  // still free to append.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  // A fatal assertion leaves only the function it stands in: if the queues do not come to rest,
  // the test is marked failed but its body goes on after this call.
  void settle() { ASSERT_TRUE(clock_.runUntilIdle()); }
};

// A main-queue observer (as the libraries register) and a synchronous one both
// see each notification in order, with the state it announces.
TEST_F(ApplicationTest, TransitionsPostTheirNotificationsInOrderWithTheNewState) {
  EXPECT_EQ(app_.applicationState(), ApplicationState::Active);
  auto& center = NotificationCenter::defaultCenter();
  auto onMain = center.addObserver(
      "",
      [&](const Notification& n) {
        // The state is read when the observer runs, not when the notification is posted. An entry
        // "WillResignActive Inactive" on the main queue therefore shows that the application had
        // not yet moved on to Background.
        add(std::string(isMainThread() ? "main " : "OFF-MAIN ") + shortName(n.name) + " " +
            stateName(app_.applicationState()));
      },
      DispatchQueue::main());
  // Without a queue the observer runs inside the post itself, so its entry comes before the
  // main-queue one, and isMainThread() here tells which thread posted.
  auto synchronous = center.addObserver("", [&](const Notification& n) {
    add(std::string(isMainThread() ? "sync " : "OFF-MAIN ") + shortName(n.name) + " " +
        stateName(app_.applicationState()));
  });

  struct Case {
    void (Application::*call)();
    std::vector<std::string> posted;  // short name and state; empty: ignored
  };
  // The cases form one continuous story: each starts from the state the one before left behind, so
  // moving or removing one changes what the later ones should expect.
  const std::vector<Case> cases = {
      {&Application::didFinishLaunching, {"DidFinishLaunching Active"}},
      {&Application::didFinishLaunching, {}},  // once only
      {&Application::becomeActive, {}},        // already active
      {&Application::enterForeground, {}},     // not in the background
      {&Application::resignActive, {"WillResignActive Inactive"}},
      {&Application::resignActive, {}},
      {&Application::becomeActive, {"DidBecomeActive Active"}},
      {&Application::userDidTakeScreenshot, {"UserDidTakeScreenshot Active"}},
      {&Application::enterBackground, {"WillResignActive Inactive", "DidEnterBackground Background"}},
      {&Application::enterBackground, {}},
      {&Application::becomeActive, {}},  // a return from the background goes through the foreground
      {&Application::userDidTakeScreenshot, {}},
      {&Application::enterForeground, {"WillEnterForeground Inactive", "DidBecomeActive Active"}},
      {&Application::resignActive, {"WillResignActive Inactive"}},
      {&Application::enterBackground, {"DidEnterBackground Background"}},  // from inactive: one step
      {&Application::terminate, {"WillTerminate Background"}},
      {&Application::terminate, {}},
      {&Application::enterForeground, {}},  // nothing after termination
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    {
      std::lock_guard lock(mutex_);
      // Emptied before each call, so that a transition that is ignored shows up as an empty log.
      log_.clear();
    }
    std::invoke(cases[i].call, app_);
    settle();
    std::vector<std::string> expected;
    // Each step gives two entries. Entering the background from the active state must log four, in
    // the order sync, main, sync, main, which means the main-queue observer has seen the first
    // step before the second is posted.
    for (const auto& step : cases[i].posted) {
      expected.push_back("sync " + step);
      expected.push_back("main " + step);
    }
    EXPECT_EQ(log(), expected);
  }
  EXPECT_TRUE(app_.isTerminating());
}

// Calls queued at once keep their order: the second waits until the first
// has finished all its steps.
TEST_F(ApplicationTest, TransitionsAskedForTogetherRunInOrder) {
  auto token = NotificationCenter::defaultCenter().addObserver(
      "", [&](const Notification& n) { add(shortName(n.name) + " " + stateName(app_.applicationState())); },
      DispatchQueue::main());
  // No settling between the three calls, so they are all pending together. Each takes two steps,
  // which makes the six entries below. Had a later call overtaken an earlier one, the states
  // logged beside the names would no longer match.
  app_.enterBackground();
  app_.enterForeground();
  app_.enterBackground();
  settle();
  EXPECT_EQ(log(), (std::vector<std::string>{"WillResignActive Inactive", "DidEnterBackground Background",
                                             "WillEnterForeground Inactive", "DidBecomeActive Active",
                                             "WillResignActive Inactive", "DidEnterBackground Background"}));
}

TEST_F(ApplicationTest, BackgroundTimeRunsOutAndExpiresOpenTasksOnMain) {
  std::vector<std::string> diagnostics;  // written on the main thread, read after settling
  // The hook writes into a local list by reference, which is why it is taken out again below
  // before the list is examined.
  setDiagnosticHook([&](std::string_view, std::string_view message) { diagnostics.emplace_back(message); });

  EXPECT_EQ(app_.backgroundTimeRemaining(), kForever);
  // Declared ahead of the call because the handler captures it by reference: when the handler
  // runs, it finds the identifier that the call returned, not the invalid one stored here.
  Application::BackgroundTaskIdentifier polite = Application::kInvalidBackgroundTask;
  polite = app_.beginBackgroundTask(
      [&] {
        add(std::string(isMainThread() ? "main" : "OFF-MAIN") + " polite");
        app_.endBackgroundTask(polite);
      },
      "polite");
  // This handler deliberately leaves its task open, to show what the application does with a task
  // that outlives its time.
  auto stubborn = app_.beginBackgroundTask(
      [&] { add(std::string(isMainThread() ? "main" : "OFF-MAIN") + " stubborn"); }, "stubborn");
  ASSERT_NE(polite, Application::kInvalidBackgroundTask);
  ASSERT_NE(stubborn, Application::kInvalidBackgroundTask);

  // What an observer on the main queue reads on entering the background.
  double remainingOnEntry = 0;
  auto token = NotificationCenter::defaultCenter().addObserver(
      std::string(kApplicationDidEnterBackgroundNotification),
      [&](const Notification&) { remainingOnEntry = app_.backgroundTimeRemaining(); }, DispatchQueue::main());

  app_.enterBackground();
  settle();
  // Reading the allowance here instead of kForever shows that the countdown is already set up when
  // observers hear of the background.
  EXPECT_EQ(remainingOnEntry, Application::kDefaultBackgroundTimeAllowance);

  clock_.advance(100);
  // The allowance is 180, so 100 spent leaves 80.
  EXPECT_DOUBLE_EQ(app_.backgroundTimeRemaining(), 80);
  EXPECT_TRUE(log().empty());

  // Uses up exactly the rest (100 + 80 = 180). Both handlers have run by the time advance()
  // returns, in the order in which the tasks were begun.
  clock_.advance(80);
  EXPECT_EQ(app_.backgroundTimeRemaining(), 0);
  EXPECT_EQ(log(), (std::vector<std::string>{"main polite", "main stubborn"}));
  EXPECT_EQ(app_.openBackgroundTaskCount(), 0u);  // the stubborn one was ended for it
  setDiagnosticHook(nullptr);
  // One message and not two: the polite task ended itself in its handler, so there was nothing to
  // report about it.
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_NE(diagnostics[0].find("stubborn"), std::string::npos) << diagnostics[0];

  // No time left: refused until the next stay in the background.
  EXPECT_EQ(app_.beginBackgroundTask([] {}), Application::kInvalidBackgroundTask);
  app_.enterForeground();
  settle();
  EXPECT_EQ(app_.backgroundTimeRemaining(), kForever);
  // Set while in the foreground, the new allowance holds for the stay that begins with the next
  // call.
  app_.setBackgroundTimeAllowance(45);
  app_.enterBackground();
  settle();
  EXPECT_EQ(app_.backgroundTimeRemaining(), 45);
  EXPECT_NE(app_.beginBackgroundTask([] {}), Application::kInvalidBackgroundTask);
}

TEST_F(ApplicationTest, ForegroundStopsTheCountdownAndBackgroundRestartsIt) {
  int expirations = 0;  // main thread only
  auto id = app_.beginBackgroundTask([&] { ++expirations; });
  app_.enterBackground();
  settle();
  // Spends 150 of the 180. If the countdown went on in the foreground, the 500 that follow would
  // expire the task; instead it stays open and its handler is not called.
  clock_.advance(150);
  app_.enterForeground();
  settle();
  clock_.advance(500);
  EXPECT_EQ(expirations, 0);
  EXPECT_EQ(app_.openBackgroundTaskCount(), 1u);

  app_.enterBackground();
  settle();
  // The full 180 again, not the 30 left over from the first stay.
  EXPECT_EQ(app_.backgroundTimeRemaining(), Application::kDefaultBackgroundTimeAllowance);
  // Shortens the running countdown to 10, so that 9 leaves the task alone and one more expires it:
  // expiry comes on reaching zero, not after passing it.
  app_.setBackgroundTimeRemainingForTesting(10);
  clock_.advance(9);
  EXPECT_EQ(expirations, 0);
  clock_.advance(1);
  EXPECT_EQ(expirations, 1);
  EXPECT_EQ(app_.openBackgroundTaskCount(), 0u);
  app_.endBackgroundTask(id);  // already ended by the platform: ignored
}

TEST_F(ApplicationTest, BeginAndEndBookkeeping) {
  // An empty handler is accepted and still gives a valid identifier.
  auto a = app_.beginBackgroundTask({}, "a");
  auto b = app_.beginBackgroundTask([] {});
  EXPECT_NE(a, Application::kInvalidBackgroundTask);
  EXPECT_NE(b, Application::kInvalidBackgroundTask);
  EXPECT_NE(a, b);
  EXPECT_EQ(app_.openBackgroundTaskCount(), 2u);

  // Neither the invalid identifier nor one that was not handed out (b + 100) may disturb the two
  // open tasks.
  for (auto ignored : {Application::kInvalidBackgroundTask, b + 100}) app_.endBackgroundTask(ignored);
  EXPECT_EQ(app_.openBackgroundTaskCount(), 2u);
  app_.endBackgroundTask(a);
  // Ending the same task twice counts once, so the number of open tasks drops from 2 to 1 and b is
  // untouched.
  app_.endBackgroundTask(a);
  EXPECT_EQ(app_.openBackgroundTaskCount(), 1u);

  // Tasks without an expiration handler are simply ended when time runs out.
  app_.enterBackground();
  settle();
  // Only b is open by now. Its handler does nothing, so it is the application that ends the task.
  clock_.advance(Application::kDefaultBackgroundTimeAllowance);
  EXPECT_EQ(app_.openBackgroundTaskCount(), 0u);

  app_.terminate();
  settle();
  EXPECT_EQ(app_.beginBackgroundTask([] {}), Application::kInvalidBackgroundTask);
}

}  // namespace
}  // namespace platform
