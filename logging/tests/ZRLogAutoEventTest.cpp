// Auto events: the records of launch, background, return and screenshots,
// driven through the application's transitions on the test clock, and those
// the application writes itself; the interval since the auto event date.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "LogTestSupport.h"
#include "host/HostServices.h"
#include "host/PageObject.h"
#include "host/testing/FakeServices.h"
#include "host/testing/NavigationDriver.h"
#include "host/testing/RecordingSink.h"
#include "platform/Application.h"
#include "platform/Value.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Auto/ZRLogTrackAgent.h"
#include "trelwick/Auto/ZRLogTrackContext.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace trelwick {
namespace {

using platform::Array;
using platform::Value;
using Record = testing::LineFields;

// Drives the automatic events through application transitions on the test clock, or through direct
// calls on the logger, and reads the results back from the log files. SetUp installs the host
// services and creates the manager before a test raises any transition. A test then moves the
// clock and calls events(), which finishes pending work before it parses a file. Expected times
// can be exact because they are counted on the test clock.
class ZRLogAutoEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identifiers = std::make_shared<host::testing::FakeMobileIdentifierService>();
    identifiers->identifier->wqdid = std::string("wqdid-test");
    host::HostServices services;
    services.sink = std::make_shared<host::testing::RecordingSink>();
    services.mobileIdentifier = identifiers;
    host::installHostServices(services);
    ZRLogManager::sharedInstance();  // runs the facade's start-up hook
    // The driver settles by running the test clock until idle, so work queued by a transition is
    // done without waiting in real time.
    driver_.setSettle([this] { clock_.runUntilIdle(); });
  }

  // Records still on their way are written before the process exits.
  void TearDown() override {
    clock_.runUntilIdle();
    testing::drainExecutor();
  }

  // Finishes the clock's work before the executor's, because a callback on the clock can hand a
  // record to the executor. Records of other actions are dropped, so indexes in the tests count
  // auto events only.
  std::vector<Record> events(std::string_view file = "autotrack") {
    clock_.runUntilIdle();
    testing::drainExecutor();
    std::vector<Record> out;
    for (Record& record : testing::recordFields(file, ZRLogFormatter::keyPaths())) {
      if (record["actionID"] == "auto_event") out.push_back(std::move(record));
    }
    return out;
  }

  // Declared before the driver, so it is destroyed after it and the settle callback has a live
  // clock for as long as the driver exists.
  platform::testing::TestClock clock_;
  host::testing::NavigationDriver<ZRLogTrackAgent, ZRLogTrackContext> driver_;
};

TEST_F(ZRLogAutoEventTest, LaunchBackgroundReturnAndScreenshotEachWriteAnEvent) {
  // Taken before the clock advances: this launch time is the "previous" date of both the start-up
  // and the background event.
  const std::string launchText = ZRRemoteLogger::stringWithDate(clock_.wallNow());
  platform::Application::shared().didFinishLaunching();
  clock_.runUntilIdle();
  EXPECT_TRUE(events().empty());  // the start-up event comes 3 s later
  clock_.advance(3);
  clock_.advance(2);
  driver_.background();  // 5 s after launch
  clock_.advance(4);
  driver_.foreground();  // 4 s in the background
  platform::Application::shared().userDidTakeScreenshot();

  const auto records = events();
  ASSERT_EQ(records.size(), 4u);
  for (const Record& record : records) EXPECT_EQ(record.at("header"), "D-AM");
  EXPECT_EQ(records[0].at("renderConsume"), "startup");
  EXPECT_EQ(records[0].at("arg4"), "previous=" + launchText + "^stayTime=0");
  EXPECT_EQ(records[1].at("renderConsume"), "leavehint");
  // Counted from the launch, not from the start-up event: 3 s + 2 s gives 5000 ms, where the event
  // at 3 s would give 2000.
  EXPECT_EQ(records[1].at("arg4"), "previous=" + launchText + "^stayTime=5000.000000");
  EXPECT_EQ(records[2].at("renderConsume"), "resume");
  // The clock has stood still since the return, so now minus 4 s is the moment of going to the
  // background.
  EXPECT_EQ(records[2].at("arg4"),
            "previous=" + ZRRemoteLogger::stringWithDate(clock_.wallNow() - 4) + "^stayTime=4000.000000");
  EXPECT_EQ(records[3].at("renderConsume"), "screenshot");
  EXPECT_EQ(records[3].at("arg4"), "-");
}

TEST_F(ZRLogAutoEventTest, EventsOfTheApplicationCarryItsValuesAndThePage) {
  ZRRemoteLogger::logPageStartWithPageId("page-1", std::nullopt, std::nullopt, "Title 1");
  ZRRemoteLogger::logAutoEventWithActionType("custom", "k=v");
  // Two empty values select the pair form, which keeps its labels: the text reads
  // "previous=^stayTime=".
  ZRRemoteLogger::logAutoEventWithActionType("pair", std::string_view(), std::string_view());
  ZRRemoteLogger::logAutoEventWithBizType("shop", Value(Array{"a", "b", "c", "d"}));
  // Four values fill stayDuration, arg2, renderConsume and arg4 in that order. With five the
  // record is still written, but all four fields read "-".
  ZRRemoteLogger::logAutoEventWithBizType("shop", Value(Array{"a", "b", "c", "d", "e"}));  // five: none

  const auto own = events();
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].at("renderConsume"), "custom");
  EXPECT_EQ(own[0].at("arg4"), "k=v");
  EXPECT_EQ(own[0].at("arg2"), "Title 1");
  EXPECT_EQ(own[0].at("logCurrentViewID"), "page-1");
  EXPECT_EQ(own[1].at("arg4"), "previous=^stayTime=");

  const auto shop = events("shop");
  ASSERT_EQ(shop.size(), 2u);
  EXPECT_EQ(shop[0].at("stayDuration"), "a");
  EXPECT_EQ(shop[0].at("arg2"), "b");
  EXPECT_EQ(shop[0].at("renderConsume"), "c");
  EXPECT_EQ(shop[0].at("arg4"), "d");
  EXPECT_EQ(shop[0].at("logCurrentViewID"), "page-1");
  for (const char* key : {"stayDuration", "arg2", "renderConsume", "arg4"}) EXPECT_EQ(shop[1].at(key), "-");
}

// Each call after the launch returns the milliseconds since the stored date and moves that date to
// now. So the second call, 3.5 s after launch, gives 2000 and not 3500. Before the launch the call
// gives zero and leaves the date unset.
TEST_F(ZRLogAutoEventTest, IntervalSinceTheAutoEventDate) {
  EXPECT_EQ(ZRRemoteLogger::timeIntervalSinceAutoEventDate(), "0.000000");  // before the launch
  EXPECT_FALSE(ZRRemoteLogger::autoEventDate());
  platform::Application::shared().didFinishLaunching();
  clock_.runUntilIdle();
  clock_.advance(1.5);
  EXPECT_EQ(ZRRemoteLogger::timeIntervalSinceAutoEventDate(), "1500.000000");
  clock_.advance(2);
  EXPECT_EQ(ZRRemoteLogger::timeIntervalSinceAutoEventDate(), "2000.000000");  // from the call before
  EXPECT_EQ(ZRRemoteLogger::autoEventDate(), clock_.wallNow());
}

}  // namespace
}  // namespace trelwick
