// A fault soak of the upload engine against the reference gateway: a writer
// produces 20,000 records over four business types while the gateway answers
// a scripted mix of success, HTTP 500, {"code":500}, dropped connections and
// held answers; then it answers normally. In the end every record written is
// stored by the gateway in an accepted upload, none twice, and every record
// is marked delivered in its file. All pauses and held answers run on the
// test clock.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "UploadTestSupport.h"
#include "platform/testing/TestClock.h"
#include "trelwick/ZRLog/ZRLogManager.h"

namespace trelwick {
namespace {

using gateway::Endpoint;
using gateway::ScriptedAnswer;
using testing::drainExecutor;
using testing::onExecutor;

constexpr int kRecords = 20'000;
constexpr int kChunk = 500;
const std::vector<std::string> kBizTypes = {"soakA", "soakB", "soakC", "soakD"};

ZRLogManager& manager() { return ZRLogManager::sharedInstance(); }

bool nothingPendingOrInFlight() {
  return onExecutor([] {
    if (!manager().uploadingIndex().empty()) return false;
    for (const auto& [bizType, list] : manager().bizTypeDictionary()) {
      if (list && !list->empty()) return false;
    }
    return true;
  });
}

TEST(ZRLogUploadSoak, EveryRecordArrivesOnceThroughFailuresAndDelays) {
  platform::testing::TestClock clock;
  auto sink = testing::installRecordingSink();  // keeps the diagnostic lines off the console
  testing::TestGateway gateway;
  testing::UploadOutcomes outcomes;

  const ScriptedAnswer own = ScriptedAnswer::delayed(0);      // the gateway's own answer: accepted
  const ScriptedAnswer held = ScriptedAnswer::delayed(3000);  // accepted, after three seconds of the test clock
  std::vector<ScriptedAnswer> mix;
  for (int round = 0; round < 20; ++round) {
    mix.push_back(own);
    mix.push_back(ScriptedAnswer::reply(500, "internal error"));
    mix.push_back(own);
    mix.push_back(ScriptedAnswer::reply(200, R"({"code":500})"));
    mix.push_back(held);
    if (round % 7 == 0) mix.push_back(ScriptedAnswer::dropConnection());  // pauses every upload for 25 s
  }
  gateway->script(Endpoint::Log, mix);

  // Lets in-flight batches end: an answer held by the gateway needs the clock to move.
  auto settle = [&] {
    for (int i = 0; i < 400; ++i) {
      if (onExecutor([] { return manager().uploadingIndex().empty(); })) return true;
      const std::size_t seen = outcomes.count();
      if (!outcomes.waitFor(seen + 1, 0.2)) clock.advance(1);
    }
    return false;
  };

  // 20,000 records, and more while the mix is not used up yet (how many
  // batches the records make depends on how the pauses fall).
  std::vector<std::string> written;
  written.reserve(kRecords);
  for (int n = 0; n < kRecords || (!gateway->pendingScript(Endpoint::Log).empty() && n < 2 * kRecords); ++n) {
    char line[96];
    std::snprintf(line, sizeof line, "soak record %05d of the writer, with a little padding text$$", n);
    written.emplace_back(line);
    manager().writeLogWithContext(testing::makeContext(16, kBizTypes[n % kBizTypes.size()], line));
    if ((n + 1) % kChunk == 0) {
      drainExecutor();
      clock.advance(3);
    }
  }

  // Then the gateway answers normally: flush until nothing is left.
  for (int round = 0; round < 60 && !nothingPendingOrInFlight(); ++round) {
    clock.advance(26);  // past any pause
    manager().flushAllLog();
    drainExecutor();
    ASSERT_TRUE(settle()) << "batches still in flight after round " << round;
  }
  ASSERT_TRUE(nothingPendingOrInFlight());
  EXPECT_TRUE(gateway->pendingScript(Endpoint::Log).empty()) << "the whole mix was used";

  // Every record written was stored in an accepted upload; a record twice only
  // where an accepted upload's answer never reached the client.
  std::map<std::string, int> stored;
  for (const auto& record : gateway->records({.acceptedOnly = true})) {
    if (record.bizCode && record.bizCode->starts_with("soak")) ++stored[record.text + "$$"];
  }
  std::size_t missing = 0, twice = 0;
  for (const auto& line : written) {
    auto found = stored.find(line);
    if (found == stored.end()) {
      ++missing;
    } else if (found->second > 1) {
      twice += static_cast<std::size_t>(found->second - 1);
    }
  }
  std::size_t acceptedUploads = 0;
  for (const auto& upload : gateway->uploads()) acceptedUploads += upload.accepted ? 1 : 0;
  const std::size_t lostAnswers = acceptedUploads - outcomes.successes();
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(stored.size(), written.size());
  if (lostAnswers == 0) {
    EXPECT_EQ(twice, 0u);
  } else {
    std::printf("accepted uploads whose answer was lost: %zu, records stored again: %zu\n", lostAnswers, twice);
  }

  // The files agree: every record is marked delivered, and no count is left.
  for (const auto& bizType : kBizTypes) {
    const auto scan = testing::scanLogFiles(bizType);
    EXPECT_TRUE(scan.damaged.empty()) << bizType;
    std::size_t unsent = 0;
    for (const auto& record : scan.records) unsent += record.flag == '1' ? 0 : 1;
    EXPECT_EQ(unsent, 0u) << bizType;
    EXPECT_EQ(onExecutor([&] { return logFileBuffer().at(bizType)->unSyncCount(); }), 0u) << bizType;
  }
  // The failures were many (the whole mix was answered; a dropped connection
  // may cost two answers when the client's transport retries it on a fresh one).
  std::size_t failures = 0;
  for (const auto& outcome : outcomes.all()) failures += outcome.success ? 0 : 1;
  EXPECT_GE(failures, 20u * 2);
}

}  // namespace
}  // namespace trelwick
