// The page-id pages of the facade: the records a page end writes (through
// the log files the write path produced), the sub-application conflict, the
// respond time from a control action to the page's update or render end, the
// render pair, and the values kept per page id. Times come from the test clock.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "platform/DispatchQueue.h"
#include "platform/Format.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Auto/ZRLogAutoContext.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Model/ZRLogAutoClickModel.h"
#include "trelwick/SPM/ZRLogSpmContext.h"
#include "trelwick/SPM/ZRLogSpmUtils.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRRemoteLoggerInternal.h"

namespace trelwick {
namespace {

using platform::Dictionary;
using platform::Value;
using platform::testing::TestClock;
using Record = testing::LineFields;

constexpr double kStart = TestClock::kDefaultWallStart;

class ZRLogPageIdPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identifiers = std::make_shared<host::testing::FakeMobileIdentifierService>();
    identifiers->identifier->wqdid = "did-1";
    host::HostServices services;
    services.sink = sink_;
    services.mobileIdentifier = identifiers;
    host::installHostServices(services);
    // Page records are stored while the profile has an entry for their type; uploads stay off.
    ZRLogSetStoredSwitchForTesting(Dictionary{{"automation2", Value::dictionary()}});
    ZRLogManager::sharedInstance().setUploadableByUser(false);
  }

  static std::vector<Record> records(std::string_view file) {
    testing::drainExecutor();
    return testing::recordFields(file, ZRLogFormatter::keyPaths());
  }
  static std::vector<Record> pageRecords() { return records("automation2"); }

  static std::string unitAt(double wall) { return platform::stringWithFormat("%@_%f", ZRLogGetUUID(), wall); }

  // The control action the host reports, handled on the main queue.
  void controlAction(const std::string& controlId) {
    const std::string stamp = platform::stringWithFormat("%f", ZRLogAbsoluteTimeNow());
    platform::NotificationCenter::defaultCenter().post(
        "CurrentControlActionIDDidChanged", nullptr,
        Value(Dictionary{{"ActionControlID", Value(controlId)}, {"ActionClickTimestamp", Value(stamp)}}));
    clock_.runUntilIdle();
  }

  static void onMain(std::function<void()> f) { platform::DispatchQueue::main()->sync(std::move(f)); }

  TestClock clock_;
  std::shared_ptr<host::testing::RecordingSink> sink_ = std::make_shared<host::testing::RecordingSink>();
};

TEST_F(ZRLogPageIdPagesTest, TheFirstStartWritesNothingAndTheNextWritesTheOpenPagesRecord) {
  ZRRemoteLogger::setFoundationExtended(Value(Dictionary{{"a", "1"}}));
  controlAction("home|open");
  ZRRemoteLogger::logPageMonitorWithMonitorType("mt-1");
  ZRRemoteLogger::logPageMonitorWithMonitorType(std::nullopt);  // ignored
  const Value control = ZRRemoteLogger::currentActionControlID();
  const std::string token = ZRRemoteLogger::currentActionToken().value_or("");

  ZRRemoteLogger::logPageStartWithPageId("page-A", "sub-A", "src-A", "Title A");
  EXPECT_TRUE(pageRecords().empty());
  EXPECT_EQ(ZRRemoteLogger::currentPageID(), Value("page-A"));
  const std::string unitA = unitAt(kStart);

  clock_.advance(0.25);
  ZRRemoteLogger::logPageBeginRenderWithPageName("page-A");
  clock_.advance(0.125);
  ZRRemoteLogger::logPageEndRenderWithPageName("page-A");
  clock_.advance(2.125);
  controlAction("other|tap");  // after the start: the page's record keeps the action of its start
  ZRRemoteLogger::logPageStartWithPageId("page-B", std::nullopt, "src-B", "Title B");

  const auto written = pageRecords();
  ASSERT_EQ(written.size(), 1u);
  const Record& r = written[0];
  EXPECT_EQ(r.at("header"), "D-VM");
  EXPECT_EQ(r.at("actionID"), "auto_openPage");
  EXPECT_EQ(r.at("stayDuration"), "2.500000");
  EXPECT_EQ(r.at("arg2"), "Title A");
  EXPECT_EQ(r.at("unitID"), unitA);
  EXPECT_EQ(r.at("bizID"), "sub-A");
  EXPECT_EQ(r.at("renderConsume"), "125.00");
  EXPECT_EQ(r.at("arg4"), "sourceappid=src-A^staytime=2500^openpagetime=" + ZRLogFormatter::getDatetimeString(kStart) +
                              "^monitortype=mt-1");
  EXPECT_EQ(r.at("ActionControlID"), control.stringValue());
  EXPECT_EQ(r.at("ActionToken"), token);
  EXPECT_EQ(r.at("logCurrentViewID"), "page-A");
  EXPECT_EQ(r.at("logLastViewID"), "-");  // "" at start-up
  EXPECT_TRUE(r.at("FoundationExtended").starts_with("a=1^")) << r.at("FoundationExtended");

  EXPECT_EQ(ZRRemoteLogger::currentPageID(), Value("page-B"));
  EXPECT_EQ(ZRRemoteLogger::lastPageID(), Value("page-A"));
  EXPECT_EQ(ZRRemoteLogger::logPageMonitorType(), "mt-1");
  EXPECT_EQ(ZRRemoteLogger::configuration().objectForKeyedSubscript("zrlog_last_page_title"), Value("Title A"));
  EXPECT_EQ(ZRRemoteLogger::configuration().objectForKeyedSubscript("KSourceAppId"), Value("src-B"));
  EXPECT_EQ(ZRLogSpmContext::sharedInstance().pageStatus().oldPageId(), "page-A");
  EXPECT_EQ(ZRLogSpmContext::sharedInstance().pageStatus().currentPageId(), "page-B");
}

TEST_F(ZRLogPageIdPagesTest, EndsOfTheOpenPageOfAnotherPageIdAndOfNone) {
  EXPECT_EQ(ZRRemoteLogger::currentSubAppID(), "") << "no page yet";
  ZRRemoteLogger::logPageStartWithPageId("page-A", "sub-A", "", "A");
  EXPECT_EQ(ZRRemoteLogger::currentSubAppID(), "sub-A");
  clock_.advance(1);
  ZRRemoteLogger::logPageEndWithPageId("page-A");
  ZRRemoteLogger::logPageEndWithPageId("page-A");  // finds the marker
  EXPECT_EQ(pageRecords().size(), 1u);
  EXPECT_EQ(ZRRemoteLogger::currentPageID(), Value("kLogCurrentViewID_is_null"));
  EXPECT_EQ(ZRRemoteLogger::currentSubAppID(), std::nullopt) << "the marker has no sub-application";

  // The start after an end closes nothing; an end under a page id that is not
  // open closes the open page with that id's values: none known here.
  ZRRemoteLogger::logPageStartWithPageId("page-B", "sub-B", "src-B", "B");
  EXPECT_EQ(pageRecords().size(), 1u);
  clock_.advance(3);
  ZRRemoteLogger::logPageEndWithPageId("page-X");
  const auto written = pageRecords();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].at("logCurrentViewID"), "page-B");
  EXPECT_EQ(written[1].at("logLastViewID"), "page-A");
  EXPECT_EQ(written[1].at("arg2"), "B");
  EXPECT_EQ(written[1].at("bizID"), "-");
  EXPECT_EQ(written[1].at("stayDuration"), "-");
  EXPECT_EQ(written[1].at("arg4"), "sourceappid=src-B^staytime=^openpagetime=");

  // A start of page id "" opens a page that a later start still ends.
  ZRRemoteLogger::logPageStartWithPageId("", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(ZRRemoteLogger::currentPageID(), Value(""));
  ZRRemoteLogger::logPageStartWithPageId(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(pageRecords().size(), 3u);
  EXPECT_EQ(pageRecords()[2].at("logCurrentViewID"), "-");
  EXPECT_EQ(ZRRemoteLogger::currentPageID(), Value(""));
}

TEST_F(ZRLogPageIdPagesTest, AnEndWithoutABeginTimeHasNoStayAndHalfARenderPairNoRenderTime) {
  // Without a known begin time the stay would be counted from the reference
  // date of the time scale (some 25 years); without both render stamps the
  // render time from a stamp of 0.
  ZRRemoteLogger::resetCurrentPageId("page-R");
  ZRRemoteLogger::logPageBeginRenderWithPageName("page-R");
  clock_.advance(4);
  ZRRemoteLogger::logPageEndWithPageId("page-R");
  ZRRemoteLogger::logPageStartWithPageId("page-S", std::nullopt, std::nullopt, std::nullopt);
  ZRRemoteLogger::logPageEndRenderWithPageName("page-S");
  clock_.advance(1);
  ZRRemoteLogger::logPageEndWithPageId("page-S");

  const auto written = pageRecords();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].at("logCurrentViewID"), "page-R");
  EXPECT_EQ(written[0].at("stayDuration"), "-");
  EXPECT_EQ(written[0].at("arg4"), "sourceappid=^staytime=^openpagetime=");
  EXPECT_EQ(written[0].at("renderConsume"), "-") << "render begun, never ended";
  EXPECT_EQ(written[1].at("stayDuration"), "1.000000");
  EXPECT_EQ(written[1].at("renderConsume"), "-") << "render ended, never begun";
  EXPECT_EQ(internal::ZRRemoteLoggerPageIdValueCount(), 0u) << "the ends took every stamp";
}

TEST_F(ZRLogPageIdPagesTest, PageIdsNeverReachTheConfigurationsOwnKeys) {
  // Page ids come from web and mini-app containers: one may well be named
  // like a key of the configuration.
  ZRRemoteLogger::logPageStartWithPageId("page-0", std::nullopt, std::nullopt, std::nullopt);
  for (const char* pageId : {"unitID", "FoundationExtended", "logLastViewID", "ActionToken"}) {
    ZRRemoteLogger::logPageStartWithPageId(pageId, std::string("sub-of-") + pageId, "src", "t");
  }
  ZRRemoteLogger::setFoundationExtended(Value(Dictionary{{"f", "1"}}));
  ZRRemoteLogger::logPageStartWithPageId("last", std::nullopt, std::nullopt, std::nullopt);
  ZRRemoteLogger::writeLogWithActionId("clicked", Value(), "", "probe", "");

  const auto written = pageRecords();
  ASSERT_EQ(written.size(), 5u);
  EXPECT_EQ(written[1].at("logCurrentViewID"), "unitID");
  EXPECT_EQ(written[1].at("bizID"), "sub-of-unitID");
  EXPECT_EQ(written[1].at("unitID"), unitAt(kStart));
  EXPECT_EQ(written[2].at("logLastViewID"), "unitID");
  EXPECT_EQ(written[3].at("logLastViewID"), "FoundationExtended");
  EXPECT_EQ(written[4].at("logLastViewID"), "logLastViewID");
  for (const Record& r : written) EXPECT_EQ(r.at("FoundationExtended").find("sub-of-"), std::string::npos);

  const auto probe = records("behavior");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].at("unitID"), unitAt(kStart));
  EXPECT_EQ(probe[0].at("logLastViewID"), "ActionToken");
  EXPECT_TRUE(probe[0].at("FoundationExtended").starts_with("f=1^"));
  EXPECT_EQ(probe[0].at("ActionToken"), "-") << "no control action yet";
  EXPECT_EQ(probe[0].at("bizID"), "-") << "the page \"last\" has no sub-application";
}

TEST_F(ZRLogPageIdPagesTest, AConflictingSubApplicationIsRecordedAndThenReplacesTheOldOne) {
  ZRRemoteLogger::logPageStartWithPageId("page-A", "sub-1", std::nullopt, std::nullopt);
  ZRRemoteLogger::logPageStartWithPageId("page-A", "sub-1", std::nullopt, std::nullopt);  // the same: no record
  ZRRemoteLogger::logPageStartWithPageId("page-A", "sub-2", std::nullopt, std::nullopt);
  EXPECT_EQ(ZRRemoteLogger::currentSubAppID(), "sub-2");
  ZRRemoteLogger::logPageStartWithPageId("page-A", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(ZRRemoteLogger::currentSubAppID(), "sub-2") << "no id given: the mapping stays";

  const auto errors = records("behavior");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].at("actionID"), "error");
  EXPECT_EQ(errors[0].at("logID"), "invalid_appid_map_to_vc");
  EXPECT_EQ(errors[0].at("ucID"), "-");
  // (The line turns the commas of a value into spaces.)
  EXPECT_EQ(errors[0].at("stayDuration"), "in using:sub-1  new value: sub-2  vc name: page-A");
  EXPECT_GE(std::count(errors[0].at("arg2").begin(), errors[0].at("arg2").end(), '|'), 1)
      << "the call stack, one text per frame: " << errors[0].at("arg2");
  EXPECT_EQ(errors[1].at("stayDuration"), "in using:sub-2  new value: (null)  vc name: page-A");
}

TEST_F(ZRLogPageIdPagesTest, RespondTimeRunsFromTheControlActionToTheNextPagesUpdate) {
  ZRRemoteLogger::logPageStartWithPageId("page-A", std::nullopt, std::nullopt, std::nullopt);
  controlAction("page-A|buy");
  clock_.advance(0.25);
  ZRRemoteLogger::logPageStartWithPageId("page-B", std::nullopt, std::nullopt, std::nullopt);
  clock_.advance(0.25);
  ZRRemoteLogger::pageDidFinishInitializing();  // off the main thread: nothing
  ZRLogAutoClickModel& model = ZRRemoteLogger::autoClickModel();
  EXPECT_EQ(model.bizRespondTime(ZRLogAutoClickModel::updateKeyWithPageId("page-B")), std::nullopt);
  clock_.advance(0.25);
  onMain([] { ZRRemoteLogger::pageDidFinishInitializing(); });
  clock_.advance(1);
  ZRRemoteLogger::logPageStartWithPageId("page-C", std::nullopt, std::nullopt, std::nullopt);

  // Without an update, the render end of the page (its appear time) ends the measure.
  controlAction("page-C|next");
  clock_.advance(0.125);
  ZRRemoteLogger::logPageStartWithPageId("page-D", std::nullopt, std::nullopt, std::nullopt);
  clock_.advance(0.25);
  ZRRemoteLogger::logPageEndRenderWithPageName("page-D");
  clock_.advance(1);
  ZRRemoteLogger::logPageEndWithPageId("page-D");

  const auto written = pageRecords();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0].at("arg4").find("respond"), std::string::npos) << written[0].at("arg4");
  EXPECT_TRUE(written[1].at("arg4").ends_with("^respond=750")) << written[1].at("arg4");
  EXPECT_EQ(written[2].at("arg4").find("respond"), std::string::npos) << written[2].at("arg4");
  EXPECT_TRUE(written[3].at("arg4").ends_with("^respond=375")) << written[3].at("arg4");
  // Each end took its page's measure.
  EXPECT_EQ(model.bizRespondTimeCount(), 0u);
}

TEST(ZRLogPageTextValuesTest, TextValuesAreReadAndReplacedWhole) {
  TestClock clock;
  // Threads replace and read the text values shared between pages while
  // another changes them: every read is one whole value, and the two halves
  // of the referring page are always of one page.
  ZRLogAutoPageStatus& status = ZRLogAutoContext::sharedInstance().pageStatus();
  ZRLogSpmPageStatus& spm = ZRLogSpmContext::sharedInstance().pageStatus();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string n = std::to_string(i % 2 ? 1111111111 : 2);
      status.setPageSpmIdAndPageId("spm-" + n, "page-" + n);
      spm.setAppId("app-" + n);
      ZRRemoteLogger::setLastClickSpm("click-" + n);
      ZRRemoteLogger::timeIntervalSinceAutoEventDate();
    }
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    const std::string ref = status.ref();
    if (!ref.empty()) {
      const std::size_t bar = ref.find('|');
      ASSERT_NE(bar, std::string::npos) << ref;
      ASSERT_EQ(ref.substr(4, bar - 4), ref.substr(bar + 6)) << ref;
    }
    const std::string app = spm.appId().value_or("app-2");
    ASSERT_TRUE(app == "app-2" || app == "app-1111111111") << app;
    const std::string click = ZRRemoteLogger::lastClickSpm().value_or("click-2");
    ASSERT_TRUE(click == "click-2" || click == "click-1111111111") << click;
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace trelwick
