// The behavior line and the performance line: exact bytes for pinned client
// values, value-to-text conversion and escaping, the header rule, the AB-test
// fill, the UTC+8 timestamp and its day cache, the resolution text and the
// record invariants.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LogTestSupport.h"
#include "host/ABTestInfoProvider.h"
#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/Reachability.h"
#include "platform/Value.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Formatter/ZRLogFormatterPerformance.h"
#include "trelwick/ZRLog/VeskLogInterface.h"
#include "trelwick/ZRLog/ZRLogAdditions.h"
#include "trelwick/ZRLog/ZRLogSetting.h"

namespace trelwick {
namespace {

using platform::Dictionary;
using platform::Value;

// 2026-01-01 00:00:00 in UTC+8.
constexpr double kMidnightUTC8 = 1767196800.0;

// Turns expected fields into the text of a finished line: {"a", "b"} grows to "a,b,", the last
// comma is overwritten to give "a,b$", and one more "$" closes it. The fields must already be in
// their escaped form, as nothing is replaced here. The list must not be empty, because back()
// needs at least one character.
std::string joinLine(const std::vector<std::string>& fields) {
  std::string line;
  for (const std::string& field : fields) line += field + ",";
  line.back() = '$';
  return line + "$";
}

// `base` with the 1-based fields of `changes` replaced.
std::vector<std::string> withFields(std::vector<std::string> base,
                                    const std::vector<std::pair<int, std::string>>& changes) {
  // Field numbers start at 1, so 1 changes index 0. at() throws for a number past the end, and
  // also for 0, which wraps to a huge index. The list was taken by value, so the caller's base
  // stays as it was.
  for (const auto& [number, text] : changes) base.at(static_cast<std::size_t>(number - 1)) = text;
  return base;
}

// Checks the frame of a line apart from its contents. The comma and "$" counts come out right only
// if those characters were replaced inside the values, and a raw line break would tear one record
// into two.
void expectShape(const std::string& line, std::size_t fields) {
  EXPECT_TRUE(line.ends_with("$$")) << line;
  EXPECT_EQ(static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')), fields - 1) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '$'), 2) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// Every caller field of the behavior line, empty, as the write operations
// leave absent values.
Dictionary emptyCallerFields() {
  // Each key is present with an empty text, which is a different state from a missing key. The
  // printed line comes out the same, as the test with an empty dictionary shows, but code that
  // asks whether a key exists can tell them apart.
  Dictionary dict;
  // clang-format off
  for (const char* key : {"header",               "actionID",             "actionStatus",         "statusMsg",
                          "bizID",                "bizVersion",           "currentViewID",        "lastViewID",
                          "logID",                "wapURL",               "actionType",           "stayDuration",
                          "arg2",                 "renderConsume",        "arg4",                 "sourceID",
                          "unitID",               "ucID",                 "index",                "logLastViewID",
                          "logCurrentViewID",     "ActionControlID",      "ActionToken",          "ActionDescription",
                          "InnerVersion",         "DistributionChannel",  "FoundationExtended",   "session_id"}) {
    dict.set(key, Value(""));
  }
  // clang-format on
  return dict;
}

// Entries of `changes` win over those of `base`. The base is a copy, so a table row can be laid
// over the same start record again and again.
Dictionary merged(Dictionary base, const Dictionary& changes) {
  for (const auto& [key, value] : changes) base.set(key, value);
  return base;
}

// Pins every automatic value: host identifier and settings, bundle, device,
// locale, screen, screen reader, carrier, reachability and the wall clock.
class ZRLogFormatterTest : public ::testing::Test {
 protected:
  // Runs before each test body, after the members below have been built. Tests that need another
  // value change it afterwards, which works because the values are read when a line is made.
  ZRLogFormatterTest() {
    auto& id = *identifier_->identifier;
    id.jxid = "JX-UUID-0001";
    id.wqdid = "WQD0001";
    id.clientIdValue = "client01";
    id.deviceModelValue = "iPhone10,3";
    settings_->remoteLogProductId = "PROD_IOS";
    // No patch version by default, so field 40 of the behavior line and field 29 of the
    // performance line read "-" unless a test sets one.
    dynamicRelease_->manager->localBandages = Value();
    // The installed services share their fakes with the fixture, so a test can still change the
    // patch answer, or take the manager away, after installation.
    host::HostServices services;
    services.mobileIdentifier = identifier_;
    services.settings = settings_;
    services.dynamicRelease = dynamicRelease_;
    host::installHostServices(services);

    platform::Bundle::main().setInfoDictionary({{"Product Version", "10.2.3"}});
    platform::Device::setSystemName("iOS");
    platform::Device::setSystemVersion("16.4");
    platform::Locale::setPreferredLanguages(std::vector<std::string>{"en-US"});
    platform::Locale::setTimeZoneName("Asia/Shanghai");
    // Gives "750*1334", from 375 * 2 and 667 * 2, in field 46 of the behavior line and field 33 of
    // the performance line.
    platform::Screen::setMainScreen(platform::ScreenMetrics{375, 667, 2});
    platform::Accessibility::setVoiceOverRunning(false);
    // Without a carrier the network text is "WIFI" alone, with no "|" after it.
    platform::Telephony::setCarrierName(std::nullopt);
    platform::setReachabilityFlagsForTesting(platform::ReachabilityFlags::Reachable);
    ZRLogAdditions::sharedInstance().setUserID("2088102012345678");
  }

  // The behavior line of a record whose caller fields are all empty.
  // The log UUID is made in the process (ZRLogGetUUID), so it is read back.
  static std::vector<std::string> behaviorBase() {
    // clang-format off
    return {
        "header_", "2026-01-01 08:00:00:000", "PROD_IOS", "10.2.3", "2",  // 1-5
        "client01", ZRLogGetUUID(), "2088102012345678",                   // 6-8
        "-", "-", "-", "-", "-", "-", "-", "-", "-", "-",                 // 9-18 actionID .. actionType
        "c", "-", "-", "-", "-", "-", "-",                                // 19, 20-25 stayDuration .. unitID
        "WQD0001", "-", "-", "-", "-", "-", "-", "-",                     // 26, 27-33 ucID .. ActionDescription
        "iPhone10 3", "16.4", "WIFI", "-", "-", "follow_system_en-US",    // 34-39
        "-", "-", "-", "-",                                               // 40-43 patch version .. TotalMem
        "VoiceOver=0^TimeZone=Asia/Shanghai", "-", "750*1334",            // 44-46
    };
    // clang-format on
  }

  // Expected fields for a record without a header entry, hence "D-MM" in front. The order differs
  // from the behavior line, so field numbers cannot be carried over: the network is field 20 here
  // and 36 there, and bizID is 34 instead of 12.
  static std::vector<std::string> performanceBase() {
    // clang-format off
    return {
        "D-MM", "2026-01-01 08:00:00:000", "PROD_IOS", "10.2.3", "2",  // 1-5
        "client01", ZRLogGetUUID(), "2088102012345678",                // 6-8
        "-", "-", "-", "-", "-", "-", "-", "-", "-",                   // 9-17 ActionControlID .. arg4
        "iOS", "16.4", "WIFI", "iPhone10 3",                           // 18-21
        "-", "-", "WQD0001", "follow_system_en-US",                    // 22-25
        "-", "-", "-", "-", "-",                                       // 26-30 CPUCoreNum .. apk
        "VoiceOver=0^TimeZone=Asia/Shanghai", "-", "750*1334", "-",    // 31-34
    };
    // clang-format on
  }

  // Starts at the time seen in both base lines, 08:00 in UTC+8. It comes first among the members,
  // so it is set up before the formatters and outlives them.
  platform::testing::TestClock clock_;
  std::shared_ptr<host::testing::FakeMobileIdentifierService> identifier_ =
      std::make_shared<host::testing::FakeMobileIdentifierService>();
  std::shared_ptr<host::testing::FakeSettingService> settings_ = std::make_shared<host::testing::FakeSettingService>();
  std::shared_ptr<host::testing::FakeDynamicReleaseService> dynamicRelease_ =
      std::make_shared<host::testing::FakeDynamicReleaseService>();
  ZRLogFormatter formatter_;
  ZRLogFormatterPerformance performance_;
};

// --- Behavior line --------------------------------------------------------------

TEST_F(ZRLogFormatterTest, EmptyCallerFieldsGiveTheWholeLine) {
  // The expected line is spelled out instead of being built by joinLine and behaviorBase, so a
  // mistake in those helpers cannot hide a wrong line here.
  Dictionary dict = emptyCallerFields();
  const std::string line = formatter_.stringFromLog(dict);
  EXPECT_EQ(line,
            "header_,2026-01-01 08:00:00:000,PROD_IOS,10.2.3,2,client01," + ZRLogGetUUID() +
                ",2088102012345678,"
                "-,-,-,-,-,-,-,-,-,-,c,-,-,-,-,-,-,WQD0001,-,-,-,-,-,-,-,iPhone10 3,16.4,WIFI,-,-,follow_system_en-US,"
                "-,-,-,-,VoiceOver=0^TimeZone=Asia/Shanghai,-,750*1334$$");
  expectShape(line, 46);
  // The fill steps wrote into the very dictionary.
  EXPECT_EQ(dict.get("logType"), Value("c"));
  // With no header and an empty actionID the rule still joins its prefix "header_" with the
  // action, which leaves the bare prefix.
  EXPECT_EQ(dict.get("header"), Value("header_"));
  // Filled with an empty text although the caller never set this key; the line prints that as "-".
  EXPECT_EQ(dict.get("CPUCoreNum"), Value(""));
  // Unlike the CPU fields, the patch version is left out of the dictionary when the patch manager
  // answers nothing.
  EXPECT_FALSE(dict.contains(kZRLogPatchVersionKey));
}

// Lays a few caller values over an otherwise empty record and names just the fields that should
// differ from the base line. The whole line is compared, so a value that spills into a
// neighbouring field fails too.
TEST_F(ZRLogFormatterTest, CallerValuesGiveTheirExactLines) {
  struct Case {
    const char* name;
    Dictionary changes;
    std::vector<std::pair<int, std::string>> fields;
  };
  // The case using it appends a comma, so a character that needs replacing sits after the 9000
  // plain ones, where the buffer has already grown.
  const std::string longText(9000, 'x');
  // Commas and "$" become blanks and "\n" becomes "###", while "\r" and multi-byte text pass
  // through. For the action "monitor" the header is taken from actionStatus, so "D-XM" shows up in
  // fields 1 and 10; without a status it is "D-VM". Unknown actions get the prefix, "foo" giving
  // "header_foo", and a header from the caller beats them all.
  const std::vector<Case> cases = {
      {"escaping",
       {{"statusMsg", "a,b$c\nd"}, {"bizVersion", "cr\rstays"}, {"wapURL", "中文,ok"}},
       {{11, "a b c###d"}, {13, "cr\rstays"}, {17, "中文 ok"}}},
      {"dictionary values",
       {{"bizID", Value(Dictionary{{"alpha", "one"}, {"beta", "two"}})}, {"bizVersion", Value(Dictionary{})}},
       {{12, "alpha=one^beta=two"}, {13, "-"}}},
      {"numbers",
       {{"stayDuration", 12}, {"arg2", 0.25}, {"renderConsume", true}, {"arg4", -3.0}},
       {{20, "12"}, {21, "0.25"}, {22, "1"}, {23, "-3"}}},
      {"clicked", {{"actionID", "clicked"}}, {{1, "D-VM"}, {9, "clicked"}}},
      {"error", {{"actionID", "error"}}, {{1, "e"}, {9, "error"}}},
      {"monitor with status",
       {{"actionID", "monitor"}, {"actionStatus", "D-XM"}},
       {{1, "D-XM"}, {9, "monitor"}, {10, "D-XM"}}},
      {"monitor without status", {{"actionID", "monitor"}}, {{1, "D-VM"}, {9, "monitor"}}},
      {"page_monitor", {{"actionID", "page_monitor"}}, {{1, "D-AM"}, {9, "page_monitor"}}},
      {"other action", {{"actionID", "foo"}}, {{1, "header_foo"}, {9, "foo"}}},
      {"caller header", {{"header", "D-CUSTOM"}, {"actionID", "clicked"}}, {{1, "D-CUSTOM"}, {9, "clicked"}}},
      {"extension", {{"FoundationExtended", "bundle=1"}}, {{44, "bundle=1^VoiceOver=0^TimeZone=Asia/Shanghai"}}},
      {"automatic fields overwrite the caller",
       {{"logType", "x"}, {"timestamp", "t"}, {"userID", "u"}, {"CPUCoreNum", "8"}, {"resolution", "1*1"}},
       {}},
      {"caller source id without the application's", {{"sourceID", "src-1"}}, {{24, "src-1"}}},
      {"long value grows the buffer", {{"statusMsg", Value(longText + ",")}}, {{11, longText + " "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, because formatting fills the dictionary and those values would
    // otherwise reach the next case.
    Dictionary dict = merged(emptyCallerFields(), c.changes);
    const std::string line = formatter_.stringFromLog(dict);
    EXPECT_EQ(line, joinLine(withFields(behaviorBase(), c.fields)));
    expectShape(line, 46);
  }
}

TEST_F(ZRLogFormatterTest, MissingFieldsPrintADash) {
  // Nothing at all in the record must give the same line as empty caller fields, header included.
  Dictionary dict;
  const std::string line = formatter_.stringFromLog(dict);
  EXPECT_EQ(line, joinLine(behaviorBase()));
}

TEST_F(ZRLogFormatterTest, ValueTextsOfOtherKinds) {
  struct Case {
    Value value;
    std::string text;
  };
  // No value and an empty text print "-", but an explicit null prints "<null>" and false prints
  // "0". Arrays keep their line breaks at this stage. Once in a line, "(\n    1,\n    abc\n)"
  // turns into "(###    1 ###    abc###)", as the check after the loop expects.
  const std::vector<Case> cases = {
      {Value(), "-"},
      {Value(""), "-"},
      {Value("text"), "text"},
      {Value(12), "12"},
      {Value(false), "0"},
      {Value(1e300), "1e+300"},
      {Value(0.1), "0.1"},
      {Value::null(), "<null>"},
      {Value::array({1, "abc"}), "(\n    1,\n    abc\n)"},
      {Value::date(0), "1970-01-01 00:00:00 +0000"},
      {Value::data({'H', 'i'}), "<4869>"},
      {Value(Dictionary{{"k", Value::array({1})}}), "k=(\n    1\n)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZRLogFormatter::textForValue(c.value), c.text) << c.value.description();
  }
  // In a line those texts are escaped like any other.
  EXPECT_EQ(ZRLogFormatter::lineFromLog(Dictionary{{"a", Value::array({1, "abc"})}, {"b", Value::null()}}, {"a", "b"}),
            "(###    1 ###    abc###),<null>$$");
}

// `levels` containers, each the only entry of the one around it, around "leaf".
Value nestedValue(int levels, bool arrays) {
  // Wraps from the inside out: two levels of dictionaries give {d: {d: leaf}}, and zero levels
  // give the bare text.
  Value value("leaf");
  for (int i = 0; i < levels; ++i) value = arrays ? Value(platform::Array{value}) : Value(Dictionary{{"d", value}});
  return value;
}

// Counts matches that do not overlap, since each search resumes behind the previous match. The
// piece must not be empty: an empty one is found again at the same place and the loop would not
// end.
std::size_t occurrences(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

TEST_F(ZRLogFormatterTest, NestingDeeperThanTheLimitIsCutInTheText) {
  // The field's value is the first level; a dictionary field prints its
  // entries as "d=...", each deeper dictionary as "d = ...".
  const std::string full = ZRLogFormatter::textForValue(nestedValue(kZRLogMaxValueDepth, false));
  // A value nested exactly as deep as the limit is still printed whole, down to the innermost
  // text.
  EXPECT_NE(full.find("leaf"), std::string::npos);
  EXPECT_EQ(full.find("{...}"), std::string::npos);
  // One less than the limit, because the outermost dictionary prints "d=" without blanks and does
  // not match the piece "d = ".
  EXPECT_EQ(occurrences(full, "d = "), static_cast<std::size_t>(kZRLogMaxValueDepth - 1));

  const std::string cut = ZRLogFormatter::textForValue(nestedValue(kZRLogMaxValueDepth + 1, false));
  EXPECT_EQ(cut.find("leaf"), std::string::npos);
  // The level just past the limit is replaced as a whole by one marker, so the leaf inside it
  // disappears.
  EXPECT_EQ(occurrences(cut, "{...}"), 1u);
  // The same count as for the full text: the permitted levels are still printed and the cut takes
  // away just the one below them.
  EXPECT_EQ(occurrences(cut, "d = "), static_cast<std::size_t>(kZRLogMaxValueDepth - 1));

  // Arrays obey the same limit but leave "(...)" as their marker.
  const std::string arrays = ZRLogFormatter::textForValue(nestedValue(kZRLogMaxValueDepth + 1, true));
  EXPECT_EQ(arrays.find("leaf"), std::string::npos);
  EXPECT_EQ(occurrences(arrays, "(...)"), 1u);
  EXPECT_NE(ZRLogFormatter::textForValue(nestedValue(kZRLogMaxValueDepth, true)).find("leaf"), std::string::npos);

  // However deep the value, its text is no longer than at the limit.
  const std::string deep = ZRLogFormatter::textForValue(nestedValue(1000, false));
  // Equal to the text of a value one level too deep, so the 1000 levels add nothing to the output.
  EXPECT_EQ(deep, cut);
}

// Counts how often its text is asked for.
class CountedText final : public platform::Object {
 public:
  // Keeps a reference to the counter, so the counter has to outlive the object.
  explicit CountedText(std::atomic<int>& asked) : asked_(asked) {}
  std::string description() const override {
    // Allowed in a const method because the object holds a reference: constness covers the
    // reference, not the counter behind it.
    ++asked_;
    // A fixed 100 bytes, which lets a test work out from the byte limit how many texts may be
    // asked for.
    return std::string(100, 'x');
  }
  std::string className() const override { return "CountedText"; }

 private:
  std::atomic<int>& asked_;
};

TEST_F(ZRLogFormatterTest, BuildingALineStopsOnceItPassesTheLimit) {
  // Installed before the first line is built, so that the message about the refused line is
  // caught.
  const auto sink = testing::installRecordingSink();
  std::atomic<int> asked{0};
  platform::Array many;
  // 1000 texts of 100 bytes make 100,000 bytes, far beyond the limit of 2000 used below.
  for (int i = 0; i < 1000; ++i) many.emplace_back(std::make_shared<CountedText>(asked));
  // The long list appears twice, once directly and once inside a dictionary. Building both in full
  // would ask for 2000 texts.
  const Dictionary dict{{"a", "start"}, {"b", Value(many)}, {"c", Value(Dictionary{{"k", Value(many)}})}};
  // A line that is too long is given up altogether: the result is empty, not a shortened line,
  // even though field "a" would have fitted.
  EXPECT_EQ(ZRLogFormatter::lineFromLog(dict, {"a", "b", "c"}, 2000), "");
  // About 2000 bytes of the first list were made, then building stopped.
  EXPECT_LE(asked.load(), 25);
  EXPECT_TRUE(sink->contains("LogMonitor", "line refused, it is longer than 2000 bytes"));

  // Within the limit nothing changes; a string field alone can pass it too.
  EXPECT_EQ(ZRLogFormatter::lineFromLog(dict, {"a"}, 2000), "start$$");
  // 1999 bytes pass although the finished line is 2001 bytes long with its "$$", and one byte more
  // is refused. The limit is thus not measured on the finished text.
  EXPECT_EQ(ZRLogFormatter::lineFromLog(Dictionary{{"a", std::string(1999, 'y')}}, {"a"}, 2000),
            std::string(1999, 'y') + "$$");
  EXPECT_EQ(ZRLogFormatter::lineFromLog(Dictionary{{"a", std::string(2000, 'y')}}, {"a"}, 2000), "");
}

TEST_F(ZRLogFormatterTest, NetworkCarrierScreenReaderAndPatchVersion) {
  platform::Telephony::setCarrierName("CarrierName");
  platform::Accessibility::setVoiceOverRunning(true);
  // Changed through the fixture's pointer after the services were installed; the formatter asks
  // again for each line and sees the new answer.
  dynamicRelease_->manager->localBandages = Value("patch-3.1");
  Dictionary dict = emptyCallerFields();
  EXPECT_EQ(
      formatter_.stringFromLog(dict),
      joinLine(withFields(behaviorBase(),
                          {{36, "WIFI|CarrierName"}, {40, "patch-3.1"}, {44, "VoiceOver=1^TimeZone=Asia/Shanghai"}})));

  // A patch manager that answers nothing, and no patch manager at all: "-",
  // whatever the dictionary held under the key.
  const std::string withoutPatch =
      joinLine(withFields(behaviorBase(), {{36, "WIFI|CarrierName"}, {44, "VoiceOver=1^TimeZone=Asia/Shanghai"}}));
  dynamicRelease_->manager->localBandages = Value();
  // A new record, since the previous call left its own patch version in the old one.
  dict = emptyCallerFields();
  EXPECT_EQ(formatter_.stringFromLog(dict), withoutPatch);
  dynamicRelease_->manager = nullptr;
  // The stale value must not reach the line: without a manager the key has to be cleared, not
  // merely left unfilled.
  dict = merged(emptyCallerFields(), {{std::string(kZRLogPatchVersionKey), "stale"}});
  EXPECT_EQ(formatter_.stringFromLog(dict), withoutPatch);
}

TEST_F(ZRLogFormatterTest, ApplicationSourceIdReplacesTheCallers) {
  auto& application = platform::Application::shared();
  // Once an operation is set, its answer takes the place of the caller's source id in field 24.
  application.setSourceIdOperation([] { return std::optional<std::string>("SRC-7"); });
  Dictionary dict = merged(emptyCallerFields(), {{"sourceID", "caller"}});
  EXPECT_EQ(formatter_.stringFromLog(dict), joinLine(withFields(behaviorBase(), {{24, "SRC-7"}})));

  // An operation that answers nothing still displaces the caller's value, and the field prints
  // "-". This differs from having no operation at all, where "src-1" is kept in the table above.
  application.setSourceIdOperation([] { return std::optional<std::string>(); });
  dict = merged(emptyCallerFields(), {{"sourceID", "caller"}});
  EXPECT_EQ(formatter_.stringFromLog(dict), joinLine(behaviorBase()));
  // The replacement happens in the dictionary too: the caller's text is gone and an empty one is
  // left.
  EXPECT_EQ(dict.get("sourceID"), Value(""));
}

// --- AB-test fill ---------------------------------------------------------------

class FixedABTestProvider final : public host::ABTestInfoProvider {
 public:
  std::optional<std::string> abTestInfoForSpmId(std::string_view spmId) override {
    // Lets a test tell a provider without an answer from having no provider at all.
    if (spmId == "silent.spm") return std::nullopt;
    return "ab:" + std::string(spmId);
  }
};

TEST_F(ZRLogFormatterTest, ABTestFillAsksTheProviderForPositionIds) {
  auto provider = std::make_shared<FixedABTestProvider>();
  // Registered on the shared log interface, which is where the formatter finds it; the formatter
  // itself is not given a provider.
  VeskLogInterfaceGet().setABTestInfoProvider(provider);
  struct Case {
    const char* name;
    Dictionary dict;
    Value status;  // "actionStatus" after the fill; nothing: left out
  };
  // The fill needs a logID with a point in it, an action such as "clicked", "exposure" or
  // "slided", and a status that is missing or empty. "seed123" has no point and "submited" is not
  // such an action, so both leave the status unset. A provider without an answer leads to an empty
  // status, not a missing one.
  const std::vector<Case> cases = {
      {"position id and clicked", {{"logID", "a1.b2.c3"}, {"actionID", "clicked"}}, Value("ab:a1.b2.c3")},
      {"empty status is filled",
       {{"logID", "a1.b2"}, {"actionID", "exposure"}, {"actionStatus", ""}},
       Value("ab:a1.b2")},
      {"provider answers nothing", {{"logID", "silent.spm"}, {"actionID", "slided"}}, Value("")},
      {"log id without a point", {{"logID", "seed123"}, {"actionID", "clicked"}}, Value()},
      {"other action", {{"logID", "a1.b2"}, {"actionID", "submited"}}, Value()},
      {"status already there", {{"logID", "a1.b2"}, {"actionID", "openPage"}, {"actionStatus", "mine"}}, Value("mine")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fill writes into the dictionary, so the table's own entry is copied first.
    Dictionary dict = c.dict;
    formatter_.fillABTestInfoIfNeeded(dict);
    EXPECT_EQ(dict.get("actionStatus"), c.status);
  }

  // Through the line: the answer lands in field 10 and the header stays the clicked one.
  Dictionary dict = merged(emptyCallerFields(), {{"logID", "a1.b2.c3"}, {"actionID", "clicked"}});
  // The fill runs as part of formatting. The new status must not turn into the header, because
  // only the action "monitor" takes its header from there.
  EXPECT_EQ(formatter_.stringFromLog(dict),
            joinLine(withFields(behaviorBase(), {{1, "D-VM"}, {9, "clicked"}, {10, "ab:a1.b2.c3"}, {16, "a1.b2.c3"}})));
}

TEST_F(ZRLogFormatterTest, ABTestFillWithoutAProviderChangesNothing) {
  // This record would be filled if there were a provider. Without one the key is not even created,
  // in contrast to the empty status left by a provider that answers nothing.
  Dictionary dict{{"logID", "a1.b2.c3"}, {"actionID", "clicked"}};
  formatter_.fillABTestInfoIfNeeded(dict);
  EXPECT_FALSE(dict.contains("actionStatus"));
}

// --- Timestamp ------------------------------------------------------------------

TEST_F(ZRLogFormatterTest, TimestampAroundMidnightInUTC8AndOnEarlierDays) {
  // The time is in seconds since 1970 in UTC. The fractions used, such as 0.125 or 0.75, are exact
  // in binary, so the milliseconds do not hang on rounding.
  struct Case {
    double time;
    const char* text;
  };
  // In this order: the day cache moves forward, back to an earlier day, and forward again.
  const Case cases[] = {
      {kMidnightUTC8 + 0.25, "2026-01-01 00:00:00:250"},
      {kMidnightUTC8 - 0.5, "2025-12-31 23:59:59:500"},
      {kMidnightUTC8 - 3 * 86400 + 3661.125, "2025-12-29 01:01:01:125"},
      {kMidnightUTC8 + 86399.5, "2026-01-01 23:59:59:500"},
      {kMidnightUTC8 + 86400, "2026-01-02 00:00:00:000"},
      {1709181296.75, "2024-02-29 12:34:56:750"},
      {1000, "1970-01-01 08:16:40:000"},
      {-28801, "1969-12-31 23:59:59:000"},
      {std::nan(""), "1970-01-01 08:00:00:000"},
      {1e300, "9999-12-31 23:59:59:999"},
      {-std::numeric_limits<double>::infinity(), "0001-01-01 00:00:00:000"},
  };
  // 3661.125 s is 1 h 1 min 1.125 s, hence "01:01:01:125" three days before the pinned midnight.
  // -28801 lies one second before midnight in UTC+8, as 8 h are 28800 s, and needs rounding down
  // to the earlier day. NaN is taken as time 0, and times out of range stop at the first or last
  // moment of years 1 to 9999.
  for (const Case& c : cases) EXPECT_EQ(ZRLogFormatter::getDatetimeString(c.time), c.text) << c.time;
}

TEST_F(ZRLogFormatterTest, FirstDayAfter1970IsDatedOnFirstUse) {
  // 1000 s is 16 min 40 s, plus 8 h for the zone. It falls on day 0 counted from 1970, so a day
  // cache whose unused state passed for day 0 would give a wrong date here. In the table above the
  // cache has already held other days.
  EXPECT_EQ(ZRLogFormatter::getDatetimeString(1000), "1970-01-01 08:16:40:000");
}

TEST_F(ZRLogFormatterTest, TimestampFollowsTheWallClock) {
  EXPECT_EQ(ZRLogFormatter::timestampString(), "2026-01-01 08:00:00:000");
  // One day and 3723.5 s past midnight; 3723.5 s is 1 h 2 min 3.5 s, hence "01:02:03:500".
  clock_.setWallTime(kMidnightUTC8 + 86400 + 3723.5);
  EXPECT_EQ(ZRLogFormatter::timestampString(), "2026-01-02 01:02:03:500");
  Dictionary dict;
  // The full line has to use the same clock, and the moved time must show up in its second field.
  EXPECT_TRUE(formatter_.stringFromLog(dict).starts_with("header_,2026-01-02 01:02:03:500,"));
}

TEST_F(ZRLogFormatterTest, TimestampsOfDifferentDaysFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  // The blocks count mismatches instead of asserting, and the total is checked once after they
  // have finished.
  std::atomic<int> wrong{0};
  std::vector<std::shared_ptr<platform::DispatchQueue>> queues;
  for (int i = 0; i < kThreads; ++i) {
    queues.push_back(platform::DispatchQueue::createSerial("formatter.test." + std::to_string(i)));
    // The counter is captured by reference, so this function may not return before the blocks are
    // done. The index is copied, because the loop goes on changing it.
    queues.back()->async([&wrong, i] {
      for (int n = 0; n < kRounds; ++n) {
        // The day changes on each round, and neighbouring queues start on opposite days. The
        // shared day cache is therefore switched constantly, and a date mixed with the other day's
        // time would be noticed.
        const bool early = (n + i) % 2 == 0;
        const std::string text = ZRLogFormatter::getDatetimeString(early ? kMidnightUTC8 - 0.5 : kMidnightUTC8 + 0.25);
        if (text != (early ? "2025-12-31 23:59:59:500" : "2026-01-01 00:00:00:250")) ++wrong;
      }
    });
  }
  // An empty block run synchronously on a serial queue returns after the work queued before it, so
  // the count is final and the captured counter is no longer in use.
  for (auto& queue : queues) queue->sync([] {});
  EXPECT_EQ(wrong.load(), 0);
}

// --- Resolution -----------------------------------------------------------------

TEST_F(ZRLogFormatterTest, ResolutionIsTruncatedPixelsMadeOnce) {
  // 414 * 2.625 is 1086.75 and is cut to 1086, not rounded up to 1087; 896 * 2.625 is exactly
  // 2352.
  platform::Screen::setMainScreen(platform::ScreenMetrics{414, 896, 2.625});
  EXPECT_EQ(ZRLogFormatter::resolutionString(), "1086*2352");
  platform::Screen::setMainScreen(platform::ScreenMetrics{375, 667, 2});
  // The new screen would give "750*1334", but the text made by the first call is kept.
  EXPECT_EQ(ZRLogFormatter::resolutionString(), "1086*2352");
}

TEST_F(ZRLogFormatterTest, ResolutionWithoutAScreen) {
  // A missing screen counts as size zero. As the text is kept once made, the expected "0*0"
  // depends on this being the first time it is asked for.
  platform::Screen::setMainScreen(std::nullopt);
  EXPECT_EQ(ZRLogFormatter::resolutionString(), "0*0");
}

// --- Record invariants ------------------------------------------------------------

TEST_F(ZRLogFormatterTest, VerifyLogNamesTheBrokenInvariants) {
  Dictionary sound = emptyCallerFields();
  // Adds the automatic values, such as version, UUID and device id, which the invariants look at
  // and which the empty caller record lacks.
  formatter_.fillAddtionField(sound);
  // The start record must have no violations of its own; otherwise the counts in the table could
  // not be put down to the changes.
  ASSERT_TRUE(formatter_.verifyLog(sound).empty());

  struct Case {
    const char* name;
    Dictionary changes;
    // Only the number of messages is compared, so their wording can change freely.
    std::size_t violations;
  };
  // A missing UUID and a missing clientId count separately, which makes 2, and the header "DF"
  // lifts both demands. An id starting with 2088 is held to a format that "2088123" fails, while
  // "u1" is not. For "auto_openPage" the stay must be a date or a positive number: "1500" passes,
  // but 0 fails both as a number and as text.
  const std::vector<Case> cases = {
      {"version without a point", {{"clientVersion", "10"}}, 1},
      {"version ending in a point", {{"clientVersion", "10.2."}}, 1},
      {"version with letters", {{"clientVersion", "10.2b.3"}}, 1},
      {"short version", {{"clientVersion", "1.2"}}, 0},
      {"no device id", {{"wqdID", ""}}, 1},
      {"2088 user id too short", {{"userID", "2088123"}}, 1},
      {"other user id", {{"userID", "u1"}}, 0},
      {"no UUID nor client id", {{"UUID", ""}, {"clientId", ""}}, 2},
      {"net-flow header needs neither", {{"header", "DF"}, {"UUID", ""}, {"clientId", ""}}, 0},
      {"page open without stay", {{"actionID", "auto_openPage"}, {"stayDuration", ""}}, 1},
      {"page open with a date", {{"actionID", "auto_openPage"}, {"stayDuration", "2026-01-01 08:00:00:000"}}, 0},
      {"page open with a positive number", {{"actionID", "auto_openPage"}, {"stayDuration", "1500"}}, 0},
      {"page open with a number value", {{"actionID", "auto_openPage"}, {"stayDuration", 0}}, 1},
      {"page open with zero text", {{"actionID", "auto_openPage"}, {"stayDuration", "0"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dictionary dict = merged(sound, c.changes);
    // Verification reports problems without repairing them, so the record is compared with this
    // copy afterwards.
    const Dictionary before = dict;
    EXPECT_EQ(formatter_.verifyLog(dict).size(), c.violations);
    EXPECT_EQ(dict, before);
  }
  // An empty record would break several invariants in a behavior line; this kind does not evaluate
  // them.
  EXPECT_TRUE(performance_.verifyLog(Dictionary{}).empty());
}

// --- Performance line -------------------------------------------------------------

TEST_F(ZRLogFormatterTest, PerformanceLines) {
  struct Case {
    const char* name;
    Dictionary dict;
    std::vector<std::pair<int, std::string>> fields;
  };
  // Has no header entry at all, which is the condition for "D-MM". An empty entry would count as
  // the caller's choice and print "-".
  const Dictionary record{
      {"MonitorType", "H5"},   {"MonitorSubType", "load"},
      {"stayDuration", "120"}, {"arg2", ""},
      {"renderConsume", ""},   {"arg4", "x,y"},
      {"ActionControlID", ""}, {"ActionToken", "A0123456789abcdef0123456789abcdef"},
      {"bizID", "home"},       {"FoundationExtended", "ext=1"},
  };
  // The numbers follow the performance order: field 10 is ActionToken here, not actionStatus as in
  // the behavior line, and FoundationExtended is 31 instead of 44. A case with no changed fields
  // expects the plain base line, which means the caller's values were overwritten.
  const std::vector<Case> cases = {
      {"record without a header entry",
       record,
       {{10, "A0123456789abcdef0123456789abcdef"},
        {12, "H5"},
        {13, "load"},
        {14, "120"},
        {17, "x y"},
        {31, "ext=1^VoiceOver=0^TimeZone=Asia/Shanghai"},
        {34, "home"}}},
      {"empty header stays", {{"header", ""}}, {{1, "-"}}},
      {"own header stays", {{"header", "D-XM"}}, {{1, "D-XM"}}},
      {"automatic fields overwrite the caller", {{"apk", "1"}, {"SystemType", "x"}, {"wqdID", "w"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because formatting fills the dictionary it is given.
    Dictionary dict = c.dict;
    const std::string line = performance_.stringFromLog(dict);
    EXPECT_EQ(line, joinLine(withFields(performanceBase(), c.fields)));
    expectShape(line, 34);
  }
  // The fixed header holds for the rule itself as well, where the behavior formatter would answer
  // "D-VM" for this action.
  EXPECT_EQ(performance_.logHeaderWithActionID("clicked", "x"), "D-MM");
}

TEST_F(ZRLogFormatterTest, PerformanceNetworkCarriesTheCarrier) {
  platform::Telephony::setCarrierName("CarrierName");
  // A number instead of a text: it goes through the usual value conversion and prints "7" in field
  // 29.
  dynamicRelease_->manager->localBandages = Value(7);
  Dictionary dict;
  EXPECT_EQ(performance_.stringFromLog(dict),
            joinLine(withFields(performanceBase(), {{20, "WIFI|CarrierName"}, {29, "7"}})));
}

}  // namespace
}  // namespace trelwick
