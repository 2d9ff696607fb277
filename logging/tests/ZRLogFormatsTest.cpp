// The six record lines side by side (behavior, performance, crash, diagnose,
// monitor, network flow) with pinned client values: field count, separators,
// terminator, header rule and the fields each kind fills or leaves "-"; the
// shared formatter objects; and monitor and network-flow writes landing in
// their files.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "LogTestSupport.h"
#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "platform/Bundle.h"
#include "platform/Device.h"
#include "platform/Reachability.h"
#include "platform/Value.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Formatter/SLMonitorLogFormater.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Formatter/ZRLogFormatterCrash.h"
#include "trelwick/Formatter/ZRLogFormatterDiagnose.h"
#include "trelwick/Formatter/ZRLogFormatterPerformance.h"
#include "trelwick/Formatter/ZRNetFormater.h"
#include "trelwick/ZRLog/ZRLogAdditions.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRRemoteLoggerInternal.h"

namespace trelwick {
namespace {

using platform::Dictionary;
using platform::Value;

// A line split into its fields, by the formatter's field list.
using Fields = testing::LineFields;
using testing::fieldsOf;

// Puts known values behind the fields that the formatters fill by themselves, then checks what six
// record kinds make of them. Some tests hand a dictionary straight to a formatter and split the
// returned line by that formatter's key list; others write through the facade, drain the executor
// and read the records back by file name. The pinned state is largely process-wide, so the
// constructor sets it anew for each test, and the expected texts in the tables depend on these
// exact values.
class ZRLogFormatsTest : public ::testing::Test {
 protected:
  ZRLogFormatsTest() {
    // A reference into the shared fake, so the values set here are the ones the services installed
    // below hand out.
    auto& id = *identifier_->identifier;
    id.jxid = "JX-UUID-0001";
    id.wqdid = "WQD0001";
    id.clientIdValue = "client01";
    // A comma would split the field in a line, so the tables expect it printed as a blank:
    // "iPhone10 3".
    id.deviceModelValue = "iPhone10,3";
    settings_->remoteLogProductId = "PROD_IOS";
    // Expected under the patch version key in the behavior, performance, crash and monitor lines.
    dynamicRelease_->manager->localBandages = Value("patch-7");
    host::HostServices services;
    services.mobileIdentifier = identifier_;
    services.settings = settings_;
    services.dynamicRelease = dynamicRelease_;
    host::installHostServices(services);

    // Channels and PackageType come back as ChannelID and AppPackageType in the crash and monitor
    // lines. The diagnose line has a ChannelID field too, but is expected to leave it "-".
    platform::Bundle::main().setInfoDictionary(
        {{"Product Version", "10.2.3"}, {"Channels", "AppStore"}, {"PackageType", "enterprise"}});
    platform::Device::setSystemName("iOS");
    platform::Device::setSystemVersion("16.4");
    platform::Locale::setPreferredLanguages(std::vector<std::string>{"en-US"});
    platform::Locale::setTimeZoneName("Asia/Shanghai");
    // Width and height are multiplied by the scale: 375 * 2 and 667 * 2 give the resolution
    // "750*1334".
    platform::Screen::setMainScreen(platform::ScreenMetrics{375, 667, 2});
    platform::Accessibility::setVoiceOverRunning(false);
    // Two network texts follow from this. Behavior and performance lines join it as
    // "WIFI|CarrierName", while crash, monitor and net-flow lines print "WIFI" alone; without a
    // carrier name the kinds could not be told apart here.
    platform::Telephony::setCarrierName("CarrierName");
    platform::setReachabilityFlagsForTesting(platform::ReachabilityFlags::Reachable);
    // Replaces a user id given by the caller: the performance case passes "caller" and still
    // expects this one.
    ZRLogAdditions::sharedInstance().setUserID("2088102012345678");
  }

  // Declared first, so it is in place before the fakes and the constructor body and is destroyed
  // last. No test here sets a time; the expected stamp is the time the clock starts with.
  platform::testing::TestClock clock_;
  // Held as the concrete fake type so that the constructor can set its values, while HostServices
  // receives the same object.
  std::shared_ptr<host::testing::FakeMobileIdentifierService> identifier_ =
      std::make_shared<host::testing::FakeMobileIdentifierService>();
  std::shared_ptr<host::testing::FakeSettingService> settings_ = std::make_shared<host::testing::FakeSettingService>();
  std::shared_ptr<host::testing::FakeDynamicReleaseService> dynamicRelease_ =
      std::make_shared<host::testing::FakeDynamicReleaseService>();
};

// Checks the shape of each line first, then the listed fields, then keys that were filled but not
// printed. The records also carry values under automatic keys, which shows whose value wins:
// behavior and performance keep the caller's header "D-CALLER" or "D-CUSTOM", the other kinds
// replace it with their own.
TEST_F(ZRLogFormatsTest, EveryRecordKindPrintsItsFieldsHeaderAndDefaults) {
  struct Case {
    const char* name;
    std::shared_ptr<ZRLogFormatter> formatter;
    // A literal kept apart from the formatter's key list, so adding or removing a key fails the
    // test until this number is changed too.
    std::size_t fieldCount;
    Dictionary record;                            // what the caller put into the dictionary
    Fields expected;                              // fields as printed (the others are only counted)
    std::vector<std::string> filledOffLine = {};  // keys filled into the dictionary that the line does not carry
  };
  // Midnight UTC written in UTC+8, with a colon before the milliseconds.
  const std::string timestamp = "2026-01-01 08:00:00:000";
  // Made in the process and so not known beforehand; the lines must carry the same value that this
  // call returns.
  const std::string uuid = ZRLogGetUUID();
  // What the fill adds to FoundationExtended. A caller's text stays in front, joined by "^", so
  // "k=v" becomes "k=v^VoiceOver=0^TimeZone=Asia/Shanghai". The crash line gets none of it, even
  // when its field is empty.
  const std::string extension = "VoiceOver=0^TimeZone=Asia/Shanghai";
  // The crash case traces the escaping: in "frame 0,frame 1\nframe 2" the comma becomes a blank
  // and the line break "###", which gives "frame 0 frame 1###frame 2". The monitor case passes
  // InternalVersion and extendedArgument but expects "-" for both, since that kind blanks them
  // whatever the caller gave.
  const std::vector<Case> cases = {
      {"behavior: the caller's header stays, network with carrier",
       std::make_shared<ZRLogFormatter>(),
       46,
       {{"header", "D-CALLER"}, {"actionID", "clicked"}, {"FoundationExtended", "k=v"}},
       {{"header", "D-CALLER"},
        {"NetworkType", "WIFI|CarrierName"},
        {"FoundationExtended", "k=v^" + extension},
        {std::string(kZRLogPatchVersionKey), "patch-7"},
        {"logType", "c"}}},
      {"behavior: header from the action",
       std::make_shared<ZRLogFormatter>(),
       46,
       {{"actionID", "error"}},
       {{"header", "e"}}},
      {"performance: no header entry gives D-MM",
       std::make_shared<ZRLogFormatterPerformance>(),
       34,
       {{"MonitorType", "network"}, {"userID", "caller"}},
       {{"header", "D-MM"},
        {"timestamp", timestamp},
        {"platformID", "PROD_IOS"},
        {"clientVersion", "10.2.3"},
        {"logModelVersion", "2"},
        {"clientId", "client01"},
        {"UUID", uuid},
        {"userID", "2088102012345678"},
        {"MonitorType", "network"},
        {"SystemType", "iOS"},
        {"SystemVersion", "16.4"},
        {"NetworkType", "WIFI|CarrierName"},
        {"kDeviceModel", "iPhone10 3"},
        {"wqdID", "WQD0001"},
        {"Language", "follow_system_en-US"},
        {"CPUCoreNum", "-"},
        {"CPUMaxFreq", "-"},
        {"TotalMem", "-"},
        {std::string(kZRLogPatchVersionKey), "patch-7"},
        {"apk", "-"},
        {"FoundationExtended", extension},
        {"resolution", "750*1334"},
        {"bizID", "-"}}},
      {"performance: an empty header entry stays and prints -",
       std::make_shared<ZRLogFormatterPerformance>(),
       34,
       {{"header", ""}},
       {{"header", "-"}}},
      {"performance: the caller's header stays",
       std::make_shared<ZRLogFormatterPerformance>(),
       34,
       {{"header", "D-CUSTOM"}},
       {{"header", "D-CUSTOM"}}},
      {"crash: fixed header, caller fields and FoundationExtended as given",
       std::make_shared<ZRLogFormatterCrash>(),
       37,
       {{"header", "D-CALLER"},
        {"actionID", "exception"},
        {"ExceptionType", "MonitorPoint_Crash"},
        {"AppStack", "frame 0,frame 1\nframe 2"},
        {"FoundationExtended", "bundleUpdates=2"},
        {"UUID", "caller"},
        {"NetworkType", "caller"},
        {"ThreadName", "worker"}},
       {{"header", "e"},
        {"timestamp", timestamp},
        {"platformID", "PROD_IOS"},
        {"clientVersion", "10.2.3"},
        {"logModelVersion", "2"},
        {"clientId", "client01"},
        {"UUID", uuid},
        {"userID", "2088102012345678"},
        {"actionID", "exception"},
        {"ExceptionType", "MonitorPoint_Crash"},
        {"AppStack", "frame 0 frame 1###frame 2"},
        {"VcStack", "-"},
        {"ChannelID", "AppStore"},
        {"AppPackageType", "enterprise"},
        {"kDeviceModel", "iPhone10 3"},
        {"SystemVersion", "16.4"},
        {"NetworkType", "WIFI"},
        {"wqdID", "WQD0001"},
        {"Language", "follow_system_en-US"},
        {std::string(kZRLogPatchVersionKey), "patch-7"},
        {std::string(kZRLogCrashContextKey), "-"},
        {"ThreadName", "worker"},
        {"FoundationExtended", "bundleUpdates=2"}}},
      {"crash: an empty FoundationExtended gets no pairs",
       std::make_shared<ZRLogFormatterCrash>(),
       37,
       {},
       {{"FoundationExtended", "-"}}},
      {"diagnose: as the diagnose write fills it",
       std::make_shared<ZRLogFormatterDiagnose>(),
       16,
       {{"header", "D-CALLER"},
        {"DiagnoseType", "DevelopLog"},
        {"DiagnoseMessage", "c2VhbGVk@a2V5"},
        {"stayDuration", "iPhone10,3"}},
       {{"header", "D-DM"},
        {"timestamp", timestamp},
        {"platformID", "PROD_IOS"},
        {"clientVersion", "10.2.3"},
        {"logModelVersion", "2"},
        {"clientId", "client01"},
        {"UUID", uuid},
        {"ChannelID", "-"},
        {"userID", "2088102012345678"},
        {"DiagnoseType", "DevelopLog"},
        {"DiagnoseMessage", "c2VhbGVk@a2V5"},
        {"stayDuration", "iPhone10 3"},
        {"arg2", "-"},
        {"renderConsume", "-"},
        {"arg4", "-"},
        {"Language", "follow_system_en-US"}},
       {"wqdID"}},
      {"monitor: fixed header and the always empty fields",
       std::make_shared<SLMonitorLogFormater>(),
       23,
       {{"header", "D-CALLER"},
        {"Attachment", "a=1"},
        {"bizID", "app"},
        {"MonitorType", "t"},
        {"MonitorSubType", "s"},
        {"InternalVersion", "caller"},
        {"extendedArgument", "caller"}},
       {{"header", "D-EM"},
        {"timestamp", timestamp},
        {"platformID", "PROD_IOS"},
        {"clientVersion", "10.2.3"},
        {"logModelVersion", "2"},
        {"clientId", "client01"},
        {"userID", "2088102012345678"},
        {"NetworkType", "WIFI"},
        {"kDeviceModel", "iPhone10 3"},
        {"SystemVersion", "16.4"},
        {"InternalVersion", "-"},
        {"ChannelID", "AppStore"},
        {"AppPackageType", "enterprise"},
        {"bizID", "app"},
        {"MonitorType", "t"},
        {"MonitorSubType", "s"},
        {"Attachment", "a=1"},
        {"Language", "follow_system_en-US"},
        {std::string(kZRLogPatchVersionKey), "patch-7"},
        {"CPUCoreNum", "-"},
        {"CPUMaxFreq", "-"},
        {"TotalMem", "-"},
        {"extendedArgument", "-"}},
       {"wqdID"}},
      {"net flow: fixed header, network alone",
       std::make_shared<ZRNetFormater>(),
       14,
       {{"header", "D-CALLER"},
        {"DataFlowType", "rpc"},
        {"DataFlowIdentifier", "op.get"},
        {"DataSize", "512"},
        {"DataOwner", "wallet"},
        {"Extern", "k:v&x:y"}},
       {{"header", "DF"},
        {"timestamp", timestamp},
        {"platformID", "PROD_IOS"},
        {"clientVersion", "10.2.3"},
        {"userID", "2088102012345678"},
        {"wqdID", "WQD0001"},
        {"NetworkType", "WIFI"},
        {"DataFlowType", "rpc"},
        {"DataFlowIdentifier", "op.get"},
        {"DataSize", "512"},
        {"DataOwner", "wallet"},
        {"Extern", "k:v&x:y"},
        {"SystemVersion", "16.4"},
        {"kDeviceModel", "iPhone10 3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Formatting writes the filled values into the dictionary it is given, so it works on a copy;
    // the copy is looked at again below for keys the line leaves out.
    Dictionary dict = c.record;
    const std::string line = c.formatter->stringFromLog(dict);
    const std::vector<std::string>& keys = c.formatter->classKeyPaths();
    // Stops the test on a mismatch, because the split below pairs texts with keys by position and
    // would give misleading results.
    ASSERT_EQ(keys.size(), c.fieldCount);
    EXPECT_TRUE(line.ends_with("$$")) << line;
    // A line of n fields has n - 1 commas, 45 for the 46 behavior fields. The count holds only if
    // commas inside values were replaced, as in AppStack or the device model.
    EXPECT_EQ(static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')), c.fieldCount - 1) << line;
    // The two allowed are the terminator, so no value may bring a "$" of its own into the line.
    EXPECT_EQ(std::count(line.begin(), line.end(), '$'), 2) << line;
    const Fields fields = fieldsOf(line, keys);
    for (const auto& [key, text] : c.expected) {
      // Guards the lookup on the next line, since at() throws for a key that is not there.
      ASSERT_TRUE(fields.contains(key)) << key;
      EXPECT_EQ(fields.at(key), text) << key;
    }
    // These keys must be missing from the key list and yet present in the dictionary after
    // formatting. The expected value is the pinned wqdid, so listing a key other than "wqdID" in a
    // case means changing the comparison as well.
    for (const std::string& key : c.filledOffLine) {
      EXPECT_EQ(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
      EXPECT_EQ(dict.get(key), Value("WQD0001")) << key;
    }
  }
}

// The behavior formatter is absent from the table because its header does depend on the action.
TEST_F(ZRLogFormatsTest, FixedHeadersWhateverTheArguments) {
  struct Case {
    std::shared_ptr<ZRLogFormatter> formatter;
    const char* header;
  };
  const std::vector<Case> cases = {
      {std::make_shared<ZRLogFormatterPerformance>(), "D-MM"},
      {std::make_shared<ZRLogFormatterCrash>(), "e"},
      {std::make_shared<ZRLogFormatterDiagnose>(), "D-DM"},
      {std::make_shared<SLMonitorLogFormater>(), "D-EM"},
      {std::make_shared<ZRNetFormater>(), "DF"},
  };
  for (const Case& c : cases) {
    // "clicked" gives "D-VM" in a behavior line; these kinds must ignore it, and must not fall
    // back to another header for empty arguments either.
    EXPECT_EQ(c.formatter->logHeaderWithActionID("clicked", "x"), c.header);
    EXPECT_EQ(c.formatter->logHeaderWithActionID("", ""), c.header);
    // The record invariants are not evaluated for these kinds.
    EXPECT_TRUE(c.formatter->verifyLog(Dictionary{{"clientVersion", "bad"}}).empty()) << c.header;
  }
}

TEST_F(ZRLogFormatsTest, TheFacadeSharesOneFormatterOfEachKind) {
  // Compares the pointers, not the contents: two calls have to return the very same object.
  EXPECT_EQ(ZRRemoteLogger::crashFormatter(), ZRRemoteLogger::crashFormatter());
  // The facade hands out a pointer that does not show the concrete kind, so the cast proves which
  // formatter stands behind it. A wrong kind gives null and fails.
  EXPECT_NE(std::dynamic_pointer_cast<ZRLogFormatterCrash>(ZRRemoteLogger::crashFormatter()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<SLMonitorLogFormater>(ZRRemoteLogger::monitorFormatter()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<ZRNetFormater>(ZRRemoteLogger::netFormatter()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<ZRLogFormatterPerformance>(ZRRemoteLogger::performanceFormatter()), nullptr);

  // Building a context writes no record; only the formatter it carries is looked at here.
  const auto monitor = internal::ZRRemoteLoggerMonitorContext("a", "b", "c", "d");
  const auto net = internal::ZRRemoteLoggerNetContext("a", "b", "c", "d", Value());
  EXPECT_EQ(monitor->formatter, ZRRemoteLogger::monitorFormatter());
  // Different arguments must still lead to the same formatter object, so none is made per record.
  EXPECT_EQ(internal::ZRRemoteLoggerMonitorContext("e", "f", "g", "h")->formatter, monitor->formatter);
  EXPECT_EQ(net->formatter, ZRRemoteLogger::netFormatter());
}

// --- Monitor and network-flow writes ------------------------------------------------

TEST_F(ZRLogFormatsTest, MonitorRecordsLandInTheMonitorFileHundredAtATime) {
  // Only inspected, never written, so it does not add to the two records counted below.
  const auto context = internal::ZRRemoteLoggerMonitorContext("att", "app-1", "type", "sub");
  EXPECT_EQ(context->logType, 20);
  // The same text names the file that the records are read back from further down.
  EXPECT_EQ(context->bizType, "monitor");
  EXPECT_EQ(context->perUploadNum, 100u);

  // The arguments are attachment, business id, type and subtype. The free function and the
  // facade's static method are both used, and both records must end up in one file.
  SLWriteMonitorLog("a,ttachment", "app-1", "memory", "peak");
  ZRRemoteLogger::SLWriteMonitorLog("second", "", "", "");
  // The records are written by way of an executor, so reading before it has run dry could miss
  // some of them.
  testing::drainExecutor();
  const std::vector<std::string> texts = testing::recordTexts("monitor");
  // Stops here on a wrong count, since the texts are indexed below.
  ASSERT_EQ(texts.size(), 2u);
  const Fields first = fieldsOf(texts[0], SLMonitorLogFormater::keyPaths());
  EXPECT_EQ(first.at("header"), "D-EM");
  // The comma inside the attachment turned into a blank, which keeps the later fields in their
  // places.
  EXPECT_EQ(first.at("Attachment"), "a ttachment");
  EXPECT_EQ(first.at("bizID"), "app-1");
  EXPECT_EQ(first.at("MonitorType"), "memory");
  EXPECT_EQ(first.at("MonitorSubType"), "peak");
  const Fields second = fieldsOf(texts[1], SLMonitorLogFormater::keyPaths());
  EXPECT_EQ(second.at("Attachment"), "second");
  // An empty argument prints "-", the same as an absent value.
  EXPECT_EQ(second.at("bizID"), "-");
}

TEST_F(ZRLogFormatsTest, NetFlowRecordsLandInTheNetMonitorFile) {
  // Inspected without being written, so three writes below give exactly three records.
  const auto context = internal::ZRRemoteLoggerNetContext("id", "1", "t", "o", Value());
  EXPECT_EQ(context->logType, 22);
  EXPECT_EQ(context->bizType, "NetMonitor");
  EXPECT_EQ(context->perUploadNum, 0u);

  // Identifier and size come first in the call, whereas the line prints the flow type before the
  // identifier. "count" holds a number and is therefore missing from the expected Extern text.
  ZRWriteNetLog("alipay.get", "2048", "rpc", "wallet",
                Value(Dictionary{{"host", "a.example"}, {"count", 3}, {"path", "/x"}}));
  // An empty dictionary and no value at all, in the next call, must both end as "-" in Extern.
  ZRRemoteLogger::ZRWriteNetLog("plain", "1", "http", "", Value(Dictionary{}));
  ZRWriteNetLog("no extra", "0", "", "", Value());
  testing::drainExecutor();
  // The file is asked for by the context's bizType, capital letters included.
  const std::vector<std::string> texts = testing::recordTexts("NetMonitor");
  ASSERT_EQ(texts.size(), 3u);
  const Fields first = fieldsOf(texts[0], ZRNetFormater::keyPaths());
  EXPECT_EQ(first.at("header"), "DF");
  EXPECT_EQ(first.at("DataFlowIdentifier"), "alipay.get");
  EXPECT_EQ(first.at("DataSize"), "2048");
  EXPECT_EQ(first.at("DataFlowType"), "rpc");
  EXPECT_EQ(first.at("DataOwner"), "wallet");
  // Only text values, "k:v" joined by "&".
  EXPECT_EQ(first.at("Extern"), "host:a.example&path:/x");
  EXPECT_EQ(fieldsOf(texts[1], ZRNetFormater::keyPaths()).at("Extern"), "-");
  EXPECT_EQ(fieldsOf(texts[2], ZRNetFormater::keyPaths()).at("Extern"), "-");
}

}  // namespace
}  // namespace trelwick
