// What an application sees of delivery: ZRRemoteLogger::flushAndWait and the
// pending count, against the reference gateway on 127.0.0.1 — accepted,
// refused, unreachable, an answer later than the time-out — and from several
// threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "UploadTestSupport.h"
#include "platform/Sandbox.h"
#include "platform/testing/TestClock.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace trelwick {
namespace {

using gateway::Endpoint;
using gateway::ScriptedAnswer;
using testing::drainExecutor;
using testing::makeContext;
using testing::TestGateway;

// Records of `bizType` that wait for a flush (no count threshold reached).
void writeRecords(const std::string& bizType, int count) {
  // Texts are numbered from 0, so writeRecords("late", 2) writes late#0$$ and late#1$$. Two calls
  // with one business type write the same texts again.
  for (int i = 0; i < count; ++i) {
    ZRLogManager::sharedInstance().writeLogWithContext(
        makeContext(16, bizType, bizType + "#" + std::to_string(i) + "$$", {}, 1'000'000));
  }
}

// One character per record, in the order the scan returns them: '1' is delivered, '0' still to be
// sent. Two delivered records give "11", and no records give an empty string.
std::string flagsOf(const std::string& name) {
  std::string flags;
  for (const auto& record : testing::scanLogFiles(name).records) flags += record.flag;
  return flags;
}

// flushAndWait(seconds) on a thread of its own, with the test clock moved a
// second at a time until it has answered.
bool flushAndWaitOnTestClock(platform::testing::TestClock& clock, double seconds) {
  // The call blocks its thread, so it needs one of its own: this thread has to stay free to move
  // the clock that ends the wait.
  auto answer = std::async(std::launch::async, [seconds] { return ZRRemoteLogger::flushAndWait(seconds); });
  for (int step = 0; step < 300; ++step) {
    // Up to 100 ms of real time per step lets executor and network work finish before test time
    // moves on. An answer that is already there leaves the clock alone.
    if (answer.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return answer.get();
    clock.advance(1);
  }
  ADD_FAILURE() << "flushAndWait did not answer";
  return answer.get();
}

TEST(ZRLogDelivery, AcceptedRecordsLeaveThePendingCount) {
  TestGateway gateway;
  EXPECT_TRUE(ZRRemoteLogger::flushAndWait(0)) << "nothing written, nothing to wait for";
  writeRecords("accepted", 3);
  EXPECT_EQ(ZRRemoteLogger::pendingRecordCount(), 3u) << "counted from the call, before the executor ran";
  drainExecutor();
  // Still 3 once the executor has run: a record moving from the queue to its file is not counted
  // twice.
  EXPECT_EQ(ZRRemoteLogger::pendingRecordCount(), 3u);

  EXPECT_TRUE(ZRRemoteLogger::flushAndWait(30));
  EXPECT_EQ(ZRRemoteLogger::pendingRecordCount(), 0u);
  // Read without a drain: the flags must already be set when flushAndWait returns.
  EXPECT_EQ(flagsOf("accepted"), "111");
  EXPECT_EQ(gateway->records({.bizCode = "accepted"}).size(), 3u);
}

TEST(ZRLogDelivery, ARecordOfARefusedBusinessTypeIsNotLeftPending) {
  TestGateway gateway;
  writeRecords("line\nbreak", 2);
  // The second way in, with the business type as last argument, has to refuse the line break as
  // well.
  ZRRemoteLogger::writeLogWithActionId("clicked", platform::Value(), "", "seed", "", "line\nbreak");
  drainExecutor();
  EXPECT_EQ(ZRRemoteLogger::pendingRecordCount(), 0u) << "refused, so never written and never pending";
  EXPECT_TRUE(ZRRemoteLogger::flushAndWait(0));
}

struct FailureCase {
  const char* name;
  // Sets up the gateway (or the address) so that the first upload fails.
  void (*arrange)(TestGateway&);
};

// The refusal is in the body: the HTTP status is 200, so the status alone must not count as
// acceptance.
void refuse(TestGateway& gateway) {
  gateway->script(Endpoint::Log, ScriptedAnswer::reply(200, R"({"code":500})"), 100);
}
void unreachable(TestGateway&) {
  gateway::GatewayOptions options;
  options.databasePath = platform::homeDirectory() + "/dead.db";
  // Started only to obtain a real address, then stopped, so that nothing listens there when the
  // upload connects.
  gateway::Gateway dead(options);
  ASSERT_TRUE(dead.start());
  ZRLogSetLogServerURL(dead.url("/loggw/logUpload.do"));
  dead.stop();
}
void answerLate(TestGateway& gateway) { gateway->script(Endpoint::Log, ScriptedAnswer::delayed(20'000)); }

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class ZRLogDeliveryFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ZRLogDeliveryFailure, FlushAndWaitAnswersNoAtTheTimeOutAndTheRecordsStayPending) {
  platform::testing::TestClock clock;
  TestGateway gateway;
  // Runs after the gateway is up and before the first write, so the first upload already meets the
  // failure.
  GetParam().arrange(gateway);
  writeRecords("failing", 3);

  const double start = platform::monotonicTime();
  EXPECT_FALSE(flushAndWaitOnTestClock(clock, 5));
  EXPECT_GE(platform::monotonicTime(), start + 5) << "it waits out its time-out";
  EXPECT_GE(ZRRemoteLogger::pendingRecordCount(), 3u);
  // Lets queued executor work finish first, so "000" is not just a marking that has yet to run.
  drainExecutor();
  EXPECT_EQ(flagsOf("failing"), "000");
}

INSTANTIATE_TEST_SUITE_P(Cases, ZRLogDeliveryFailure,
                         ::testing::Values(FailureCase{"Refused", refuse}, FailureCase{"Unreachable", unreachable},
                                           FailureCase{"AnswerAfterTheTimeOut", answerLate}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ZRLogDelivery, ALateAnswerStillCountsOnceItComes) {
  platform::testing::TestClock clock;
  TestGateway gateway;
  testing::UploadOutcomes outcomes;
  answerLate(gateway);
  writeRecords("late", 2);
  EXPECT_FALSE(flushAndWaitOnTestClock(clock, 5));
  // The flush gave up, but its upload is still under way. Moving the clock on brings the held
  // answer.
  ASSERT_TRUE(testing::advanceUntilEnded(clock, outcomes, 1));
  drainExecutor();
  EXPECT_EQ(ZRRemoteLogger::pendingRecordCount(), 0u);
  EXPECT_EQ(flagsOf("late"), "11");
  EXPECT_TRUE(ZRRemoteLogger::flushAndWait(0));
}

TEST(ZRLogDelivery, OnTheExecutorItDoesNotWait) {
  platform::testing::TestClock clock;
  TestGateway gateway;
  answerLate(gateway);
  writeRecords("inside", 1);
  // With the answer held on the test clock, a wait here could only end by
  // its time-out, which never comes: answering at all shows it did not wait.
  const bool answered = testing::onExecutor([] { return ZRRemoteLogger::flushAndWait(60); });
  EXPECT_FALSE(answered);
}

TEST(ZRLogDelivery, ManyThreadsWriteAndWaitAtOnce) {
  TestGateway gateway;
  constexpr int kThreads = 6;
  constexpr int kRecords = 30;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing.load()) (void)ZRRemoteLogger::pendingRecordCount();
  });
  std::vector<std::future<bool>> answers;
  for (int t = 0; t < kThreads; ++t) {
    answers.push_back(std::async(std::launch::async, [t] {
      // Three threads share each of two business types, so equal texts are written at the same
      // time and each copy must be delivered.
      writeRecords("threads" + std::to_string(t % 2), kRecords);
      return ZRRemoteLogger::flushAndWait(60);
    }));
  }
  for (auto& answer : answers) EXPECT_TRUE(answer.get());
  // Cleared only after all answers are in, so the reader polls throughout the writes and flushes.
  // It must come before the join, or the reader never ends.
  writing = false;
  reader.join();
  EXPECT_EQ(ZRRemoteLogger::pendingRecordCount(), 0u);
  // 6 * 30 = 180 records over both types. Equality shows that none was lost and none accepted
  // twice.
  EXPECT_EQ(gateway->records({}).size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace trelwick
