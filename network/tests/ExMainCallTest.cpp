// The main-thread calls: the delay rule on the test clock, inline versus queued on the main
// thread, and the host's own dispatch functions.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nembril/Utils/ExMainCall.h"
#include "platform/DispatchQueue.h"
#include "platform/MainThread.h"
#include "platform/testing/TestClock.h"

namespace {

using nembril::ExMainACall_Nembril;
using nembril::ExMainCall_Nembril;

TEST(ExMainCall, DelayIsSecondsBelowAMillionAndNanosecondsFromThere) {
  struct Case {
    double delay;
    double seconds;
  };
  // 999'999 and 1'000'000 lie on either side of the threshold: the first stays in seconds, the
  // second is divided by 1e9.
  for (const Case& c : {Case{0.25, 0.25}, Case{3, 3}, Case{999'999, 999'999}, Case{1'000'000, 0.001}, Case{3e9, 3}}) {
    EXPECT_DOUBLE_EQ(nembril::ExMainCallDelaySeconds(c.delay), c.seconds) << c.delay;
  }
}

TEST(ExMainCall, DelaysOfThreeAndThreeBillionBothFireAtThreeSecondsOnTheMainThread) {
  platform::testing::TestClock clock;
  std::atomic<int> fired{0};
  std::atomic<bool> onMain{true};
  const auto callback = [&] {
    // Combined over all runs, so a single callback off the main thread leaves the flag false.
    onMain = onMain && platform::isMainThread();
    ++fired;
  };
  ExMainACall_Nembril("test", 0, callback, 3);
  ExMainACall_Nembril("test", 0, callback, 3e9);
  // With a delay this call is queued as well, so it fires together with the other two.
  ExMainCall_Nembril("test", 0, callback, 3);

  // Stops 0.01 s short of the deadline to show that nothing fires early; the next step reaches 3
  // s, also for 3e9, which is 3e9 / 1e9 = 3.
  clock.advance(2.99);
  EXPECT_EQ(fired, 0);
  clock.advance(0.01);
  EXPECT_EQ(fired, 3);
  EXPECT_TRUE(onMain);
}

TEST(ExMainCall, WithoutDelayTheAsyncCallQueuesEvenOnTheMainThreadAndTheOtherRunsAtOnce) {
  std::vector<std::string> order;  // touched on the main thread only
  // This task occupies the main thread while both calls are made, so the queued callback can't run
  // before "end of task" is added.
  platform::DispatchQueue::main()->sync([&] {
    ExMainACall_Nembril(
        "test", 0, [&] { order.push_back("async"); }, 0);
    ExMainCall_Nembril(
        "test", 0, [&] { order.push_back("inline"); }, 0);
    order.push_back("end of task");
  });
  // The main queue works in order, so this empty task returns only after the callback queued
  // before it has run.
  platform::DispatchQueue::main()->sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "end of task", "async"}));
}

TEST(ExMainCall, FromAnotherThreadBothCallsRunTheCallbackOnTheMainThread) {
  std::atomic<int> onMain{0};
  std::thread caller([&] {
    ExMainCall_Nembril(
        "test", 0, [&] { onMain += platform::isMainThread(); }, 0);
    // A delay of -1 takes the same path as 0 and is queued without a timer.
    ExMainACall_Nembril(
        "test", 0, [&] { onMain += platform::isMainThread(); }, -1);
  });
  // Joining first makes sure both callbacks are in the queue before the empty task that waits for
  // them.
  caller.join();
  platform::DispatchQueue::main()->sync([] {});
  EXPECT_EQ(onMain, 2);
}

struct HostCall {
  std::int32_t bizType = 0;
  std::string name;
  std::uint64_t value = 0;
  double delay = 0;
  nembril::ExMainCallBlock callback;
};
std::vector<HostCall> gHostCalls;  // the test's thread only: the host functions run inline

// Keeps the callback without running it, so `ran` can rise only if the library or the test itself
// calls it.
void recordHostCall(std::int32_t bizType, const char* name, std::uint64_t value, nembril::ExMainCallBlock callback,
                    double delay) {
  gHostCalls.push_back({bizType, name, value, delay, std::move(callback)});
}

TEST(ExMainCall, WithHostFunctionsTheLibraryHandsTheCallOverAndDoesNotRunIt) {
  platform::testing::TestClock clock;
  nembril::gExMainCallFunc_Nembril = &recordHostCall;
  nembril::gExMainACallFunc_Nembril = &recordHostCall;
  nembril::gExMainCallBizType_Nembril = 7;
  std::atomic<int> ran{0};

  ExMainCall_Nembril(
      "sync caller", 11, [&] { ++ran; }, 0);
  ExMainACall_Nembril(
      "async caller", 12, [&] { ++ran; }, 3);
  // Without a host function this call would run inline; the host pointer is looked at first, so
  // here it is handed over too.
  platform::DispatchQueue::main()->sync([&] {
    ExMainCall_Nembril(
        "on main", 13, [&] { ++ran; }, 0);
  });
  // Goes well past the delay of 3, so a timer the library had started besides the host call would
  // have fired by now.
  clock.advance(10);
  EXPECT_EQ(ran, 0);

  // An ASSERT, because the lines below index the first three entries.
  ASSERT_EQ(gHostCalls.size(), 3u);
  EXPECT_EQ(gHostCalls[0].name, "sync caller");
  EXPECT_EQ(gHostCalls[0].value, 11u);
  EXPECT_EQ(gHostCalls[1].name, "async caller");
  EXPECT_EQ(gHostCalls[1].delay, 3);
  EXPECT_EQ(gHostCalls[2].name, "on main");
  for (const HostCall& call : gHostCalls) EXPECT_EQ(call.bizType, 7);
  // What the host got is the caller's callback itself.
  gHostCalls[1].callback();
  EXPECT_EQ(ran, 1);

  // These globals outlive the test; left set, they would send the calls of later tests to
  // recordHostCall.
  nembril::gExMainCallFunc_Nembril = nullptr;
  nembril::gExMainACallFunc_Nembril = nullptr;
  nembril::gExMainCallBizType_Nembril = 0;
}

}  // namespace
