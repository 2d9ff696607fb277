// The monitor-point manager: value lists and key-value lists as behavior
// records (through the files the write path leaves), the old-key table, and
// the switch profile update a new user id asks for (counted, and once on the
// reference gateway's configuration endpoint).

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "LogTestSupport.h"
#include "gateway/Gateway.h"
#include "host/HostServices.h"
#include "host/testing/RecordingSink.h"
#include "platform/Value.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Interface/ZRMonitorPointManager.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace trelwick {
namespace {

using platform::Array;
using platform::Value;

using Fields = testing::LineFields;

// Waits for the executor to finish the queued writes before the file is read; without the drain
// the last records could still be missing. Fields are named by the formatter's key paths.
std::vector<Fields> behaviorRecords() {
  testing::drainExecutor();
  return testing::recordFields("behavior", ZRLogFormatter::keyPaths());
}

// Each text names its own list position, so a field that prints "v5" was filled from index 5.
Array numbered(std::size_t count) {
  Array values;
  for (std::size_t i = 0; i < count; ++i) values.emplace_back("v" + std::to_string(i));
  return values;
}

class ZRMonitorPointManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::HostServices services;
    services.sink = std::make_shared<host::testing::RecordingSink>();
    host::installHostServices(services);
    // The configuration is shared with the write path, so records written later carry "page-1" as
    // logCurrentViewID.
    ZRRemoteLogger::configuration().setObject(Value("page-1"), "logCurrentViewID");
  }

  // One shared instance serves every test here. A requester installed on it outlives the test body
  // unless it is reset, and so does the user id.
  ZRMonitorPointManager& manager() { return ZRMonitorPointManager::sharedInstance(); }

  platform::testing::TestClock clock_;
};

// List entries go to fields by position: index 0 to actionStatus, 1 to statusMsg, 2 to
// currentViewID. bizID and bizVersion lie between the last two but take no entry and print "-".
// Both the "three" case ("c") and the "longest" case ("v2") show this step.
TEST_F(ZRMonitorPointManagerTest, ValueListsFillTheBehaviorFieldsFromTheActionOn) {
  struct Case {
    std::string actionId;
    Array logData;
    // Holds just the fields worth checking for a case; fields left out of it are not compared.
    Fields expected;
  };
  const std::vector<Case> cases = {
      {"three",
       Array{"a", "b", "c"},
       {{"actionID", "three"},
        {"actionStatus", "a"},
        {"statusMsg", "b"},
        {"bizID", "-"},
        {"bizVersion", "-"},
        {"currentViewID", "c"},
        {"lastViewID", "-"}}},
      // Shorter lists are padded up to the two empty fields.
      {"none", Array{}, {{"actionID", "none"}, {"actionStatus", "-"}, {"statusMsg", "-"}, {"bizID", "-"}}},
      {"one", Array{"a"}, {{"actionID", "one"}, {"actionStatus", "a"}, {"statusMsg", "-"}, {"bizVersion", "-"}}},
      {"two", Array{"a", 7}, {{"actionID", "two"}, {"actionStatus", "a"}, {"statusMsg", "7"}, {"currentViewID", "-"}}},
      // The longest list reaches the last field; automatic fields keep their own values.
      {"longest",
       numbered(ZRMonitorPointManager::maxLogDataCount()),
       {{"currentViewID", "v2"},
        {"logID", "v4"},
        {"wapURL", "v5"},
        {"actionType", "u"},
        {"logType", "c"},
        {"stayDuration", "v8"},
        {"ucID", "v15"},
        {"logCurrentViewID", "page-1"},
        {"session_id", "v33"},
        {"resolution", ZRLogFormatter::resolutionString()}}},
  };
  // Pins the limit that the "longest" case relies on: 35 entries, "v0" to "v34". The refused list
  // below has 36.
  ASSERT_EQ(ZRMonitorPointManager::maxLogDataCount(), 35u);
  for (const Case& c : cases) manager().addLogDataWithType(c.actionId, c.logData);
  // One more than the fields allow: refused.
  manager().addLogDataWithType("too long", numbered(ZRMonitorPointManager::maxLogDataCount() + 1));

  const std::vector<Fields> records = behaviorRecords();
  // Also proves that the list of 36 left no record. It has to stop the test on failure, because
  // the loop below indexes records by case number and relies on write order.
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].actionId);
    for (const auto& [key, text] : cases[i].expected) EXPECT_EQ(records[i].at(key), text) << key;
  }
}

// Each pair is the value first, then its key. Old key names are exchanged on the way, so "seed-1"
// under actionSeed lands in logID and "12" under arg1 in stayDuration.
TEST_F(ZRMonitorPointManagerTest, KeyValueListsBecomeRecordsWithTranslatedKeys) {
  manager().addLogsAndKeys({"seed-1", "actionSeed", "12", "arg1", "clicked", "actionID", "status", "statusMsg"});
  // The first nothing ends the list.
  manager().addLogsAndKeys({"opened", "actionID", Value(), "after", "statusMsg"});
  // An odd count writes nothing.
  manager().addLogsAndKeys({"lonely", "actionID", "value without key"});
  // Zero is an even count, so unlike the list of three before it this one is written. Four calls
  // therefore leave three records.
  manager().addLogsAndKeys(Array{});

  const std::vector<Fields> records = behaviorRecords();
  ASSERT_EQ(records.size(), 3u);  // the empty list is a record without fields of its own
  EXPECT_EQ(records[0].at("logID"), "seed-1");
  EXPECT_EQ(records[0].at("stayDuration"), "12");
  EXPECT_EQ(records[0].at("actionID"), "clicked");
  EXPECT_EQ(records[0].at("statusMsg"), "status");
  EXPECT_EQ(records[0].at("logCurrentViewID"), "page-1");
  EXPECT_EQ(records[1].at("actionID"), "opened");
  // "after" stood behind the nothing, so it never reached the record.
  EXPECT_EQ(records[1].at("statusMsg"), "-");
  EXPECT_EQ(records[2].at("actionID"), "-");
}

// The result keeps length and order. A key without a newer name, such as "arg2", passes unchanged,
// and two entries may end up equal: recordTime and timestamp both give "timestamp".
TEST_F(ZRMonitorPointManagerTest, OldKeysAreExchangedForNewOnes) {
  const std::vector<std::string> old = {
      "recordTime", "logModleVersion", "actionSeed", "actionOwnerType", "logOwnerType", "arg1", "arg3", "arg5",
      "requestid",  "wqdid",           "arg2",       "timestamp"};
  const std::vector<std::string> expected = {"timestamp", "logModelVersion", "logID",         "actionType",
                                             "logType",   "stayDuration",    "renderConsume", "sourceID",
                                             "unitID",    "wqdID",           "arg2",          "timestamp"};
  EXPECT_EQ(ZRMonitorPointManager::translateKeysForBefore8_3VersionBug(old), expected);
}

TEST_F(ZRMonitorPointManagerTest, ANewUserIdAsksForOneLoginProfileUpdate) {
  std::mutex mutex;
  std::vector<std::string> reasons;
  // The callback refers to locals of this test, so it must be taken off the shared manager before
  // they go out of scope; the last statement does that.
  manager().setProfileUpdateRequester([&](std::string reason) {
    std::lock_guard lock(mutex);
    reasons.push_back(std::move(reason));
  });
  auto count = [&] {
    std::lock_guard lock(mutex);
    return reasons.size();
  };

  // The first count of 1 holds only if the manager does not already have this id. Repeating the id
  // asks for nothing.
  manager().setUserId("2088000000000001");
  manager().setUserId("2088000000000001");
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(manager().userID(), "2088000000000001");
  manager().setUserId("2088000000000002");
  EXPECT_EQ(count(), 2u);
  // Clearing the id is a change too and makes the third request; clearing it again is not.
  manager().setUserId(std::nullopt);
  manager().setUserId(std::nullopt);
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(manager().userID(), std::nullopt);
  // From here count() must not be called: it locks the same mutex, which is not recursive.
  std::lock_guard lock(mutex);
  EXPECT_EQ(reasons, (std::vector<std::string>(3, "login")));
  manager().setProfileUpdateRequester(nullptr);
}

// A failure the manager swallows reaches the diagnostic log, once, and the
// caller goes on: the id is set whatever the update request does.
TEST_F(ZRMonitorPointManagerTest, AFailedProfileUpdateRequestIsReportedOnceAndSwallowed) {
  struct Case {
    // One case throws a std::exception with a message, the other a plain int, which a handler for
    // std::exception would let through.
    std::function<void()> fail;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("no route"); }, "setUserId failed: no route"},
      {[] { throw 7; }, "setUserId failed: an exception not derived from std::exception"},
  };
  std::string userId = "2088000000000100";
  for (const auto& c : cases) {
    // A fresh sink for each case, so the comparison below sees this case's lines alone and a
    // second report would fail it.
    auto sink = std::make_shared<host::testing::RecordingSink>();
    host::HostServices services;
    services.sink = sink;
    host::installHostServices(services);
    manager().setProfileUpdateRequester([&](std::string) { c.fail(); });
    // Raises the last digit, "...100" to "...101" and then "...102". An unchanged id would ask for
    // no update and the failure would never happen.
    userId.back()++;

    EXPECT_NO_THROW(manager().setUserId(userId));
    EXPECT_EQ(manager().userID(), userId);
    EXPECT_EQ(sink->lines(), (std::vector<host::testing::RecordingSink::Line>{{"LogMonitor", 20000, c.line}}));
  }
  manager().setProfileUpdateRequester(nullptr);
}

TEST_F(ZRMonitorPointManagerTest, TheLoginUpdateFetchesTheProfileForTheNewUser) {
  gateway::Gateway gateway;
  ASSERT_TRUE(gateway.start());
  // Must come before setUserId, which starts the request. No requester is installed here, so the
  // manager's own update path runs.
  ZRLogSetConfigServerURL(gateway.url("/loggw/logConfig.do"));
  manager().setUserId("2088000000000009");
  // The request arrives on its own time. Stopping on failure keeps front() from being called on an
  // empty list.
  ASSERT_TRUE(gateway.waitForRequests(gateway::Endpoint::Config, 1, 20));
  EXPECT_EQ(gateway.configQueries().front().userId, "2088000000000009");
}

}  // namespace
}  // namespace trelwick
