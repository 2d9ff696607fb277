// The upload engine against the reference gateway on 127.0.0.1: batching and
// bodies, headers, the gateway's answers, pauses, records in flight, triggers
// and the background flush, files of earlier runs and crash files, the
// failure record, the address choice, and gzip.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "LogTestSupport.h"
#include "UploadTestSupport.h"
#include "gateway/Codec.h"
#include "host/VeskLogSerialQueue.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Preferences.h"
#include "platform/Random.h"
#include "platform/Sandbox.h"
#include "platform/Sync.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Interface/ZRMonitorPointManager.h"
#include "trelwick/ZRLog/ZRLogGZip.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRLogUploadSettings.h"

namespace trelwick {
namespace {

using gateway::Endpoint;
using gateway::ScriptedAnswer;
using testing::drainExecutor;
using testing::makeContext;
using testing::onExecutor;
using testing::TestGateway;
using testing::UploadOutcomes;

// Keeps a business type's records out of the count threshold: the tests decide when they go.
constexpr std::uint64_t kNoThreshold = 1'000'000;

ZRLogManager& manager() { return ZRLogManager::sharedInstance(); }

// Writes `count` records of `bytes` bytes each (ending in "$$"); answers their texts.
std::vector<std::string> writeRecords(const std::string& bizType, std::size_t count, std::size_t bytes = 40,
                                      std::int32_t logType = 16) {
  // The counter runs on across calls and business types, so no two record texts made here are
  // equal. Tests can therefore compare whole texts or count copies without mistaking one record
  // for another, but they must use the returned texts and not assume a number.
  static int serial = 0;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = bizType + "#" + std::to_string(serial++) + ":";
    // The requested size includes the closing "$$". With 40 bytes and the 10 characters of
    // "answers#0:", max(40, 12) - 2 pads the line to 38, and the "$$" brings it to 40. A prefix
    // too long for the size is kept whole, and the record then becomes longer than asked for.
    line.resize(std::max(bytes, line.size() + 2) - 2, 'x');
    line += "$$";
    lines.push_back(line);
    manager().writeLogWithContext(makeContext(logType, bizType, line, {}, bizType.empty() ? 0 : kNoThreshold));
  }
  // Draining before returning lets callers read lists, flags and counts straight away, without
  // racing the writes they have just asked for.
  drainExecutor();
  return lines;
}

// The texts of the pending list of `bizType` ("" for the list without), in list order.
std::vector<std::string> pendingTexts(const std::string& bizType) {
  // The list is walked on the executor and only copied strings leave it, so the test never reads
  // the list while an executor task is changing it.
  return onExecutor([&] {
    std::vector<std::string> texts;
    std::shared_ptr<ZRLogIndexArray> list = manager().indexArray();
    if (!bizType.empty()) {
      auto found = manager().bizTypeDictionary().find(bizType);
      // A business type that has no list yet gives the same empty answer as a list that has been
      // emptied, so an empty result does not prove that a list exists.
      if (found == manager().bizTypeDictionary().end()) return texts;
      list = found->second;
    }
    for (const auto& index : *list) {
      // A list element holds a position, not the text, so the text is read back from the file. One
      // that cannot be read still adds an entry, which keeps the size right and makes a comparison
      // of texts fail visibly.
      auto data = index->file->dataForIndex(*index);
      texts.emplace_back(data ? std::string(data->begin(), data->end()) : std::string("<unreadable>"));
    }
    return texts;
  });
}

// Gives the flags in file order, '1' for a delivered record and '0' for one still owed: "1110"
// means that the first three arrived and the fourth did not. The string's length is also the
// number of records in the file.
std::string flagsOf(const std::string& name) {
  std::string flags;
  for (const auto& record : testing::scanLogFiles(name).records) flags += record.flag;
  return flags;
}

// The lookup uses at(), so the file must already be in the buffer: call this only after something
// was written under that name.
std::uint64_t unSyncCountOf(const std::string& name) {
  return onExecutor([&] { return logFileBuffer().at(name)->unSyncCount(); });
}

// HTTP header names do not depend on case, so the comparison ignores it. The sizes are compared
// first because std::equal with three iterators would otherwise read past a shorter name. An
// absent header gives nullopt, which differs from a header with an empty value.
std::optional<std::string> headerOf(const gateway::Upload& upload, std::string_view name) {
  for (const auto& [key, value] : upload.headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

std::string concat(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

// An address where nothing listens: the port of a gateway that was stopped.
std::string deadUploadURL() {
  // Starting the gateway first yields a real, well-formed address, and stopping it leaves nobody
  // listening there. An upload to it ends in a connection error, not in an HTTP answer, and that
  // difference is what the pause tests depend on.
  gateway::GatewayOptions options;
  options.databasePath = platform::homeDirectory() + "/dead.db";
  gateway::Gateway dead(options);
  EXPECT_TRUE(dead.start());
  const std::string url = dead.url("/loggw/logUpload.do");
  dead.stop();
  return url;
}

// --- Batching, bodies and headers --------------------------------------------------

struct BatchCase {
  // The label becomes the last part of the test's name, so it has to be unique within its suite
  // and hold only letters, digits and underscores. The same holds for the labels of the other case
  // structs.
  const char* label;
  bool withBizType;
  bool withTovra;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failing
// case, where it would otherwise dump the bytes of the struct. The other case structs have one for
// the same purpose.
void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.label; }

class ZRLogUploadBatches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ZRLogUploadBatches, A250KBListGoesOutInThreeBatchesWithTheHeaders) {
  const BatchCase& c = GetParam();
  if (c.withTovra) {
    platform::Bundle::main().setInfoDictionary(
        {{"Tovra", platform::Dictionary{{"AppId", "app-1"}, {"WorkspaceId", "ws-1"}}}});
  }
  // Both values are set in all four variants. Their absence from the uploads without a business
  // type therefore shows that the engine leaves them out there, not that it had nothing to send.
  ZRMonitorPointManager::sharedInstance().setUserID("user-7");
  ZRLogSetPlatformID("product-3");
  TestGateway gateway;
  UploadOutcomes outcomes;

  // 97 records of 2,600 bytes: a batch goes out once past 104,857 bytes, after 41 records.
  const std::string bizType = c.withBizType ? "bulk" : "";
  // Forty records make 104,000 bytes, still within the limit; the 41st makes 106,600 and closes
  // the batch. So 97 records split into 41, 41 and 15, and the last batch goes out although it
  // holds only 39,000 bytes.
  const auto lines = writeRecords(bizType, 97, 2600, c.withBizType ? 16 : 9);
  if (c.withBizType) {
    manager().triggerUploadForBizType(bizType, "evt-1", "");
  } else {
    manager().flushAllLog();
  }
  ASSERT_TRUE(outcomes.waitFor(3));
  for (const auto& outcome : outcomes.all()) EXPECT_TRUE(outcome.success);

  const auto uploads = gateway->uploads();
  ASSERT_EQ(uploads.size(), 3u);
  // The batches travel at once, so they may arrive in any order.
  std::vector<std::string> bodies;
  for (const auto& upload : uploads) {
    SCOPED_TRACE("upload " + std::to_string(upload.id));
    EXPECT_FALSE(upload.rejected) << upload.reason;
    EXPECT_EQ(upload.path, "/loggw/logUpload.do");
    EXPECT_EQ(headerOf(upload, "Content-Type"), "text/xml");
    EXPECT_EQ(headerOf(upload, "Content-Length"), std::to_string(upload.bodySize));
    // An absent header and an empty one both pass here; what matters is that no client name and no
    // cookie reaches the gateway.
    EXPECT_EQ(headerOf(upload, "User-Agent").value_or(""), "");
    EXPECT_EQ(headerOf(upload, "Cookie").value_or(""), "");
    EXPECT_EQ(upload.appId, c.withTovra ? std::optional<std::string>("app-1") : std::nullopt);
    EXPECT_EQ(upload.workspaceId, c.withTovra ? std::optional<std::string>("ws-1") : std::nullopt);
    if (c.withBizType) {
      EXPECT_EQ(upload.bizCode, "bulk");
      EXPECT_EQ(upload.event, "evt-1");
      EXPECT_EQ(upload.userId, "user-7");
      EXPECT_EQ(upload.productId, "product-3");
    } else {
      EXPECT_EQ(upload.bizCode, std::nullopt);
      EXPECT_EQ(upload.event, std::nullopt);
      EXPECT_EQ(upload.userId, std::nullopt);
      EXPECT_EQ(upload.productId, std::nullopt);
    }
    // Records are fetched by upload id, so each body is rebuilt from its own batch alone and its
    // length can be held against the inflated size the gateway measured.
    bodies.push_back(testing::joinedRecords(gateway->records({.uploadId = upload.id})));
    EXPECT_EQ(upload.inflatedSize, bodies.back().size());
  }
  // The decompressed bodies are exactly the record texts, in the order
  // written, cut after the record that took a batch past 104,857 bytes.
  std::vector<std::string> expected = {concat({lines.begin(), lines.begin() + 41}),
                                       concat({lines.begin() + 41, lines.begin() + 82}),
                                       concat({lines.begin() + 82, lines.end()})};
  // Sorting both sides pairs each body with its expected text whatever the order of arrival. The
  // order of the records inside a body is untouched and is still checked.
  std::sort(bodies.begin(), bodies.end());
  std::sort(expected.begin(), expected.end());
  // Comparing with == inside EXPECT_TRUE keeps a failure to this one message; EXPECT_EQ would
  // print about a quarter of a megabyte on each side.
  EXPECT_TRUE(bodies == expected) << "the bodies are not the records in order";
  // Records without a business type are kept in the file "applog", so that is where their flags
  // and count are looked up.
  EXPECT_EQ(flagsOf(c.withBizType ? "bulk" : "applog"), std::string(97, '1'));
  EXPECT_EQ(unSyncCountOf(c.withBizType ? "bulk" : "applog"), 0u);
  EXPECT_TRUE(pendingTexts(bizType).empty());
}

INSTANTIATE_TEST_SUITE_P(Headers, ZRLogUploadBatches,
                         ::testing::Values(BatchCase{"BizType", true, false}, BatchCase{"BizTypeTovra", true, true},
                                           BatchCase{"NoBizType", false, false},
                                           BatchCase{"NoBizTypeTovra", false, true}),
                         [](const auto& p) { return std::string(p.param.label); });

// With "AppId" but no "WorkspaceId" neither header is sent, not even the one whose value is known.
// The trigger names no event here, and the upload then carries "default".
TEST(ZRLogUploadHeaders, TovraNeedsBothEntries) {
  platform::Bundle::main().setInfoDictionary({{"Tovra", platform::Dictionary{{"AppId", "app-1"}}}});
  TestGateway gateway;
  UploadOutcomes outcomes;
  writeRecords("half", 2);
  manager().triggerUploadForBizType("half");
  ASSERT_TRUE(outcomes.waitFor(1));
  const auto uploads = gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].appId, std::nullopt);
  EXPECT_EQ(uploads[0].workspaceId, std::nullopt);
  EXPECT_EQ(uploads[0].event, "default");
}

// --- The gateway's answers -----------------------------------------------------------

struct AnswerCase {
  const char* label;
  int status;
  std::string body;
  bool accepted;
  bool examined;  // "uploadData,exception" is reported
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.label; }

class ZRLogUploadAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ZRLogUploadAnswers, OnlyCode200MarksTheRecords) {
  const AnswerCase& c = GetParam();
  platform::testing::TestClock clock;
  auto sink = testing::installRecordingSink();
  TestGateway gateway;
  UploadOutcomes outcomes;
  ScriptedAnswer answer = ScriptedAnswer::reply(c.status, c.body);
  answer.delayMs = 1000;  // held until the clock moves, so a record can be written meanwhile
  // The answer has to be queued before the trigger. A post that arrives first would get the
  // gateway's ordinary answer, which accepts, and the case would test nothing.
  gateway->script(Endpoint::Log, answer);

  const auto first = writeRecords("answers", 3);
  manager().triggerUploadForBizType("answers");
  // Waiting for the request fixes the order: the batch of three has left before the fourth record
  // is written. Without the wait the fourth could join the batch, and the expected count of 3
  // would depend on timing.
  ASSERT_TRUE(gateway->waitForRequests(Endpoint::Log, 1, 30));
  EXPECT_TRUE(pendingTexts("answers").empty()) << "the batch is in flight";
  const auto later = writeRecords("answers", 1);
  ASSERT_TRUE(testing::advanceUntilEnded(clock, outcomes, 1));
  EXPECT_EQ(outcomes.all()[0].success, c.accepted);
  EXPECT_EQ(outcomes.all()[0].recordCount, 3u);

  if (c.accepted) {
    // The three records of the batch are marked, while the one written during the flight keeps
    // '0', stays in the list and makes up the remaining count of 1.
    EXPECT_EQ(flagsOf("answers"), "1110");
    EXPECT_THAT(pendingTexts("answers"), ::testing::ElementsAre(later[0]));
    EXPECT_EQ(unSyncCountOf("answers"), 1u);
  } else {
    EXPECT_EQ(flagsOf("answers"), "0000");
    // Back at the end of the list, behind what was written meanwhile.
    EXPECT_THAT(pendingTexts("answers"), ::testing::ElementsAre(later[0], first[0], first[1], first[2]));
    EXPECT_EQ(unSyncCountOf("answers"), 4u);
  }
  // Only two rows expect this line, the string code and the list: both are valid JSON of a shape
  // the check does not take. A body that is not JSON at all, or is empty, fails without it.
  EXPECT_EQ(sink->containsFragment("LogMonitor", "uploadData,exception: "), c.examined);
  // An answer, whatever it says, pauses nothing.
  EXPECT_EQ(manager().uploadPauseTimeForTesting(), 0);
}

// Acceptance needs a top-level object whose "code" is the number 200. 200 and 200.0 both count,
// the string "200" does not, and neither does an object without a code.
INSTANTIATE_TEST_SUITE_P(
    Table, ZRLogUploadAnswers,
    ::testing::Values(AnswerCase{"Code200", 200, R"({"code":200})", true, false},
                      AnswerCase{"Code200Double", 200, R"({"code":200.0,"message":"ok"})", true, false},
                      // With a business type the status is not consulted: the body decides.
                      AnswerCase{"Status500Code200", 500, R"({"code":200})", true, false},
                      AnswerCase{"Code500", 200, R"({"code":500})", false, false},
                      AnswerCase{"CodeString200", 200, R"({"code":"200"})", false, true},
                      AnswerCase{"NoCode", 200, R"({"message":"ok"})", false, false},
                      AnswerCase{"List", 200, R"([{"code":200}])", false, true},
                      AnswerCase{"NotJson", 200, "not json", false, false}, AnswerCase{"Empty", 200, "", false, false}),
    [](const auto& p) { return std::string(p.param.label); });

struct PlainAnswerCase {
  const char* label;
  int status;
  std::string body;
  bool accepted;
};

void PrintTo(const PlainAnswerCase& c, std::ostream* out) { *out << c.label; }

class ZRLogUploadPlainAnswers : public ::testing::TestWithParam<PlainAnswerCase> {};

// Without business type the body is not read, and success needs a 2xx status:
// an HTTP 500 must not mark records that the gateway never took.
TEST_P(ZRLogUploadPlainAnswers, SuccessNeedsA2xxStatus) {
  const PlainAnswerCase& c = GetParam();
  TestGateway gateway;
  UploadOutcomes outcomes;
  gateway->script(Endpoint::Log, ScriptedAnswer::reply(c.status, c.body));
  const auto lines = writeRecords("", 2, 40, 9);
  manager().flushAllLog();
  ASSERT_TRUE(outcomes.waitFor(1));
  EXPECT_EQ(outcomes.all()[0].success, c.accepted);
  EXPECT_EQ(flagsOf("applog"), c.accepted ? "11" : "00");
  EXPECT_EQ(pendingTexts("").size(), c.accepted ? 0u : 2u);
  EXPECT_EQ(manager().uploadPauseTimeForTesting(), 0);
}

// Two rows are the reverse of the table for business types: a 200 status wins over a body saying
// 500, and a 500 status fails although the body says 200.
INSTANTIATE_TEST_SUITE_P(Table, ZRLogUploadPlainAnswers,
                         ::testing::Values(PlainAnswerCase{"Ok", 200, "", true},
                                           PlainAnswerCase{"OkCode500", 200, R"({"code":500})", true},
                                           PlainAnswerCase{"NoContent", 204, "", true},
                                           PlainAnswerCase{"ServerError", 500, "", false},
                                           PlainAnswerCase{"ServerErrorCode200", 500, R"({"code":200})", false},
                                           PlainAnswerCase{"NotFound", 404, "", false}),
                         [](const auto& p) { return std::string(p.param.label); });

// --- Pauses ------------------------------------------------------------------------------

TEST(ZRLogUploadPause, AConnectionErrorRefusesEveryUploadFor25Seconds) {
  platform::testing::TestClock clock;
  auto sink = testing::installRecordingSink();
  TestGateway gateway;
  UploadOutcomes outcomes;
  const std::string dead = deadUploadURL();

  const auto lines = writeRecords("paused", 3);
  // The test clock moves only when advanced, so this is also the time at which the connection
  // fails, and the end of the pause can be compared exactly with start + 25.
  const double start = platform::monotonicTime();
  // The dead address is given for this one trigger. Later triggers pass none and go to the live
  // gateway, so the request count of 0 below shows the pause at work and not a wrong address.
  manager().triggerUploadForBizType("paused", dead);
  ASSERT_TRUE(outcomes.waitFor(1));
  EXPECT_FALSE(outcomes.all()[0].success);
  EXPECT_DOUBLE_EQ(manager().uploadPauseTimeForTesting(), start + 25);
  EXPECT_EQ(pendingTexts("paused"), lines);
  EXPECT_TRUE(sink->containsFragment("LogMonitor", "LogUpload,failed,event=default,bizType=paused,httpCode=unknown"));

  // Within the 25 s nothing goes out, to any address.
  clock.advance(24.5);
  manager().triggerUploadForBizType("paused");
  writeRecords("", 1, 40, 9);
  manager().flushAllLog();
  // The flag starts as false and is read right after the call with no wait in between. It can only
  // become true if the callback runs with false before uploadData returns.
  bool refused = false;
  manager().uploadData(platform::Bytes{'x'}, "paused", "default", "", [&](bool ok) { refused = !ok; });
  EXPECT_TRUE(refused) << "the callback gets NO at once";
  drainExecutor();
  EXPECT_EQ(pendingTexts("paused"), lines);
  EXPECT_EQ(pendingTexts("").size(), 1u);
  // Uploads refused during the pause do not show up as outcomes, so the count stays at the one
  // real attempt.
  EXPECT_EQ(outcomes.count(), 1u);
  EXPECT_EQ(gateway->requestCount(Endpoint::Log), 0u);

  // After it, the records go out.
  clock.advance(1);
  // The clock now stands at 25.5 s after the failure, half a second beyond the pause. The refused
  // trigger left the three records in their list, so this one finds them all.
  manager().triggerUploadForBizType("paused");
  ASSERT_TRUE(outcomes.waitFor(2));
  EXPECT_TRUE(outcomes.all()[1].success);
  EXPECT_EQ(flagsOf("paused"), "111");
  EXPECT_EQ(testing::joinedRecords(gateway->records({.bizCode = "paused"})), concat(lines));
}

TEST(ZRLogUploadPause, AConnectionErrorWithoutBizTypeIsReportedAndPauses) {
  platform::testing::TestClock clock;
  auto sink = testing::installRecordingSink();
  UploadOutcomes outcomes;
  // flushAllLog takes no address, so for the list without a business type the dead one has to be
  // set as the log server's address.
  ZRLogSetLogServerURL(deadUploadURL());
  writeRecords("", 2, 40, 9);
  manager().flushAllLog();
  ASSERT_TRUE(outcomes.waitFor(1));
  EXPECT_FALSE(outcomes.all()[0].success);
  EXPECT_TRUE(sink->containsFragment("LogMonitor", "uploadData,connectionError:Error Domain=URLErrorDomain"));
  EXPECT_TRUE(sink->contains("LogMonitor", "uploadData,bizType is empty"));
  EXPECT_DOUBLE_EQ(manager().uploadPauseTimeForTesting(), platform::monotonicTime() + 25);
  EXPECT_EQ(pendingTexts("").size(), 2u);
}

struct SuspendCase {
  const char* label;
  std::int32_t seconds;
  // How long the pause really holds. Requests from 1 to 60 are taken as they are; anything outside
  // falls back to 10, so 0, 61 and -5 all last 10 seconds.
  double lasts;
};

void PrintTo(const SuspendCase& c, std::ostream* out) { *out << c.label; }

class ZRLogUploadSuspend : public ::testing::TestWithParam<SuspendCase> {};

TEST_P(ZRLogUploadSuspend, PausesForOneToSixtySecondsElseTen) {
  const SuspendCase& c = GetParam();
  platform::testing::TestClock clock;
  TestGateway gateway;
  writeRecords("held", 2);
  manager().suspendLogUploadingForSeconds(c.seconds);
  EXPECT_FALSE(manager().uploadableByUser());
  // Starting from true makes the check strict: if the callback were never called, the value would
  // stay true and the test would fail.
  bool accepted = true;
  manager().uploadData(platform::Bytes{'x'}, "held", "default", "", [&](bool ok) { accepted = ok; });
  EXPECT_FALSE(accepted);
  manager().triggerUploadForBizType("held");
  drainExecutor();
  EXPECT_EQ(pendingTexts("held").size(), 2u);

  // The pause is probed half a second before its end and exactly at it. With one second requested,
  // uploads are still refused at 0.5 and allowed at 1.0, so the end itself no longer belongs to
  // the pause. Steps of 0.5 are exact in binary, so rounding plays no part.
  clock.advance(c.lasts - 0.5);
  EXPECT_FALSE(manager().uploadableByUser());
  clock.advance(0.5);
  EXPECT_TRUE(manager().uploadableByUser());
  EXPECT_EQ(gateway->requestCount(Endpoint::Log), 0u);
}

INSTANTIATE_TEST_SUITE_P(Seconds, ZRLogUploadSuspend,
                         ::testing::Values(SuspendCase{"Zero", 0, 10}, SuspendCase{"One", 1, 1},
                                           SuspendCase{"Thirty", 30, 30}, SuspendCase{"Sixty", 60, 60},
                                           SuspendCase{"SixtyOne", 61, 10}, SuspendCase{"Negative", -5, 10}),
                         [](const auto& p) { return std::string(p.param.label); });

// The end of each pause must be judged against the latest request. If the first pause simply
// switched uploading back on when it ran out, uploads would resume at 30 although the second call
// holds them until 40.
TEST(ZRLogUploadSuspendOverlap, AnEarlierPauseDoesNotEndALaterOne) {
  platform::testing::TestClock clock;
  manager().suspendLogUploadingForSeconds(30);
  clock.advance(10);
  manager().suspendLogUploadingForSeconds(30);  // now until 40
  clock.advance(25);                            // 35: the first pause's end has passed
  EXPECT_FALSE(manager().uploadableByUser());
  clock.advance(5);
  EXPECT_TRUE(manager().uploadableByUser());

  // At 40 a pause until 60 is set and cancelled at once, then one of 5 s is set. Uploading is
  // allowed again at 45, which shows that resuming discards the 20 s pause instead of leaving its
  // end to apply later.
  manager().suspendLogUploadingForSeconds(20);
  manager().resumeLogUploading();
  EXPECT_TRUE(manager().uploadableByUser());
  manager().suspendLogUploadingForSeconds(5);
  clock.advance(5);
  EXPECT_TRUE(manager().uploadableByUser());
}

// --- Records in flight -------------------------------------------------------------------

TEST(ZRLogUploadInFlight, ARecordInFlightIsNeverPartOfASecondBatch) {
  platform::testing::TestClock clock;
  TestGateway gateway;
  UploadOutcomes outcomes;
  // The answer is held for five seconds of the test clock, so the first batch stays in flight
  // until the test moves the clock, however slowly the steps in between run.
  gateway->script(Endpoint::Log, ScriptedAnswer::delayed(5000));

  const auto first = writeRecords("flight", 5);
  manager().triggerUploadForBizType("flight");
  ASSERT_TRUE(gateway->waitForRequests(Endpoint::Log, 1, 30));
  // A batch's records leave the pending list and are held in this set until the answer is booked.
  // It is read on the executor, like the lists.
  EXPECT_EQ(onExecutor([] { return manager().uploadingIndex().size(); }), 5u);
  // Triggers and flushes again while the first batch waits for its answer.
  const auto second = writeRecords("flight", 2);
  // This trigger may take only the two new records. The flush and the trigger for all lists that
  // follow then find nothing left in this list, so three requests add just one more batch.
  manager().triggerUploadForBizType("flight");
  manager().flushAllLog();
  manager().triggerUploadAllForEvent("default", "");
  drainExecutor();
  ASSERT_TRUE(testing::advanceUntilEnded(clock, outcomes, 2));
  drainExecutor();
  EXPECT_EQ(outcomes.count(), 2u);

  // Multisets are used because the order of the batches is not fixed, and because a record stored
  // twice would appear twice and break the comparison, where a plain set would hide it.
  std::multiset<std::size_t> batchSizes;
  for (const auto& upload : gateway->uploads()) batchSizes.insert(upload.recordCount);
  EXPECT_THAT(batchSizes, ::testing::ElementsAre(2u, 5u));
  std::multiset<std::string> stored;
  // The gateway stores a record's text without its closing "$$", so it is put back before the
  // texts are compared with the written ones.
  for (const auto& record : gateway->records()) stored.insert(record.text + "$$");
  std::multiset<std::string> written(first.begin(), first.end());
  written.insert(second.begin(), second.end());
  EXPECT_EQ(stored, written);
  EXPECT_EQ(flagsOf("flight"), "1111111");
  EXPECT_EQ(onExecutor([] { return manager().uploadingIndex().size(); }), 0u);
}

// --- Triggers and flushes ----------------------------------------------------------------

TEST(ZRLogUploadTriggers, NothingPendingIsIgnoredAndSendsNothing) {
  auto sink = testing::installRecordingSink();
  TestGateway gateway;
  manager().triggerUploadForBizType("empty", "boot", "");
  drainExecutor();
  EXPECT_TRUE(sink->contains("LogMonitor", "VeskLogInterface,apiCall,triggerUploadForBizType:empty"));
  EXPECT_TRUE(sink->contains("LogMonitor", "VeskLogInterface,triggerUploadForBizType:empty,count=0,ignored"));
  // The line about a starting upload must be missing as well: the empty list is noticed before
  // anything is announced or sent.
  EXPECT_FALSE(sink->containsFragment("LogMonitor", "Trigger upload"));
  EXPECT_EQ(gateway->requestCount(Endpoint::Log), 0u);
}

TEST(ZRLogUploadTriggers, ATriggerRunsOnTheExecutorInQueueModeToo) {
  auto sink = testing::installRecordingSink();
  ZRLogSerialExecutor::sharedExecutor().setSingleThreadEnable(false);
  // The waiting task blocks the executor, so a trigger queued behind it cannot run until the
  // signal. The event is shared with the task, which keeps it alive for as long as either side
  // needs it.
  auto gate = std::make_shared<platform::Event>();
  ZRLogSerialExecutor::executeTaskAsync([gate] { gate->wait(); });
  manager().triggerUploadForBizType("queued");
  // The host's serial queue is no longer the executor's worker: the trigger must not run there.
  host::VeskLogSerialQueue::enqueueTaskSync([] {});
  // The synchronous task above returns only after what was queued before it on the host's serial
  // queue. Had the trigger gone there, its line would already be recorded; it appears only once
  // the gate opens, which places the trigger on the executor.
  EXPECT_FALSE(sink->containsFragment("LogMonitor", "triggerUploadForBizType:queued,count=0,ignored"));
  gate->signal();
  drainExecutor();
  EXPECT_TRUE(sink->contains("LogMonitor", "VeskLogInterface,triggerUploadForBizType:queued,count=0,ignored"));
}

TEST(ZRLogUploadTriggers, FlushSendsEveryListWithTheEventAndTheDefaultForTheListWithout) {
  auto sink = testing::installRecordingSink();
  TestGateway gateway;
  UploadOutcomes outcomes;
  writeRecords("one", 2);
  writeRecords("two", 1);
  writeRecords("", 1, 40, 9);
  manager().triggerUploadAllForEvent("boot", "");
  ASSERT_TRUE(outcomes.waitFor(3));
  std::map<std::string, std::optional<std::string>> events;
  // Uploads are keyed by business type, with "" for the list without one. The map makes the order
  // of arrival irrelevant and keeps "no event header" (nullopt) apart from an empty event.
  for (const auto& upload : gateway->uploads()) events[upload.bizCode.value_or("")] = upload.event;
  EXPECT_EQ(events,
            (std::map<std::string, std::optional<std::string>>{{"", std::nullopt}, {"one", "boot"}, {"two", "boot"}}));
  EXPECT_TRUE(sink->contains("LogMonitor", "Trigger upload, event = boot, bizType = one, count = 2, url = "));
}

// What decides is the first entry of a profile's "event" list: "gotoBackground" in front goes out,
// the same word in second place does not. A profile with an empty list or no list holds its
// records back. A business type with no profile, or one that is not a dictionary, is sent, and so
// is the list without a business type.
TEST(ZRLogUploadTriggers, TheBackgroundFlushFollowsTheEventRule) {
  TestGateway gateway;
  UploadOutcomes outcomes;
  const std::vector<std::string> bizTypes = {"bgFirst", "bgOther", "bgEmpty", "bgNoEvent", "bgNotDict", "bgAbsent"};
  for (const auto& bizType : bizTypes) writeRecords(bizType, 1);
  writeRecords("", 1, 40, 9);
  ZRLogSetStoredSwitchForTesting({
      {"bgFirst", platform::Dictionary{{"event", platform::Array{"gotoBackground", "default"}}}},
      {"bgOther", platform::Dictionary{{"event", platform::Array{"default", "gotoBackground"}}}},
      {"bgEmpty", platform::Dictionary{{"event", platform::Array{}}}},
      {"bgNoEvent", platform::Dictionary{{"maxLogCount", 5}}},
      {"bgNotDict", "gotoBackground"},
  });
  manager().flushLogsWhenEnterBg();
  ASSERT_TRUE(outcomes.waitFor(4));
  // Four outcomes are expected, and the drain lets remaining executor work finish before the
  // uploads are read, so that a list which should have been held has a chance to show up.
  drainExecutor();
  std::map<std::string, std::optional<std::string>> events;
  for (const auto& upload : gateway->uploads()) events[upload.bizCode.value_or("")] = upload.event;
  EXPECT_EQ(events, (std::map<std::string, std::optional<std::string>>{{"", std::nullopt},
                                                                       {"bgAbsent", "gotoBackground"},
                                                                       {"bgFirst", "gotoBackground"},
                                                                       {"bgNotDict", "gotoBackground"}}));
  for (const char* held : {"bgOther", "bgEmpty", "bgNoEvent"}) EXPECT_EQ(pendingTexts(held).size(), 1u) << held;
}

// --- The failure record ----------------------------------------------------------------

TEST(ZRLogUploadFailureRecord, AFailedUploadBecomesOneLogMonitorRecordButNotForLogMonitor) {
  auto sink = testing::installRecordingSink();
  TestGateway gateway;
  UploadOutcomes outcomes;
  // Two refusals are queued, one for the "behavior" batch and one for the later "LogMonitor"
  // batch. With only one, the second upload would be accepted and its failure path never taken.
  gateway->script(Endpoint::Log, ScriptedAnswer::reply(200, R"({"code":500})"), 2);

  writeRecords("behavior", 3);
  manager().triggerUploadForBizType("behavior");
  ASSERT_TRUE(outcomes.waitFor(1));
  const auto url = gateway.uploadURL();
  // The reported zipLength is the size of the compressed body as posted, so it is taken from what
  // the gateway received and not from the record texts.
  const std::string zipLength = std::to_string(gateway->uploads()[0].bodySize);
  EXPECT_TRUE(sink->contains("LogMonitor",
                             "LogUpload,failed,event=default,bizType=behavior,httpCode=200,vrexCode=500,url=" + url +
                                 ",zipLength=" + zipLength + ",errorMsg=,error="));
  drainExecutor();  // the record is written on the executor
  // One drain covers the tasks queued so far; a task that itself queues the writing of the record
  // needs a second one.
  drainExecutor();
  ASSERT_EQ(pendingTexts("LogMonitor").size(), 1u);
  EXPECT_EQ(testing::recordTexts("LogMonitor").size(), 1u);

  // A failed upload of the "LogMonitor" records is only a diagnostic line.
  manager().triggerUploadForBizType("LogMonitor");
  ASSERT_TRUE(outcomes.waitFor(2));
  drainExecutor();
  drainExecutor();
  EXPECT_TRUE(sink->containsFragment("LogMonitor", "LogUpload,fail,params=("));
  // The count must stay at 1. If a failed "LogMonitor" upload wrote a further "LogMonitor" record,
  // each failure would produce new material to upload, and a gateway that keeps refusing would
  // make the list feed itself.
  EXPECT_EQ(testing::recordTexts("LogMonitor").size(), 1u);
  EXPECT_EQ(pendingTexts("LogMonitor").size(), 1u);
}

TEST(ZRLogUploadDiagnostics, CodesOfTheAnswerAndTheError) {
  auto sink = testing::installRecordingSink();
  platform::URLResponse response;
  response.statusCode = 503;
  // The word "success" follows the first argument even with a status of 503. The body's code is
  // printed as it comes, here the string "404", separately from the HTTP status.
  manager().monitorUploadWithRetValue(true, "b", "e", 12, "u", response,
                                      platform::Value(platform::Dictionary{{"code", "404"}}), std::nullopt);
  EXPECT_TRUE(sink->contains(
      "LogMonitor",
      "LogUpload,success,event=e,bizType=b,httpCode=503,vrexCode=404,url=u,zipLength=12,errorMsg=,error="));
  // A status of -1 stands for no HTTP answer and is printed as "unknown", as is a code that is
  // JSON null. With both texts in the error, errorMsg takes the failure reason, "refused", and the
  // description appears only inside the error's own text.
  response.statusCode = -1;
  const platform::Error error("URLErrorDomain", -1004,
                              {{"LocalizedDescription", "Could not connect"}, {"LocalizedFailureReason", "refused"}});
  manager().monitorUploadWithRetValue(false, "LogMonitor", "", 0, "", response,
                                      platform::Value(platform::Dictionary{{"code", platform::Value::null()}}), error);
  const std::string prefix =
      "LogUpload,failed,event=,bizType=LogMonitor,httpCode=unknown,vrexCode=unknown,url=,"
      "zipLength=0,errorMsg=refused,error=Error Domain=URLErrorDomain Code=-1004";
  EXPECT_TRUE(sink->containsFragment("LogMonitor", prefix));
  EXPECT_TRUE(sink->containsFragment("LogMonitor", "errorMsg = \"Could not connect\""));
  manager().monitorTriggerUploadWithEvent("maxLogCount", "b", 40, "");
  EXPECT_TRUE(sink->contains("LogMonitor", "Trigger upload, event = maxLogCount, bizType = b, count = 40, url = "));
}

// Each key has its own counter starting at 1, so asking for "b" in between does not disturb "a".
// The empty key has no counter and always gives an empty string.
TEST(ZRLogUploadHeaderCounters, CountPerKey) {
  EXPECT_EQ(manager().logIndexForHeader(""), "");
  EXPECT_EQ(manager().logIndexForHeader("a"), "1");
  EXPECT_EQ(manager().logIndexForHeader("a"), "2");
  EXPECT_EQ(manager().logIndexForHeader("b"), "1");
  EXPECT_EQ(manager().logIndexForHeader(""), "");
  EXPECT_EQ(manager().logIndexForHeader("a"), "3");
}

// --- Refused answers: the back-off of a list ---------------------------------------------

// Waits until no batch is in flight any more and its answer has been booked.
void settleUploads(UploadOutcomes& outcomes) {
  // The loop is bounded, so a batch that never ends cannot hang the test; the checks after it fail
  // instead.
  for (int round = 0; round < 100; ++round) {
    drainExecutor();
    if (onExecutor([] { return manager().uploadingIndex().empty(); })) break;
    // Waits for one outcome more than there are now. The result is ignored on purpose: the outcome
    // may have arrived just before the call, so the next round looks at the set in flight again
    // and decides from that.
    outcomes.waitFor(outcomes.count() + 1, 1);
  }
  drainExecutor();  // the failure record of the last answer
}

// One record on the write path, with the default count threshold; then settled.
void writeThroughThreshold(const std::string& bizType, UploadOutcomes& outcomes) {
  static int serial = 0;
  // No threshold is passed, unlike in writeRecords, so the usual count limit applies and the write
  // itself can start an upload. Settling after each write means that the answer to one post is
  // booked before the next write is judged.
  manager().writeLogWithContext(
      makeContext(bizType.empty() ? 9 : 16, bizType, "threshold#" + std::to_string(serial++) + "$$"));
  settleUploads(outcomes);
}

// Posts of the list of `bizType` ("" for the list without) and the record copies they carried.
std::pair<std::size_t, std::size_t> postsAndCopies(TestGateway& gateway, const std::string& bizType) {
  std::size_t posts = 0, copies = 0;
  for (const auto& upload : gateway->uploads()) {
    // Only the asked list is counted. Failure records collect under "LogMonitor", and a batch of
    // those must not be mistaken for a repeated post of the refused list.
    if (upload.bizCode.value_or("") != bizType) continue;
    ++posts;
    copies += upload.recordCount;
  }
  return {posts, copies};
}

struct RefusalCase {
  const char* label;
  std::string bizType;
  int status;
  std::string body;
  // The count at which a write posts the list by itself: 40 with a business type and 100 without,
  // in the cases below.
  std::size_t threshold;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }

class ZRLogUploadRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Every write past the threshold used to post the whole list again: 60 writes
// against {"code":500} made 21 posts of 1,050 record copies. Now the list waits
// after the first refusal, and every record is still stored.
TEST_P(ZRLogUploadRefusals, WritesPastTheThresholdDoNotPostARefusedListAgain) {
  const RefusalCase& c = GetParam();
  // The clock is never advanced in this test, so the wait after the first refusal cannot run out,
  // and a second post could only come from a write that ignores the wait.
  platform::testing::TestClock clock;
  TestGateway gateway;
  UploadOutcomes outcomes;
  gateway->script(Endpoint::Log, ScriptedAnswer::reply(c.status, c.body), 1000);

  // With a threshold of 40 this makes 60 writes. The 40th posts 40 records and is refused; the
  // other 20 only join the list, leaving one post, 40 copies and 60 pending records.
  const std::size_t writes = c.threshold + 20;
  for (std::size_t i = 0; i < writes; ++i) writeThroughThreshold(c.bizType, outcomes);

  EXPECT_EQ(postsAndCopies(gateway, c.bizType), std::make_pair(std::size_t{1}, c.threshold));
  EXPECT_EQ(outcomes.successes(), 0u);
  EXPECT_EQ(pendingTexts(c.bizType).size(), writes);
  EXPECT_EQ(testing::recordTexts(c.bizType.empty() ? "applog" : c.bizType).size(), writes);
  // One refused batch leaves exactly one failure record, however many writes follow. The case
  // without a business type is not checked for one.
  if (!c.bizType.empty()) {
    EXPECT_EQ(testing::recordTexts("LogMonitor").size(), 1u);
  }
  // Answers, not connection errors: nothing else is paused.
  EXPECT_EQ(manager().uploadPauseTimeForTesting(), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, ZRLogUploadRefusals,
                         ::testing::Values(RefusalCase{"Code500", "storm", 200, R"({"code":500})", 40},
                                           RefusalCase{"NotJson", "storm", 200, "not json", 40},
                                           RefusalCase{"WithoutBizTypeStatus500", "", 500, "", 100}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST(ZRLogUploadBackOff, DoublesUpToFiveMinutesFlushesStillTryAndAnAcceptedBatchStartsAgain) {
  platform::testing::TestClock clock;
  TestGateway gateway;
  UploadOutcomes outcomes;
  const std::string bizType = "backoff";
  gateway->script(Endpoint::Log, ScriptedAnswer::reply(200, R"({"code":500})"), 1000);
  // Counts the posts of this list alone, so uploads of other lists cannot shift the expected
  // numbers.
  auto posts = [&] { return postsAndCopies(gateway, bizType).first; };

  for (int i = 0; i < 40; ++i) writeThroughThreshold(bizType, outcomes);
  ASSERT_EQ(posts(), 1u);

  // Each wait ends on the test clock: just before it no write posts, at its end one does.
  std::size_t expected = 1;
  // Each refusal doubles the wait from 5 s: after 160 the next would be 320, but it is capped at
  // 300 and stays there, hence the second 300. A wait starts at the refusal that ended the one
  // before, so the clock needs only the wait itself in each round.
  for (double wait : {5, 10, 20, 40, 80, 160, 300, 300}) {
    clock.advance(wait - 0.5);
    writeThroughThreshold(bizType, outcomes);
    EXPECT_EQ(posts(), expected) << "within a wait of " << wait << " s";
    clock.advance(0.5);
    writeThroughThreshold(bizType, outcomes);
    // GoogleTest evaluates each argument once, so the increment inside the macro takes effect
    // exactly once. The same goes for the "+= 2" further down.
    EXPECT_EQ(posts(), ++expected) << "at the end of a wait of " << wait << " s";
  }

  // Asked for explicitly, the list is tried at once, and the wait does not grow.
  manager().triggerUploadForBizType(bizType);
  settleUploads(outcomes);
  manager().flushAllLog();
  settleUploads(outcomes);
  EXPECT_EQ(posts(), expected += 2);
  // The clock stood still during the two explicit tries, so 299.5 s is just short of the 300 s
  // that were already running. Although two more refusals came in, the next automatic post is due
  // at 300 and no later.
  clock.advance(299.5);
  writeThroughThreshold(bizType, outcomes);
  EXPECT_EQ(posts(), expected);
  clock.advance(0.5);
  writeThroughThreshold(bizType, outcomes);
  EXPECT_EQ(posts(), ++expected);

  // An accepted batch ends the back-off: the next refusal waits 5 s again.
  gateway->clearScripts();
  // The list is still in its wait, so a write would not post it. An explicit flush ignores the
  // wait and brings the accepting answer that ends the back-off.
  manager().flushAllLog();
  settleUploads(outcomes);
  ASSERT_TRUE(pendingTexts(bizType).empty());
  gateway->script(Endpoint::Log, ScriptedAnswer::reply(200, R"({"code":500})"), 1000);
  for (int i = 0; i < 40; ++i) writeThroughThreshold(bizType, outcomes);
  // Two posts were added: the accepted flush, and the 40th of the new writes. The flush emptied
  // the list, so the count towards the threshold began again at zero.
  EXPECT_EQ(posts(), expected += 2);
  clock.advance(4.5);
  writeThroughThreshold(bizType, outcomes);
  EXPECT_EQ(posts(), expected);
  clock.advance(0.5);
  writeThroughThreshold(bizType, outcomes);
  EXPECT_EQ(posts(), ++expected);
}

// --- Mends ------------------------------------------------------------------------------

TEST(ZRLogUploadMends, AFailedCompressionSendsNothingAndKeepsTheBatch) {
  TestGateway gateway;
  UploadOutcomes outcomes;
  // An empty result is how a compressor reports failure. The batch then ends before any request is
  // made, yet it still counts as an outcome, which is what the test waits for.
  manager().setUploadCompressorForTesting([](std::span<const std::uint8_t>) { return std::nullopt; });
  const auto lines = writeRecords("nozip", 3);
  manager().triggerUploadForBizType("nozip");
  ASSERT_TRUE(outcomes.waitFor(1));
  EXPECT_FALSE(outcomes.all()[0].success);
  EXPECT_EQ(gateway->requestCount(Endpoint::Log), 0u);
  EXPECT_EQ(pendingTexts("nozip"), lines);
  EXPECT_EQ(flagsOf("nozip"), "000");
  // The count is back at three: a batch that could not be sent has to restore it along with the
  // list, or the file would look more delivered than it is.
  EXPECT_EQ(unSyncCountOf("nozip"), 3u);
  EXPECT_EQ(manager().uploadPauseTimeForTesting(), 0);

  // Setting an empty function takes the failing compressor out again. The same three records then
  // go through, with no pause in the way, since the failure had nothing to do with the gateway.
  manager().setUploadCompressorForTesting({});
  manager().triggerUploadForBizType("nozip");
  ASSERT_TRUE(outcomes.waitFor(2));
  EXPECT_EQ(flagsOf("nozip"), "111");
}

TEST(ZRLogUploadMends, RecordsLeftInTheListKeepTheirCount) {
  TestGateway gateway;
  UploadOutcomes outcomes;
  // The last element of the list cannot go (its text cannot be read), so
  // what was gathered before it stays in the list for a later call.
  onExecutor([] {
    // The whole body runs on the executor because it works on the file and the list directly. The
    // list is a local one that the manager does not hold, so only the calls below can change it.
    auto file = ZRLogFileForContext(*makeContext(16, "drift", "x"), true);
    auto list = std::make_shared<ZRLogIndexArray>();
    for (const char* line : {"a$$", "b$$", "c$$"}) {
      list->push_back(file->writeLog(line));
      // Writing through the file directly does not raise the count of undelivered records, so it
      // is raised by hand, giving 3 for the three readable records.
      file->setUnSyncCount(file->unSyncCount() + 1);
    }
    // A copy is moved a million bytes further, beyond the end of the file, so that reading it
    // yields nothing. Changing the original instead would damage the element for "c$$", which has
    // to stay readable.
    auto unreadable = std::make_shared<ZRLogIndex>(*list->back());
    unreadable->offset += 1'000'000;
    list->push_back(unreadable);
    // A single call could hide a small error. If the count were lowered for gathered records that
    // then stay in the list, repeated calls would make it drift away from 3.
    for (int call = 0; call < 3; ++call) {
      manager().uploadLogInArray(list, "drift", "default", "");
      EXPECT_EQ(file->unSyncCount(), 3u) << "call " << call;
      EXPECT_EQ(list->size(), 4u);
    }
  });
  drainExecutor();
  EXPECT_EQ(outcomes.count(), 0u);
  EXPECT_EQ(gateway->requestCount(Endpoint::Log), 0u);
}

TEST(ZRLogUploadMends, ARecordDeliveredThroughTheCrashFileIsNotSentAgainFromItsList) {
  TestGateway gateway;
  UploadOutcomes outcomes;
  const auto lines = writeRecords("twice", 3);
  // The same records as index objects of their own, the way the start-up check finds them.
  auto file = onExecutor([] { return logFileBuffer().at("twice"); });
  // The records go out under business type "crash" with event "historyCheck", whatever the file's
  // name. The list "twice" knows nothing of this and still holds its own elements for the same
  // three records.
  manager().uploadCrashLogInFile(file);
  ASSERT_TRUE(outcomes.waitFor(1));
  EXPECT_TRUE(outcomes.all()[0].success);
  EXPECT_EQ(flagsOf("twice"), "111");

  // The trigger now meets records whose flags in the file are already '1'. They must be dropped
  // from the list without a post, so neither the gateway nor the number of outcomes changes.
  manager().triggerUploadForBizType("twice");
  drainExecutor();
  EXPECT_EQ(onExecutor([] { return manager().uploadingIndex().size(); }), 0u) << "a second batch is in flight";
  EXPECT_TRUE(pendingTexts("twice").empty());
  // Zero also shows that each record was taken off the count once, not a second time when its list
  // element was dropped.
  EXPECT_EQ(unSyncCountOf("twice"), 0u);
  EXPECT_EQ(outcomes.count(), 1u);
  const auto records = gateway->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(testing::joinedRecords(records), concat(lines));
  EXPECT_EQ(records[0].bizCode, "crash");
  EXPECT_EQ(records[0].event, "historyCheck");
}

struct HeaderInjectionCase {
  const char* label;
  std::string bizType;
  std::string userId;
};

void PrintTo(const HeaderInjectionCase& c, std::ostream* out) { *out << c.label; }

class ZRLogUploadHeaderInjection : public ::testing::TestWithParam<HeaderInjectionCase> {};

// A line break ends an HTTP header, so the rest of such a value would be read as a header of its
// own. The batch has to fail before anything is sent, with its records back in the list.
TEST_P(ZRLogUploadHeaderInjection, ALineBreakInAnOutsideValueFailsTheBatchWithoutAPause) {
  const HeaderInjectionCase& c = GetParam();
  TestGateway gateway;
  UploadOutcomes outcomes;
  ZRMonitorPointManager::sharedInstance().setUserID(c.userId);
  std::vector<std::string> lines;
  if (ZRLogBizTypeIsRefused(c.bizType)) {
    // The write refuses such a business type; records of it can still come
    // from a file written before, and the engine fails them just as safely.
    EXPECT_TRUE(writeRecords(c.bizType, 1).size() == 1 && pendingTexts(c.bizType).empty());
    lines = {"earlier-0$$", "earlier-1$$"};
    // GoogleTest's ASSERT macros return without a value and so cannot be used in a lambda that
    // returns bool. The lambda reports its result, and the test asserts on it afterwards.
    const bool written = onExecutor([&] {
      auto file = ZRLogFile::logFileWithName(c.bizType);
      if (!file) return false;
      file->setUploadable(true);
      for (const std::string& line : lines) {
        if (!file->writeLog(line)) return false;
      }
      // Takes the same way into the list as undelivered records found in a file of an earlier run.
      // Two records are too few to start an upload here, so they only wait, as the check below
      // confirms.
      manager().uploadUnsyncLogInFile(file, c.bizType);
      return true;
    });
    ASSERT_TRUE(written);
    ASSERT_EQ(pendingTexts(c.bizType), lines);
  } else {
    lines = writeRecords(c.bizType, 2);
  }
  manager().triggerUploadForBizType(c.bizType);
  ASSERT_TRUE(outcomes.waitFor(1));
  EXPECT_FALSE(outcomes.all()[0].success);
  EXPECT_EQ(gateway->requestCount(Endpoint::Log), 0u);
  EXPECT_EQ(pendingTexts(c.bizType), lines);
  EXPECT_EQ(manager().uploadPauseTimeForTesting(), 0) << "the gateway is not to blame";

  // Other uploads go on at once.
  ZRMonitorPointManager::sharedInstance().setUserID("plain");
  // The user id has to be a plain one by now: it goes into the headers of every upload with a
  // business type, so the old value would make this batch fail too.
  writeRecords("clean", 1);
  manager().triggerUploadForBizType("clean");
  ASSERT_TRUE(outcomes.waitFor(2));
  EXPECT_TRUE(outcomes.all()[1].success);
  const auto uploads = gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bizCode, "clean");
  for (const auto& [name, value] : uploads[0].headers) EXPECT_NE(name, "X-Injected");
}

// One case uses carriage return plus line feed, the other a lone line feed, so both forms of a
// line break are covered, each in a different header.
INSTANTIATE_TEST_SUITE_P(Values, ZRLogUploadHeaderInjection,
                         ::testing::Values(HeaderInjectionCase{"BizType", "biz\r\nX-Injected: 1", "user"},
                                           HeaderInjectionCase{"UserId", "biz", "user\nX-Injected: 1"}),
                         [](const auto& p) { return std::string(p.param.label); });

// --- Files of earlier runs and crash files ----------------------------------------------

TEST(ZRLogUploadHistory, UndeliveredRecordsOfAnEarlierFileJoinTheirList) {
  auto sink = testing::installRecordingSink();
  TestGateway gateway;
  UploadOutcomes outcomes;
  // Writes through the file object and not through the manager, so the records exist on disk but
  // in no list, as after a restart. The returned indexes let the test mark single records as
  // delivered.
  auto earlier = [](const std::string& name, int records) {
    auto file = ZRLogFile::logFileWithName(name);
    file->setUploadable(true);
    std::vector<std::shared_ptr<ZRLogIndex>> indexes;
    onExecutor([&] {
      for (int i = 0; i < records; ++i) indexes.push_back(file->writeLog(name + "-" + std::to_string(i) + "$$"));
    });
    return std::make_pair(file, indexes);
  };

  // Below the trigger: the records wait in the list; the filter picks.
  auto [held, heldIndexes] = earlier("hist", 3);
  // The init captures turn the structured bindings into ordinary references, because not every
  // compiler lets a lambda capture such a binding by name.
  onExecutor([&, &heldIndexes = heldIndexes, &held = held] { held->markIndex(*heldIndexes[0]); });
  manager().uploadUnsyncLogInFile(held, "hist", [](const ZRLogIndex& index) { return index.offset > 0; });
  // The count comes from what was found in the file: three records, less the one already
  // delivered.
  EXPECT_EQ(held->unSyncCount(), 2u);
  EXPECT_THAT(pendingTexts("hist"), ::testing::ElementsAre("hist-1$$", "hist-2$$"));
  EXPECT_TRUE(sink->containsFragment("LogMonitor", "found unsyncLogInFile,file: name = hist"));

  // At the profile's trigger count they go, with event "historyCheck".
  ZRLogSetStoredSwitchForTesting({{"histtwo", platform::Dictionary{{"maxLogCount", 2}}}});
  auto [due, dueIndexes] = earlier("histtwo", 2);
  manager().uploadUnsyncLogInFile(due, "histtwo");
  // The file's trigger count is taken from the profile's "maxLogCount". The two undelivered
  // records reach it, so they are sent at once instead of waiting as the two of "hist" do.
  EXPECT_EQ(due->triggerCount(), 2u);
  ASSERT_TRUE(outcomes.waitFor(1));
  EXPECT_TRUE(sink->containsFragment("LogMonitor", "do start uploadUnsyncLogInFile,file: name = histtwo"));
  const auto uploads = gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].event, "historyCheck");
  EXPECT_EQ(uploads[0].recordCount, 2u);

  // Nothing undelivered: the file is finished; a finished file is left alone.
  auto [done, doneIndexes] = earlier("histdone", 1);
  onExecutor([&, &doneIndexes = doneIndexes, &done = done] { done->markIndex(*doneIndexes[0]); });
  manager().uploadUnsyncLogInFile(done, "histdone");
  // With its only record delivered, the file itself is marked as finished. The second call then
  // has to leave the file alone and must not put anything into a list.
  EXPECT_TRUE(onExecutor([&done = done] { return done->isMarked(); }));
  manager().uploadUnsyncLogInFile(done, "histdone");
  EXPECT_TRUE(pendingTexts("histdone").empty());
}

struct CrashFileCase {
  const char* label;
  // Without a value nothing is scripted, and the gateway gives its ordinary answer, which accepts
  // the batch.
  std::optional<ScriptedAnswer> answer;
  bool delivered;
};

void PrintTo(const CrashFileCase& c, std::ostream* out) { *out << c.label; }

class ZRLogUploadCrashFile : public ::testing::TestWithParam<CrashFileCase> {};

TEST_P(ZRLogUploadCrashFile, OneBatchOfEveryUndeliveredRecordNotQueuedAgain) {
  const CrashFileCase& c = GetParam();
  TestGateway gateway;
  UploadOutcomes outcomes;
  if (c.answer) gateway->script(Endpoint::Log, *c.answer);
  auto file = ZRLogFile::logFileWithName("crash");
  file->setUploadable(true);
  std::vector<std::shared_ptr<ZRLogIndex>> indexes;
  onExecutor([&] {
    // Makes three records of 50,002 bytes, filled with a, b and c. The middle one is marked as
    // delivered beforehand, so the batch must consist of the first and the third.
    for (int i = 0; i < 3; ++i) indexes.push_back(file->writeLog(std::string(50'000, 'a' + i) + "$$"));
    file->markIndex(*indexes[1]);
  });

  manager().uploadCrashLogInFile(file);
  ASSERT_TRUE(outcomes.waitFor(1));
  drainExecutor();
  EXPECT_EQ(outcomes.all()[0].success, c.delivered);
  const auto uploads = gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u) << "one batch, whatever its size";
  EXPECT_EQ(uploads[0].recordCount, 2u);
  EXPECT_EQ(uploads[0].bizCode, "crash");
  // After a refusal only the earlier mark remains, giving "010". The records are not put into a
  // list for another try; they stay undelivered in the file, where a later check can find them.
  EXPECT_EQ(flagsOf("crash"), c.delivered ? "111" : "010");
  EXPECT_TRUE(pendingTexts("crash").empty());
  // The set in flight must be empty after a refusal too, since a record left there would be
  // treated as still travelling.
  EXPECT_EQ(onExecutor([] { return manager().uploadingIndex().size(); }), 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, ZRLogUploadCrashFile,
                         ::testing::Values(CrashFileCase{"Accepted", std::nullopt, true},
                                           CrashFileCase{"Refused", ScriptedAnswer::reply(200, R"({"code":500})"),
                                                         false}),
                         [](const auto& p) { return std::string(p.param.label); });

// --- Addresses --------------------------------------------------------------------------

struct AddressCase {
  const char* label;
  platform::Dictionary info;
  // Whether the bundle's resources contain a "Settings.bundle" directory. The addresses chosen in
  // the preferences count only if it is there.
  bool settingsBundle;
  std::string newSelected;
  std::string oldSelected;
  std::string expectedNew;
  std::string expectedOld;
};

void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.label; }

class ZRLogUploadAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ZRLogUploadAddresses, BuiltInAddressesFollowTheBundle) {
  const AddressCase& c = GetParam();
  platform::Bundle::main().setInfoDictionary(c.info);
  if (c.settingsBundle) {
    const std::string resources = platform::homeDirectory() + "/resources";
    std::filesystem::create_directories(resources + "/Settings.bundle");
    platform::Bundle::main().setResourcePath(resources);
  }
  // An empty string in the table means that the preference is left unset, not that it is set to an
  // empty address.
  if (!c.newSelected.empty()) platform::Preferences::standard().set("kNewServiceSelected", c.newSelected);
  if (!c.oldSelected.empty()) platform::Preferences::standard().set("kOldServiceSelected", c.oldSelected);
  // Bundle, resource path and preferences all have to be in place before this first call, because
  // its result is kept.
  EXPECT_EQ(ZRLogGetNewLogServerURL(), c.expectedNew);
  EXPECT_EQ(ZRLogGetOldLogServerURL(), c.expectedOld);
  // Computed once: a later change of the preferences is not seen.
  platform::Preferences::standard().set("kNewServiceSelected", "http://changed/");
  EXPECT_EQ(ZRLogGetNewLogServerURL(), c.expectedNew);
}

const platform::Dictionary kWalletInfo{{"CFBundleName", "OrsaloWallet"}};

INSTANTIATE_TEST_SUITE_P(
    Bundles, ZRLogUploadAddresses,
    ::testing::Values(AddressCase{"Plain", {}, false, "", "", "http://127.0.0.1:8770/loggw/logUpload.do", ""},
                      AddressCase{"TestProduct",
                                  {{"Product ID", "IPHONE_1ND_DEV"}},
                                  false,
                                  "",
                                  "",
                                  "http://localhost:8770/loggw/logUpload.do",
                                  ""},
                      AddressCase{"WalletWithoutSettingsBundle", kWalletInfo, false, "http://n/", "http://o/",
                                  "http://127.0.0.1:8770/loggw/logUpload.do", ""},
                      AddressCase{"WalletSelected", kWalletInfo, true, "http://n/up", "http://o/log", "http://n/up",
                                  "http://o/log"},
                      AddressCase{"WalletDefaults", kWalletInfo, true, "", "",
                                  "http://127.0.0.1:8770/loggw/logUpload.do", "http://127.0.0.1:8770/loggw/log.do"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(ZRLogUploadAddressChoice, AShortAddressIsRefused) {
  platform::Bundle::main().setInfoDictionary(kWalletInfo);
  const std::string resources = platform::homeDirectory() + "/resources";
  std::filesystem::create_directories(resources + "/Settings.bundle");
  platform::Bundle::main().setResourcePath(resources);
  // The upload below names no address, so this preference is what it ends up with. The three
  // characters are refused at once and no request is tried.
  platform::Preferences::standard().set("kNewServiceSelected", "abc");
  std::optional<bool> result;
  manager().uploadData(platform::Bytes{'x'}, "biz", "default", "", [&](bool ok) { result = ok; });
  EXPECT_EQ(result, false);
}

TEST(ZRLogUploadAddressChoice, WithoutBizTypeNoConfiguredAddressIsNoAddress) {
  std::optional<bool> result;
  // There is a built-in address for uploads with a business type, but it does not serve as a
  // fallback here. The optional starts empty, so a callback that never ran would differ from one
  // that got false.
  manager().uploadData(platform::Bytes{'x'}, "", "default", "", [&](bool ok) { result = ok; });
  EXPECT_EQ(result, false);
}

struct SafeCase {
  const char* label;
  bool marked;  // the default address holds the test-environment host marker
};

void PrintTo(const SafeCase& c, std::ostream* out) { *out << c.label; }

class ZRLogUploadSafeAddress : public ::testing::TestWithParam<SafeCase> {};

TEST_P(ZRLogUploadSafeAddress, TheSecureGatewayReplacesABuiltInAddressOutsideTheTestEnvironment) {
  const SafeCase& c = GetParam();
  TestGateway secure(false);
  UploadOutcomes outcomes;
  // The built-in default leads nowhere; the "secure" setting is the live gateway.
  const std::string dead = deadUploadURL();
  // The setting takes only the part before "/loggw"; the path is added when the upload address is
  // built, as the path checked at the end shows for the secure gateway.
  ZRLogSetDefaultLogGateway(dead.substr(0, dead.find("/loggw")));
  ZRLogSetSecureLogGateway(secure->baseURL());
  // In the marked case the marker is the dead gateway's own host and port. The default address
  // contains it, counts as test environment and is kept, so the upload fails. The other marker
  // matches nothing, and the address is replaced.
  ZRLogSetTestEnvironmentHostMarker(c.marked ? platform::URL::parse(dead)->host() + ":" +
                                                   std::to_string(*platform::URL::parse(dead)->port())
                                             : std::string("test-env.invalid"));
  manager().setUseSafeURL(true);
  writeRecords("safe", 1);
  manager().triggerUploadForBizType("safe");
  ASSERT_TRUE(outcomes.waitFor(1));
  // Success by itself tells which address was used, since only the secure gateway is alive. The
  // request count below confirms it from the gateway's side.
  EXPECT_EQ(outcomes.all()[0].success, !c.marked);
  EXPECT_EQ(secure->requestCount(Endpoint::Log), c.marked ? 0u : 1u);
  if (!c.marked) {
    EXPECT_EQ(secure->uploads()[0].path, "/loggw/logUpload.do");
  }
}

INSTANTIATE_TEST_SUITE_P(Marker, ZRLogUploadSafeAddress,
                         ::testing::Values(SafeCase{"Replaced", false}, SafeCase{"TestEnvironmentKept", true}),
                         [](const auto& p) { return std::string(p.param.label); });

// --- Gzip ----------------------------------------------------------------------------------

TEST(ZRLogGZip, OneGzipMemberWithTheDefaultHeader) {
  // Empty input gives no result at all, not a gzip member with an empty body.
  EXPECT_EQ(ZRLogGZipCompress({}), std::nullopt);
  platform::Bytes random(300'000);
  platform::secureRandomBytes(random.data(), random.size());
  // The inputs cover a single byte, a long run that shrinks to very little, and random bytes that
  // do not shrink. For the last, the output is larger than the input, so a buffer of the input's
  // size would not be enough.
  const std::vector<platform::Bytes> inputs = {platform::Bytes{'a'}, platform::Bytes(100'000, 'z'), random};
  for (const platform::Bytes& input : inputs) {
    SCOPED_TRACE(input.size());
    auto zipped = ZRLogGZipCompress(input);
    ASSERT_TRUE(zipped.has_value());
    // Magic, deflate, no flags, no time, "maximum compression", Unix.
    ASSERT_GE(zipped->size(), 18u);
    // The lower bound of 18 is what gzip's framing takes: these ten header bytes and eight at the
    // end for checksum and length. It also makes taking the first ten bytes here valid.
    EXPECT_THAT(platform::Bytes(zipped->begin(), zipped->begin() + 10),
                ::testing::ElementsAre(0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3));
    // The last argument limits the inflated size to 1,048,576 bytes, well above the largest input
    // of 300,000, so the limit cannot be the cause of a failure here.
    auto inflated =
        gateway::gunzip(std::string_view(reinterpret_cast<const char*>(zipped->data()), zipped->size()), 1u << 20);
    ASSERT_TRUE(inflated.ok()) << inflated.error();
    EXPECT_EQ(inflated.value(), std::string(input.begin(), input.end()));
  }
}

}  // namespace
}  // namespace trelwick
