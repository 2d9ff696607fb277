// The facade's write operations, checked through the records the write path
// leaves on disk (real behavior and performance formatters): extension value
// normalisation, routing and the merge rule, the level filter, automatic
// clicks of another page, performance records, ready-made dictionaries; and
// the action token, the converters, the switch pass-through and the date text.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LogTestSupport.h"
#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Sync.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Auto/ZRLogAutoContext.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Formatter/ZRLogFormatterPerformance.h"
#include "trelwick/ZRLog/ZRCrashLogParamHelper.h"
#include "trelwick/ZRLog/ZRLogEncoding.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRRemoteLoggerInternal.h"

namespace trelwick {

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;
using testing::drainExecutor;

// Handed out by the fake identifier service in SetUp and used again to recompute the expected
// action token.
constexpr std::string_view kDeviceId = "wqdid-test";

// One record of a log file: field name -> field text as printed.
using Record = std::map<std::string, std::string>;

// Cuts each line at its commas and names the pieces by their position in `keys`. With keys {x, y}
// the line "a,b$$" loses its "$$" and gives x=a, y=b.
std::vector<Record> recordsOf(std::string_view fileName, const std::vector<std::string>& keys) {
  std::vector<Record> out;
  for (const std::string& text : testing::recordTexts(fileName)) {
    std::string_view line = text;
    if (line.ends_with("$$")) line.remove_suffix(2);
    Record record;
    std::size_t field = 0;
    while (field < keys.size()) {
      // On the last piece find() returns npos, so substr() takes the rest of the line and the loop
      // ends.
      const std::size_t comma = line.find(',');
      record[keys[field++]] = std::string(line.substr(0, comma));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    // Naming by position is right only if the line has one field per key. A comma inside a value,
    // or a line from another formatter, would shift the names silently; the count exposes both.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1, keys.size())
        << "a line of another record kind: " << text;
    out.push_back(std::move(record));
  }
  return out;
}

// Drains first, so everything written before the call is in the file when it is read.
std::vector<Record> behaviorRecords(std::string_view fileName) {
  drainExecutor();
  return recordsOf(fileName, ZRLogFormatter::keyPaths());
}

// Same as the behavior reader but with the performance key list; reading a file with the wrong
// list trips the field count check.
std::vector<Record> performanceRecords(std::string_view fileName) {
  drainExecutor();
  return recordsOf(fileName, ZRLogFormatterPerformance::keyPaths());
}

// The record whose "logID" (behavior) or "MonitorSubType" (performance) is `id`.
std::optional<Record> recordWith(const std::vector<Record>& records, std::string_view key, std::string_view id) {
  // The first match wins and is returned as a copy, so tests give each record its own seed or
  // subtype within a file.
  for (const Record& record : records) {
    auto found = record.find(std::string(key));
    if (found != record.end() && found->second == id) return record;
  }
  return std::nullopt;
}

// Turns a missing record and a missing field into distinct texts. A failed comparison then says
// which of the two happened, and no empty optional is dereferenced.
std::string field(const std::optional<Record>& record, const std::string& key) {
  if (!record) return "<no record>";
  auto found = record->find(key);
  return found == record->end() ? "<no field>" : found->second;
}

// Installs a known device id and a recording sink for each test. Configuration and switches belong
// to the facade rather than to the fixture, so each test sets the entries it depends on.
class ZRRemoteLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identifiers = std::make_shared<host::testing::FakeMobileIdentifierService>();
    identifiers->identifier->wqdid = std::string(kDeviceId);
    host::HostServices services;
    services.sink = sink_;
    services.mobileIdentifier = identifiers;
    host::installHostServices(services);
  }

  ZRSafeMap& config() { return ZRRemoteLogger::configuration(); }

  platform::testing::TestClock clock_;
  std::shared_ptr<host::testing::RecordingSink> sink_ = std::make_shared<host::testing::RecordingSink>();
};

// --- Extension values ---------------------------------------------------------

TEST_F(ZRRemoteLoggerTest, ExtensionValuesAreNormalisedToFourTexts) {
  struct Case {
    std::string seed;
    Value extParams;
    std::vector<std::string> expected;  // stayDuration, arg2, renderConsume, arg4 as printed
  };
  // The empty "y" is left out when the inner dictionary becomes text, so the expected result is
  // "k=x:1" and not "k=x:1&y:".
  Dictionary nested{{"k", Value(Dictionary{{"x", "1"}, {"y", ""}})}};
  // Only a list of exactly four entries is taken over as it is. The list of two still shows its
  // texts, while the list of five shows none in these four fields. In "kinds" the inner list keeps
  // "a" and drops both the empty text and the number 3, yet a number standing directly in the list
  // prints as "7".
  const std::vector<Case> cases = {
      {"none", Value(), {"-", "-", "-", "-"}},
      {"notAList", Value(Dictionary{{"a", "b"}}), {"-", "-", "-", "-"}},
      {"two", Value(Array{"s1", "s2"}), {"s1", "s2", "-", "-"}},
      {"five", Value(Array{"1", "2", "3", "4", "5"}), {"-", "-", "-", "-"}},
      {"kinds",
       Value(Array{Value(Array{"a", "", 3}), Value(Dictionary{{"k", "v"}}), Value(nested), Value(7)}),
       {"a", "k=v", "k=x:1", "7"}},
      {"emptyTexts",
       Value(Array{"", Value(Array{""}), Value(Dictionary{{"k", Value(Dictionary{{"y", ""}})}}), 1.5}),
       {"-", "-", "-", "1.5"}},
  };
  // The seed ends up in logID, which is how the record of each case is found again.
  for (const Case& c : cases) ZRRemoteLogger::writeLogWithActionId("clicked", c.extParams, "app", c.seed, "uc");

  const auto records = behaviorRecords("behavior");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const auto record = recordWith(records, "logID", c.seed);
    EXPECT_EQ(field(record, "stayDuration"), c.expected[0]);
    EXPECT_EQ(field(record, "arg2"), c.expected[1]);
    EXPECT_EQ(field(record, "renderConsume"), c.expected[2]);
    EXPECT_EQ(field(record, "arg4"), c.expected[3]);
  }
}

// The list is changed in place. With a size other than four, the first four slots are blanked: two
// entries become two empty texts without padding, and of five only the last, "e", survives.
TEST(ZRRemoteLoggerProtect, ListsOtherThanFourLoseTheirFirstFourEntries) {
  Array two{"a", "b"};
  ZRRemoteLogger::protectExtentionParams(two);
  EXPECT_EQ(two, (Array{"", ""}));

  Array five{"a", Value(Array{"x"}), "c", "d", "e"};
  ZRRemoteLogger::protectExtentionParams(five);
  EXPECT_EQ(five, (Array{"", "", "", "", "e"}));

  // With exactly four entries each one is turned into text instead: a list is joined with "|",
  // null becomes "<null>", nothing becomes an empty text and true becomes "1".
  Array four{Value(Array{"x", "y"}), Value::null(), Value(), true};
  ZRRemoteLogger::protectExtentionParams(four);
  EXPECT_EQ(four, (Array{"x|y", "<null>", "", "1"}));
}

// --- Routing and merge ------------------------------------------------------------

TEST_F(ZRRemoteLoggerTest, RecordsAreFiledByBusinessTypeAndMergeRule) {
  // "YeS" checks that the merge value is compared without regard to case. "shop" has no entry on
  // purpose, so it keeps a file of its own.
  ZRLogSetStoredSwitchForTesting(Dictionary{
      {"automation2", Value::dictionary()},
      {"merged", Value(Dictionary{{"merge", "YeS"}})},
      {"notMerged", Value(Dictionary{{"merge", "no"}})},
  });
  struct Case {
    std::string seed;
    std::string actionId;
    std::string bizType;
    std::string file;
    std::string actionType;
    std::int32_t logType;
  };
  // An empty type, "u" and a merged type all end in the behavior file with action type "u". An
  // automatic click ignores its type "shop", goes to automation2 and has log type 18 instead of
  // 16. Other types name both the file and the action type.
  const std::vector<Case> cases = {
      {"u", "clicked", "u", "behavior", "u", 16},
      {"empty", "clicked", "", "behavior", "u", 16},
      {"autoClick", "auto_click", "shop", "automation2", "u", 18},
      {"merged", "clicked", "merged", "behavior", "u", 16},
      {"notMerged", "clicked", "notMerged", "notMerged", "notMerged", 16},
      {"own", "clicked", "shop", "shop", "shop", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    ZRRemoteLogger::writeLogWithActionId(c.actionId, Value(), "", c.seed, "", c.bizType);
    // The log type does not show in the file; the context the write hands over does.
    const auto context =
        internal::ZRRemoteLoggerBehaviorContext(c.actionId, Value(), "", c.seed, "", c.bizType, Value());
    // The context is dereferenced right below, so a missing one has to end the test here.
    ASSERT_TRUE(context);
    EXPECT_EQ(context->logType, c.logType);
    EXPECT_EQ(context->bizType, c.file);
    EXPECT_EQ(context->formatter, ZRRemoteLogger::behaviorFormatter());
    EXPECT_EQ(context->perUploadNum, 0u);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const auto record = recordWith(behaviorRecords(c.file), "logID", c.seed);
    EXPECT_EQ(field(record, "actionType"), c.actionType);
    EXPECT_EQ(field(record, "actionID"), c.actionId);
  }
  // A merged type must not leave a second copy under its own name.
  EXPECT_TRUE(behaviorRecords("merged").empty());
}

TEST_F(ZRRemoteLoggerTest, MergeCheckClearsTheErrorFlag) {
  ZRLogSetStoredSwitchForTesting(Dictionary{{"m", Value(Dictionary{{"merge", "yes"}})}, {"n", "yes"}});
  // Starts as true so that the check below can tell a cleared flag from one that was never
  // touched.
  bool error = true;
  EXPECT_TRUE(ZRRemoteLogger::checkMergeBizType("m", &error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(ZRRemoteLogger::checkMergeBizType("n"));  // an entry that is not a dictionary
  EXPECT_FALSE(ZRRemoteLogger::checkMergeBizType("absent"));
}

// --- Level filter ---------------------------------------------------------------

TEST_F(ZRRemoteLoggerTest, LevelFilterFollowsTheSwitchEntryOfTheRecord) {
  // Levels are stored as numbers and as text because both are accepted. The behavior and
  // automation2 entries are there for records whose own business type is not the one looked up.
  ZRLogSetStoredSwitchForTesting(Dictionary{
      {"lvl1", Value(Dictionary{{"level", 1}})},
      {"lvl2", Value(Dictionary{{"level", "2"}})},
      {"lvl3", Value(Dictionary{{"level", 3}})},
      {"lvl7", Value(Dictionary{{"level", 7}})},
      {"noLevel", Value::dictionary()},
      {"notDict", "level3"},
      {"behavior", Value(Dictionary{{"level", 1}})},
      {"automation2", Value(Dictionary{{"level", 3}})},
  });
  const Value none;
  // The three hint dictionaries spell the key in different ways, since its case does not matter.
  const Value low(Dictionary{{"LOGGERLEVEL", "level3"}});
  const Value high(Dictionary{{"loggerlevel", "loggerLevelHigh"}});
  const Value medium(Dictionary{{"loggerLevel", "loggerLevelMedium"}});
  const Value numeric(Dictionary{{"loggerLevel", 3}});
  const Value other(Dictionary{{"level", "level3"}});
  struct Case {
    const char* label;
    // A reference, so the hint values must be named locals that outlive the table; a temporary in
    // a case would dangle.
    const Value& hints;
    std::string bizType;
    std::string actionId;
    // 0 means the record is dropped; otherwise this is the level it is written with.
    std::int64_t expected;
  };
  // A record passes when its level is not above the threshold of its switch entry. Hint level 3
  // against "lvl2" gives 0, against "lvl3" it gives 3. A missing or out-of-range threshold counts
  // as 2, and so does a record without a hint. Without a dictionary entry there is no filtering
  // and the result is 2 even for a low hint.
  const std::vector<Case> cases = {
      {"no entry", low, "unknown", "clicked", 2},
      {"no entry, no hints", none, "unknown", "clicked", 2},
      {"low over 2", low, "lvl2", "clicked", 0},
      {"low within 3", low, "lvl3", "clicked", 3},
      {"high within 1", high, "lvl1", "clicked", 1},
      {"medium over 1", medium, "lvl1", "clicked", 0},
      {"default medium over 1", none, "lvl1", "clicked", 0},
      {"other keys ignored", other, "lvl3", "clicked", 2},
      {"threshold out of range counts 2", low, "lvl7", "clicked", 0},
      {"no level counts 2", low, "noLevel", "clicked", 0},
      {"no level, medium", none, "noLevel", "clicked", 2},
      {"entry not a dictionary", low, "notDict", "clicked", 2},
      {"u uses behavior", none, "u", "clicked", 0},
      {"empty uses behavior", high, "", "clicked", 1},
      {"auto_click uses automation2", low, "lvl1", "auto_click", 3},
      {"level not text", numeric, "lvl3", "clicked", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZRRemoteLogger::levelWithFormatterDictionary(c.hints, c.bizType, c.actionId), c.expected);
  }
}

// The whole text is compared, without regard to case: "LEVEL1" is 1, but "level13" matches nothing
// and falls back to 2, as the empty text does.
TEST(ZRRemoteLoggerLevel, LevelTexts) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"loggerLevelHigh", 1}, {"LEVEL1", 1}, {"loggerlevellow", 3}, {"level3", 3}, {"loggerLevelMedium", 2},
      {"level2", 2},          {"", 2},       {"level13", 2},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(ZRRemoteLogger::levelNumberForString(text), level) << text;
}

TEST_F(ZRRemoteLoggerTest, LevelDecidesWhetherAndHowARecordIsWritten) {
  ZRLogSetStoredSwitchForTesting(Dictionary{
      {"two", Value(Dictionary{{"level", 2}})},
      {"three", Value(Dictionary{{"level", "3"}})},
  });
  const Value low(Dictionary{{"LOGGERLEVEL", "level3"}});
  // Three writes with the same low hint, level 3: threshold 2 drops it, threshold 3 keeps it, and
  // "free" has no entry to filter by.
  ZRRemoteLogger::writeLogWithActionId("clicked", Value(), "", "dropped", "", "two", low);
  ZRRemoteLogger::writeLogWithActionId("clicked", Value(), "", "kept", "", "three", low);
  ZRRemoteLogger::writeLogWithActionId("clicked", Value(), "", "unfiltered", "", "free", low);

  EXPECT_TRUE(behaviorRecords("two").empty());
  // The level a record was written with is printed in wapURL. The unfiltered record shows 2, not
  // the 3 of its hint, because without an entry the hint is not used.
  EXPECT_EQ(field(recordWith(behaviorRecords("three"), "logID", "kept"), "wapURL"), "3");
  EXPECT_EQ(field(recordWith(behaviorRecords("free"), "logID", "unfiltered"), "wapURL"), "2");
}

// --- Automatic clicks ---------------------------------------------------------------

TEST_F(ZRRemoteLoggerTest, AnAutomaticClickOfAnotherPageIsDropped) {
  // An entry without a level has threshold 2, and clicks without hints have level 2, so the level
  // filter lets every click here through and only the page check decides.
  ZRLogSetStoredSwitchForTesting(Dictionary{{"automation2", Value::dictionary()}});
  struct Case {
    std::string seed;
    std::string currentPage;
    std::string controlId;
    bool written;
  };
  // A click is dropped only if page and control are both set and the control id does not begin
  // with the page id. It is a plain prefix test: "pageAB|button" begins with "pageA" and is kept.
  const std::vector<Case> cases = {
      {"samePage", "pageA", "pageA|button", true},
      {"otherPage", "pageA", "pageB|button", false},
      {"prefixOnly", "pageA", "pageAB|button", true},
      {"noPage", "", "pageB|button", true},
      {"noControl", "pageA", "", true},
  };
  for (const Case& c : cases) {
    // These entries change in the next round while earlier writes may still be queued. Each record
    // must therefore carry the control id that was set when its write was called, which the check
    // of ActionControlID below confirms.
    config().setObject(c.currentPage, "logCurrentViewID");
    config().setObject(c.controlId, "ActionControlID");
    ZRRemoteLogger::writeLogWithActionId("auto_click", Value(), "", c.seed, "");
    // The same control on a plain click is never filtered.
    ZRRemoteLogger::writeLogWithActionId("clicked", Value(), "", c.seed, "");
  }
  const auto clicks = behaviorRecords("automation2");
  const auto plain = behaviorRecords("behavior");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const auto click = recordWith(clicks, "logID", c.seed);
    EXPECT_EQ(click.has_value(), c.written);
    if (click) {
      // An empty control id prints as "-", like other empty fields.
      EXPECT_EQ(field(click, "ActionControlID"), c.controlId.empty() ? "-" : c.controlId);
    }
    EXPECT_TRUE(recordWith(plain, "logID", c.seed).has_value());
  }
}

// --- The behavior record ------------------------------------------------------------

TEST_F(ZRRemoteLoggerTest, BehaviorRecordCarriesArgumentsHintsAndPageContext) {
  // page-1 is mapped to its sub-application by its start.
  ZRRemoteLogger::logPageStartWithPageId("page-1", "sub-app-1", std::nullopt, std::nullopt);
  // The call with an empty app id gets its bizID through this page: page-1 was started with
  // sub-app-1, so that is what the record shows.
  config().setObject("page-1", "logCurrentViewID");
  config().setObject("page-0", "logLastViewID");
  config().setObject("page-1|btn", "ActionControlID");
  config().setObject("token-1", "ActionToken");
  config().setObject("unit-1", "unitID");
  // The dictionary is stored as the text "a=1^b=x"; the write adds the VoiceOver part behind it.
  ZRRemoteLogger::setFoundationExtended(Value(Dictionary{{"a", "1"}, {"b", "x"}}));
  auto& status = ZRLogAutoContext::sharedInstance().pageStatus();
  // The two ids are joined with "|" and printed in statusMsg.
  status.setPageSpmId("a.b.c");
  status.setPageId("pid-9");

  // Hints reach fields that do not always share their name: kABTestInfo fills actionStatus. The
  // hint lastViewID fills the field of that name, while the previous page goes to logLastViewID.
  // "other" belongs to no field and disappears.
  const Value hints(Dictionary{
      {"index", "idx"}, {"kABTestInfo", "ab"}, {"lastViewID", "entity"}, {"header", "HD"}, {"other", "ignored"}});
  ZRRemoteLogger::writeLogWithActionId("clicked", Value(Array{"e1"}), "", "full", "uc-1", "u", hints);
  // An app id given by the caller wins over the one mapped to the page, and an empty index prints
  // "-".
  ZRRemoteLogger::writeLogWithActionId("clicked", Value(), "app-2", "plain", "", "u", Value(Dictionary{{"index", ""}}));

  const auto records = behaviorRecords("behavior");
  const auto full = recordWith(records, "logID", "full");
  const std::map<std::string, std::string> expected = {
      {"header", "HD"},
      {"actionID", "clicked"},
      {"actionStatus", "ab"},
      {"statusMsg", "a.b.c|pid-9"},
      {"bizID", "sub-app-1"},
      {"stayDuration", "e1"},
      {"arg2", "-"},
      {"logLastViewID", "page-0"},
      {"logCurrentViewID", "page-1"},
      {"ActionControlID", "page-1|btn"},
      {"ActionToken", "token-1"},
      {"unitID", "unit-1"},
      {"ucID", "uc-1"},
      {"actionType", "u"},
      {"index", "idx"},
      {"wapURL", "2"},
      {"lastViewID", "entity"},
  };
  for (const auto& [key, text] : expected) EXPECT_EQ(field(full, key), text) << key;
  // Only the beginning is compared, so the test does not depend on the VoiceOver value that
  // follows.
  EXPECT_TRUE(field(full, "FoundationExtended").starts_with("a=1^b=x^VoiceOver=")) << field(full, "FoundationExtended");
  EXPECT_EQ(field(full, "other"), "<no field>");

  const auto plain = recordWith(records, "logID", "plain");
  EXPECT_EQ(field(plain, "bizID"), "app-2");
  EXPECT_EQ(field(plain, "index"), "-");
  EXPECT_EQ(field(plain, "actionStatus"), "-");
  EXPECT_EQ(field(plain, "header"), "D-VM");  // the formatter's own header
}

TEST_F(ZRRemoteLoggerTest, ReadyMadeDictionaryIsStampedWithThePageContext) {
  // page-1 is mapped to its sub-application by its start.
  ZRRemoteLogger::logPageStartWithPageId("page-1", "sub-app-1", std::nullopt, std::nullopt);
  // Page and unit are stamped on ready-made dictionaries whatever these bring along: "stale"
  // becomes "unit-1", and action type "x" becomes "u".
  config().setObject("page-1", "logCurrentViewID");
  config().setObject("unit-1", "unitID");
  ZRRemoteLogger::writeLogWithLogDictionary(
      Value(Dictionary{{"actionID", "monitor"}, {"logID", "noBiz"}, {"unitID", "stale"}, {"actionType", "x"}}));
  // bizID is filled from the page only when the key is absent. Here it is present but empty, so
  // the record keeps it and prints "-".
  ZRRemoteLogger::writeLogWithLogDictionary(
      Value(Dictionary{{"actionID", "monitor"}, {"logID", "ownBiz"}, {"bizID", ""}}));
  // Anything but a dictionary is refused; the count of two records below depends on it.
  ZRRemoteLogger::writeLogWithLogDictionary(Value("not a dictionary"));

  const auto records = behaviorRecords("behavior");
  ASSERT_EQ(records.size(), 2u);
  const auto noBiz = recordWith(records, "logID", "noBiz");
  EXPECT_EQ(field(noBiz, "bizID"), "sub-app-1");
  EXPECT_EQ(field(noBiz, "unitID"), "unit-1");
  EXPECT_EQ(field(noBiz, "logCurrentViewID"), "page-1");
  EXPECT_EQ(field(noBiz, "ActionToken"), "-");
  EXPECT_EQ(field(noBiz, "actionType"), "u");
  EXPECT_EQ(field(recordWith(records, "logID", "ownBiz"), "bizID"), "-");  // present, though empty
}

TEST_F(ZRRemoteLoggerTest, WritesKeepTheirOwnCopyOfTheCallersContainers) {
  // Creates the manager and lets any task this queues run out, before the executor is held below.
  ZRLogManager::sharedInstance();
  drainExecutor();
  // The caller's containers, changed right after each write returns.
  auto inner = std::make_shared<Dictionary>(Dictionary{{"k", "before"}});
  auto list = std::make_shared<Array>(Array{"before"});
  // Refers to the same inner dictionary one level down, so a copy of the outer container alone
  // would still show the later change.
  const Value outer(Dictionary{{"inner", Value(inner)}});
  auto change = [&] {
    inner->set("k", Value("after"));
    list->at(0) = Value("after");
  };

  // The executor is held until the caller has changed everything.
  platform::Event holding, release;
  // Occupies the executor, so none of the writes below can be formatted before the caller has
  // changed its containers.
  ZRLogSerialExecutor::executeTaskAsync([&] {
    holding.signal();
    release.wait();
  });
  // Goes on only once the holding task is really running.
  holding.wait();
  ZRRemoteLogger::writeLogWithActionId(
      "clicked", Value(), "", "behavior-1", "", "u",
      Value(
          Dictionary{{"index", Value(inner)}, {"kABTestInfo", Value(list)}, {"lastViewID", outer}, {"header", outer}}));
  ZRRemoteLogger::writePerformanceLogWithBizType("copies", "performance-1", Value(),
                                                 Value(Dictionary{{"InnerVersion", outer}}), 0);
  ZRRemoteLogger::writeLogWithLogDictionary(Value(Dictionary{{"logID", "ready-1"}, {"InnerVersion", Value(list)}}));
  // Must come before the release. The other way round the records might be formatted while the
  // containers still said "before", and the test would pass even without copies.
  change();
  release.signal();

  // Changed while the executor formats (ThreadSanitizer reports a shared container).
  for (int i = 0; i < 50; ++i) {
    // Here the executor runs freely. Every write is made while the value is "before", so no record
    // may show "after", however the threads interleave.
    inner->set("k", Value("before"));
    ZRRemoteLogger::writePerformanceLogWithBizType("copies", "race-" + std::to_string(i), Value(),
                                                   Value(Dictionary{{"InnerVersion", Value(inner)}}), 0);
    inner->set("k", Value("after"));
  }

  const auto behavior = behaviorRecords("behavior");
  const auto clicked = recordWith(behavior, "logID", "behavior-1");
  // These fields wrap the value in different ways, so only the presence of the old text and the
  // absence of the new one are checked.
  for (const char* key : {"index", "actionStatus", "lastViewID", "header"}) {
    EXPECT_NE(field(clicked, key).find("before"), std::string::npos) << key << ": " << field(clicked, key);
    EXPECT_EQ(field(clicked, key).find("after"), std::string::npos) << key << ": " << field(clicked, key);
  }
  // The list is printed over several lines, and each line break appears as "###" so that the
  // record stays on one line of the file.
  EXPECT_EQ(field(recordWith(behavior, "logID", "ready-1"), "InnerVersion"), "(###    before###)");
  const auto performance = performanceRecords("copies");
  // One record written while the executor was held plus 50 from the loop.
  ASSERT_EQ(performance.size(), 51u);
  EXPECT_EQ(field(recordWith(performance, "MonitorSubType", "performance-1"), "InnerVersion"),
            "inner={###    k = before;###}");
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(field(recordWith(performance, "MonitorSubType", "race-" + std::to_string(i)), "InnerVersion"), "k=before")
        << i;
  }
}

// --- Performance records --------------------------------------------------------------

TEST(ZRRemoteLoggerPerformance, BusinessTypeOfPerformanceLogTypes) {
  const std::map<std::int64_t, std::string> named = {
      {1, "network"},   {3, "webapp"},      {8, "sdkmonitor"},   {10, "romesync"},  {11, "romesync"},
      {13, "homePage"}, {14, "H5Diagnose"}, {15, "H5Exception"}, {19, "footprint"}, {21, "keybiztrace"},
  };
  // Runs past both ends of the table, from -1 to 23, so that the gaps and the values outside also
  // prove to fall back to "performance".
  for (std::int64_t type = -1; type <= 23; ++type) {
    auto found = named.find(type);
    EXPECT_EQ(ZRRemoteLogger::bizTypeForPerformanceLogType(type), found == named.end() ? "performance" : found->second)
        << type;
  }
}

TEST_F(ZRRemoteLoggerTest, PerformanceRecordsGoToTheFileOfTheirBusinessType) {
  // page-1 is mapped to its sub-application by its start.
  ZRRemoteLogger::logPageStartWithPageId("page-1", "sub-app-1", std::nullopt, std::nullopt);
  // These three entries are the defaults for records whose caller passes no control id or token of
  // its own.
  config().setObject("page-1", "logCurrentViewID");
  config().setObject("ctl-cfg", "ActionControlID");
  config().setObject("tok-cfg", "ActionToken");

  // Type 17 has no file of its own and goes to performance. The two list entries fill stayDuration
  // and arg2; the remaining positions print "-".
  ZRRemoteLogger::writePerformanceLogWithType(17, "crashType", Value(Array{"p1", "p2"}));
  // The caller's control id and token take precedence over the configured ones.
  ZRRemoteLogger::writePerformanceLogWithType(21, "keyTrace", Value(), "ctl-own", "tok-own");
  // An empty business type counts as "performance", and the entries of the last dictionary are
  // merged over the record's fields, even when they are empty.
  ZRRemoteLogger::writePerformanceLogWithBizType(
      "", "merged", Value(), Value(Dictionary{{"MonitorSubType", "merged"}, {"InnerVersion", "9"}, {"header", ""}}), 0);
  // The host interface follows the same routing: type 1 is filed under "network", and its list
  // again starts at stayDuration.
  ZRRemoteLogger::hostInterface()->writeWithType(1, "viaHost", Value(Array{"h"}), 0);

  const auto performance = performanceRecords("performance");
  const auto crash = recordWith(performance, "MonitorSubType", "crashType");
  EXPECT_EQ(field(crash, "MonitorType"), "performance");
  EXPECT_EQ(field(crash, "stayDuration"), "p1");
  EXPECT_EQ(field(crash, "arg2"), "p2");
  EXPECT_EQ(field(crash, "renderConsume"), "-");
  EXPECT_EQ(field(crash, "ActionControlID"), "ctl-cfg");
  EXPECT_EQ(field(crash, "ActionToken"), "tok-cfg");
  EXPECT_EQ(field(crash, "bizID"), "sub-app-1");
  EXPECT_EQ(field(crash, "header"), "D-MM");

  const auto merged = recordWith(performance, "MonitorSubType", "merged");
  EXPECT_EQ(field(merged, "MonitorType"), "performance");
  EXPECT_EQ(field(merged, "InnerVersion"), "9");
  EXPECT_EQ(field(merged, "header"), "-");  // the dictionary's own (empty) header wins

  const auto trace = recordWith(performanceRecords("keybiztrace"), "MonitorSubType", "keyTrace");
  EXPECT_EQ(field(trace, "MonitorType"), "keybiztrace");
  EXPECT_EQ(field(trace, "ActionControlID"), "ctl-own");
  EXPECT_EQ(field(trace, "ActionToken"), "tok-own");

  EXPECT_EQ(field(recordWith(performanceRecords("network"), "MonitorSubType", "viaHost"), "stayDuration"), "h");
}

// Looks at the context because log type, upload count and formatter do not show in the file. The
// last argument, 7, comes back as perUploadNum.
TEST_F(ZRRemoteLoggerTest, PerformanceContextCarriesTypeCountAndFormatter) {
  const auto context = internal::ZRRemoteLoggerPerformanceContext("footprint", "sub", Value(), "", "", Value(), 7);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->logType, 12);  // whatever the business type
  EXPECT_EQ(context->bizType, "footprint");
  EXPECT_EQ(context->perUploadNum, 7u);
  EXPECT_EQ(context->formatter, ZRRemoteLogger::performanceFormatter());
  EXPECT_EQ(internal::ZRRemoteLoggerPerformanceContext("", "sub", Value(), "", "", Value(), 0)->bizType, "performance");
}

// --- Action token ------------------------------------------------------------------

TEST_F(ZRRemoteLoggerTest, ActionTokenIsTheDigestOfDeviceAndMillisecond) {
  // The token belongs to the facade, not to the fixture, so these two checks hold only while no
  // token has been generated in this process.
  EXPECT_EQ(ZRRemoteLogger::currentActionToken(), std::nullopt);
  EXPECT_EQ(ZRRemoteLogger::tokenTimestamp(), 0u);

  // The test clock starts at 1767225600 s; a quarter of a second later the stamp in milliseconds
  // is 1767225600250.
  clock_.advance(0.25);
  const std::string first = ZRRemoteLogger::generateActionToken();
  const std::uint64_t stamp = 1767225600250ull;
  EXPECT_EQ(ZRRemoteLogger::tokenTimestamp(), stamp);
  EXPECT_EQ(ZRRemoteLogger::hostInterface()->tokenTimestamp(), stamp);
  // The digest is taken over the device id followed directly by the stamp,
  // "wqdid-test1767225600250". With the leading "A" and 32 hex digits the token is 33 characters
  // long.
  EXPECT_EQ(first, "A" + ZRLogMD5String(std::string(kDeviceId) + std::to_string(stamp)));
  ASSERT_EQ(first.size(), 33u);
  // Starts at index 1 to step over the "A", which is not among the lower-case digits.
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_EQ(ZRRemoteLogger::currentActionToken(), first);

  EXPECT_EQ(ZRRemoteLogger::generateActionToken(), first);  // same millisecond
  // One millisecond is the smallest step that changes the stamp and with it the token.
  clock_.advance(0.001);
  const std::string next = ZRRemoteLogger::generateActionToken();
  EXPECT_NE(next, first);
  EXPECT_EQ(next.size(), 33u);
  EXPECT_EQ(ZRRemoteLogger::currentActionToken(), next);
}

TEST_F(ZRRemoteLoggerTest, TokenReadersSeeWholeTokens) {
  std::atomic<bool> done{false};
  // The readers only count what looks wrong, and the test checks the count once they have
  // finished.
  std::atomic<int> bad{0};
  std::vector<std::shared_ptr<platform::DispatchQueue>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(platform::DispatchQueue::createSerial("token.reader." + std::to_string(i)));
    // The loop uses `done` and `bad` by reference, so every reader has to finish before this test
    // returns.
    readers.back()->async([&] {
      while (!done.load()) {
        const auto token = ZRRemoteLogger::currentActionToken();
        // No token at all is allowed, since a reader may start before the first one is generated.
        // One that is present must be complete: 33 characters beginning with "A".
        if (token && (token->size() != 33 || (*token)[0] != 'A')) bad.fetch_add(1);
        (void)ZRRemoteLogger::tokenTimestamp();
      }
    });
  }
  for (int n = 0; n < 300; ++n) {
    // Moves the clock on by a millisecond each round, so the token really changes under the
    // readers instead of being replaced by an equal one.
    clock_.setWallTime(platform::testing::TestClock::kDefaultWallStart + n * 0.001);
    ZRRemoteLogger::generateActionToken();
  }
  done.store(true);
  // The queues are serial, so sync() returns only after the reading loop has ended. It must follow
  // the store to `done`, or it would wait forever.
  for (auto& reader : readers) reader->sync([] {});
  EXPECT_EQ(bad.load(), 0);
}

// --- Converters and page context -------------------------------------------------------

TEST(ZRRemoteLoggerConverters, DictionaryAndListTexts) {
  // One text, one empty text, one number and one dictionary. The first converter takes texts only
  // but keeps the empty one, and uses ":" and "&" when the separators are empty. The description
  // drops the empty text as well.
  const Dictionary mixed{{"s", "v"}, {"e", ""}, {"n", 5}, {"d", Value::dictionary()}};
  EXPECT_EQ(ZRRemoteLogger::convertToStringFromDictionary(mixed, "", ""), "s:v&e:");
  EXPECT_EQ(ZRRemoteLogger::convertToStringFromDictionary(mixed, "=", "^"), "s=v^e=");
  EXPECT_EQ(ZRRemoteLogger::descriptionFromDictionary(mixed), "s:v");
  // This converter also prints numbers, unlike the two above. In the next check the inner
  // dictionary holds only a number, which yields no text, so the whole entry is left out.
  EXPECT_EQ(ZRRemoteLogger::convertToStringFromExtDictionary(Dictionary{{"a", "1"}, {"n", 5}}), "a=1^n=5");
  EXPECT_EQ(ZRRemoteLogger::convertToStringFromExtDictionary(Dictionary{{"d", Value(Dictionary{{"x", 1}})}}), "");
  // Numbers and empty texts are skipped without leaving a doubled "|".
  EXPECT_EQ(ZRRemoteLogger::convertToStringFromArray(Array{"a", 2, "", "b"}), "a|b");
  EXPECT_EQ(ZRRemoteLogger::convertToStringFromArray(Array{}), "");
  EXPECT_EQ(ZRCrashLogParamHelper::convertToLogFromDic(Dictionary{{"k", "v"}, {"n", 1}}), "k=v^n=1");

  // Nested values as a line shows them: cut below its depth, however deep.
  Value deep("leaf");
  // Wraps the leaf in 1000 lists. Both converters have to stop early and mark the cut with
  // "(...)", so the leaf itself never appears.
  for (int i = 0; i < 1000; ++i) deep = Value(Array{deep});
  for (const std::string& text : {ZRRemoteLogger::convertToStringFromExtDictionary(Dictionary{{"k", deep}}),
                                  ZRCrashLogParamHelper::convertToLogFromDic(Dictionary{{"k", deep}})}) {
    EXPECT_TRUE(text.starts_with("k=(\n    (\n")) << text.substr(0, 40);
    EXPECT_EQ(text.find("leaf"), std::string::npos);
    EXPECT_NE(text.find("(...)"), std::string::npos);
  }
}

// Describes the configuration as it is first built, so it holds only if nothing has set these
// entries earlier in the process. The current view starts absent, whereas the other two start as
// empty texts.
TEST(ZRRemoteLoggerConfiguration, StartsWithEmptyLastViewAndExtension) {
  auto& config = ZRRemoteLogger::configuration();
  EXPECT_EQ(config.objectForKeyedSubscript("logLastViewID"), Value(""));
  EXPECT_EQ(config.objectForKeyedSubscript("FoundationExtended"), Value(""));
  EXPECT_TRUE(config.objectForKeyedSubscript("logCurrentViewID").isNothing());

  ZRRemoteLogger::setFoundationExtended(Value(Dictionary{{"k", "v"}}));
  EXPECT_EQ(config.objectForKeyedSubscript("FoundationExtended"), Value("k=v"));
  // Clearing the extension stores an empty text again; it does not remove the entry.
  ZRRemoteLogger::setFoundationExtended(Value());
  EXPECT_EQ(config.objectForKeyedSubscript("FoundationExtended"), Value(""));

  config.setObject("ctl", "ActionControlID");
  EXPECT_EQ(ZRRemoteLogger::currentActionControlID(), Value("ctl"));
}

// --- Switches and uploading ---------------------------------------------------------------

TEST_F(ZRRemoteLoggerTest, SetSwitchValueChangesOnlyWhatDiffers) {
  auto& manager = ZRLogManager::sharedInstance();
  // Counts notifications, which is how a call that changes nothing can be told from one that
  // stores the same value again.
  int changes = 0;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      "kExternalSwitchValueChange", [&](const platform::Notification&) { ++changes; });

  ZRRemoteLogger::setSwitchValue("on", "feature");
  EXPECT_EQ(manager.externalSwitchValueForKey("feature"), "on");
  EXPECT_EQ(changes, 1);
  ZRRemoteLogger::setSwitchValue("on", "feature");  // the same value: nothing
  EXPECT_EQ(changes, 1);
  ZRRemoteLogger::setSwitchValue("off", "feature");
  EXPECT_EQ(manager.externalSwitchValueForKey("feature"), "off");
  EXPECT_EQ(changes, 2);
  // An empty value removes the key, so the manager reports no value afterwards. This counts as a
  // change, but only while there is something to remove.
  ZRRemoteLogger::setSwitchValue("", "feature");  // removal
  EXPECT_EQ(manager.externalSwitchValueForKey("feature"), std::nullopt);
  EXPECT_EQ(changes, 3);
  ZRRemoteLogger::setSwitchValue("", "feature");  // nothing left to remove
  // An empty key is ignored and announces nothing.
  ZRRemoteLogger::setSwitchValue("v", "");
  EXPECT_EQ(changes, 3);
}

TEST_F(ZRRemoteLoggerTest, PassThroughsReachTheLogManager) {
  auto& manager = ZRLogManager::sharedInstance();
  ZRRemoteLogger::suspendLogUploadingForSeconds(5);
  EXPECT_FALSE(manager.uploadableByUser());
  ZRRemoteLogger::resumeLogUploading();
  EXPECT_TRUE(manager.uploadableByUser());
  // Moves past the end of the 5 s pause that was lifted early, so it cannot disturb the pause
  // measured next.
  clock_.advance(6);  // the first pause's end passes
  // A count beyond 32 bits is not cut down into the 1 to 60 range: the default 10 s pause.
  ZRRemoteLogger::suspendLogUploadingForSeconds((std::int64_t{1} << 32) + 5);
  // Cut down to 32 bits the count would be 5, and uploading would be allowed again by now. After 9
  // s it is still paused, and at 10.5 s the default 10 s are over.
  clock_.advance(9);
  EXPECT_FALSE(manager.uploadableByUser());
  clock_.advance(1.5);
  EXPECT_TRUE(manager.uploadableByUser());

  // Only "quiet" has its writing switched off. "loud" has no entry, and a type without one may
  // both write and send.
  ZRLogSetStoredSwitchForTesting(Dictionary{{"quiet", Value(Dictionary{{"write", "no"}})}});
  EXPECT_FALSE(ZRRemoteLogger::statusForWriteLogSwitch("quiet"));
  EXPECT_TRUE(ZRRemoteLogger::statusForWriteLogSwitch("loud"));
  EXPECT_TRUE(ZRRemoteLogger::statusForSendLogSwitch("loud"));
  EXPECT_EQ(ZRRemoteLogger::isHistoryLogFileChecked(), manager.isHistoryLogFileChecked());
}

TEST(ZRRemoteLoggerDate, TextInTheDevicesOwnTimeZone) {
  // The process's zone is another one: the device's zone (as the host sets it) decides.
  ::setenv("TZ", "XYZ+5", 1);
  platform::Locale::setTimeZoneName("Asia/Shanghai");
  EXPECT_EQ(ZRLogGetTimeZone(), "Asia/Shanghai");
  // 1767225600 is midnight UTC on 2026-01-01, which is 08:00 in Shanghai.
  EXPECT_EQ(ZRRemoteLogger::stringWithDate(1767225600.0), "2026-01-01 08:00:00:000");
  EXPECT_EQ(ZRRemoteLogger::stringWithDate(1767225600.123), "2026-01-01 08:00:00:123");
  // Milliseconds are cut off, not rounded: .9999 gives 999. Rounding up would carry the text over
  // into the next day.
  EXPECT_EQ(ZRRemoteLogger::stringWithDate(1767283199.9999), "2026-01-01 23:59:59:999");
  // Times before 1970 round down to the second below: -0.5 is second -1 plus 500 ms, hence
  // 07:59:59:500.
  EXPECT_EQ(ZRRemoteLogger::stringWithDate(-0.5), "1970-01-01 07:59:59:500");
  EXPECT_EQ(ZRRemoteLogger::stringWithDate(std::nullopt), "");

  // A zone change is followed at once, daylight saving time included.
  platform::Locale::setTimeZoneName("America/New_York");
  // Five hours behind UTC in winter and four in the July check below, so the offset is taken for
  // the date being printed and not for the present.
  EXPECT_EQ(ZRRemoteLogger::stringWithDate(1767225600.0), "2025-12-31 19:00:00:000");
  EXPECT_EQ(ZRRemoteLogger::stringWithDate(1782864000.0), "2026-06-30 20:00:00:000");  // 2026-07-01 00:00 UTC

  // A zone the system does not know: the process's local time.
  platform::Locale::setTimeZoneName("Nowhere/Atlantis");
  // Falls back to the TZ value set at the top: five hours behind midnight UTC is 19:00 on the day
  // before.
  EXPECT_EQ(ZRRemoteLogger::stringWithDate(1767225600.0), "2025-12-31 19:00:00:000");
}

}  // namespace
}  // namespace trelwick
