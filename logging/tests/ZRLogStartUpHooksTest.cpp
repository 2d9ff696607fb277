// The facade's start-up hook and the application event handlers it installs:
// the hook runs once whoever comes first, makes its objects in order and
// cleans up an earlier installation's log directory once; the background and
// foreground handlers keep the current page across the background with a
// pseudo page; the launch, screenshot, control-action and host notifications
// do what they are for. Records are read from the log files; times come from
// the test clock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "helpers/TestProgramRun.h"
#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/Sandbox.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Model/ZRLogAutoClickModel.h"
#include "trelwick/SPM/ZRLogSpmUtils.h"
#include "trelwick/ZRLog/ZRLogAdditions.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRRemoteLoggerInternal.h"

namespace trelwick {
namespace {

using platform::Application;
using platform::Dictionary;
using platform::Value;
using platform::testing::TestClock;
using Record = testing::LineFields;

// The test compares this list as a whole, order included, so a step added to, removed from or
// moved within the hook needs the same change here.
const std::vector<std::string> kLoadSteps = {
    "subscriptions",  "cleanup",          "language",     "behaviorFormatter", "performanceFormatter",
    "crashFormatter", "monitorFormatter", "netFormatter", "autoClickModel",    "configuration",
};

// lstat does not follow symbolic links, so a dangling link counts as present. Any failure of the
// call, not just a missing path, reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// --- The hook ------------------------------------------------------------------------------------

// Set in the runs of the next test: which call comes first.
constexpr const char* kFirstCallEnv = "TRELWICK_FIRST_CALL";

// The hook's state belongs to the process, so one process can test one first call. Without the
// variable the test acts as parent and runs itself again for each of the six calls; with it, it is
// the child that makes the call.
TEST(ZRLogStartUpHookTest, RunsOnceInOrderWhateverCallComesFirst) {
  const char* first = std::getenv(kFirstCallEnv);
  if (!first) {
    for (const char* each : {"load", "configuration", "write", "manager", "pageStart", "race"}) {
      // The filter must spell this test's own suite and name; a rename has to change the string
      // too, or the children will not run this body.
      const auto run = testing::runThisTestAgain("ZRLogStartUpHookTest.RunsOnceInOrderWhateverCallComesFirst",
                                                 {std::string(kFirstCallEnv) + "=" + each});
      EXPECT_EQ(run.exitCode, 0) << each << "\n" << run.output;
    }
    return;
  }
  TestClock clock;
  const std::string call = first;
  // Checked before the first call, so that a hook already run by something earlier in the process
  // cannot pass for the effect of the call under test.
  EXPECT_FALSE(ZRRemoteLogger::isLoaded());
  if (call == "load") {
    ZRRemoteLogger::load();
  } else if (call == "configuration") {
    (void)ZRRemoteLogger::configuration();
  } else if (call == "write") {
    ZRRemoteLogger::writeLogWithActionId("clicked", Value(), "", "first", "");
  } else if (call == "manager") {
    (void)ZRLogManager::sharedInstance();
  } else if (call == "pageStart") {
    ZRRemoteLogger::logPageStartWithPageId("p", std::nullopt, std::nullopt, std::nullopt);
  } else {
    // Two threads race on the first use, each by another door.
    std::thread a([] { ZRRemoteLogger::writeLogWithActionId("clicked", Value(), "", "a", ""); });
    std::thread b([] { (void)ZRLogManager::sharedInstance().profileUpdateTime(); });
    a.join();
    b.join();
  }
  EXPECT_TRUE(ZRRemoteLogger::isLoaded());
  // An explicit load after the hook has run must change nothing: the count stays 1 and the steps
  // are not listed a second time.
  ZRRemoteLogger::load();
  EXPECT_EQ(internal::ZRRemoteLoggerLoadRuns(), 1);
  EXPECT_EQ(internal::ZRRemoteLoggerLoadSteps(), kLoadSteps);
  for (const auto* formatter :
       {&ZRRemoteLogger::behaviorFormatter(), &ZRRemoteLogger::performanceFormatter(),
        &ZRRemoteLogger::crashFormatter(), &ZRRemoteLogger::monitorFormatter(), &ZRRemoteLogger::netFormatter()}) {
    EXPECT_NE(*formatter, nullptr);
  }
  EXPECT_EQ(ZRRemoteLogger::configuration().objectForKeyedSubscript("FoundationExtended"), Value(""));
  // Once loaded, the last page id is an empty string rather than a null value. The case that has
  // started a page is left out, as its start may have changed it.
  if (call != "pageStart") {
    EXPECT_EQ(ZRRemoteLogger::lastPageID(), Value(""));
  }
  testing::drainExecutor();  // no record is left to the executor while the process exits
}

// Set in the run of the next test that plays the second launch: the home of the first.
constexpr const char* kSecondLaunchHome = "TRELWICK_SECOND_LAUNCH_HOME";

// Plays two launches in two processes sharing one home directory. The variable is absent in the
// first, which starts the second and hands it the home; the second returns halfway down.
TEST(ZRLogStartUpHookTest, TheLogDirectoryOfAnEarlierInstallationIsRemovedOncePerInstallation) {
  const char* home = std::getenv(kSecondLaunchHome);
  // The home has to be set before the log directory and the preferences are used, or the second
  // launch would look in its own home and find no marker.
  if (home) platform::setHomeDirectory(home);
  TestClock clock;
  // What an earlier installation (or, for the second launch, the first) left.
  const std::string dir = ZRLogDir();
  const std::string left = dir + "/behavior.1767225000000000.log";
  // Creates an empty file and checks both calls at once: a failed open returns -1, and closing -1
  // fails too. It relies on ZRLogDir() naming a directory that exists.
  ASSERT_EQ(::close(::open(left.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  ZRRemoteLogger::load();
  // The marker is "yes" after either launch. The first launch writes it during the cleanup, and
  // the second finds it and skips the removal.
  EXPECT_EQ(platform::Preferences::standard().stringForKey("is_9.0client"), "yes");
  if (home) {
    EXPECT_TRUE(exists(left)) << "the second launch leaves the directory alone";
    return;
  }
  EXPECT_FALSE(exists(left));
  EXPECT_FALSE(exists(dir)) << "the whole directory goes";
  // The store is on disk: the next launch (another process) reads the marker.
  const auto next = testing::runThisTestAgain(
      "ZRLogStartUpHookTest.TheLogDirectoryOfAnEarlierInstallationIsRemovedOncePerInstallation",
      {std::string(kSecondLaunchHome) + "=" + platform::homeDirectory()});
  EXPECT_EQ(next.exitCode, 0) << next.output;
  // Records still find their directory after it was removed.
  ZRRemoteLogger::writeLogWithActionId("clicked", Value(), "", "after", "");
  testing::drainExecutor();
  // The file the second launch left is empty and adds no record, so the one counted is the record
  // just written.
  EXPECT_EQ(testing::recordTexts("behavior").size(), 1u);
}

// --- The handlers ------------------------------------------------------------------------------

class ZRLogStartUpHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identifiers = std::make_shared<host::testing::FakeMobileIdentifierService>();
    identifiers->identifier->wqdid = "did-1";
    host::HostServices services;
    services.sink = sink_;
    services.mobileIdentifier = identifiers;
    host::installHostServices(services);
    // The page records of these tests are read back from "automation2", so the stored switch is
    // given an entry of that name before any page starts.
    ZRLogSetStoredSwitchForTesting(Dictionary{{"automation2", Value::dictionary()}});
    ZRLogManager::sharedInstance().setUploadableByUser(false);
    // Stands in for the real profile request and notes the reason. The lambda holds a pointer to
    // the fixture, so it must not outlive it.
    internal::ZRRemoteLoggerSetProfileUpdateRequesterForTesting([this](std::string reason) {
      std::lock_guard lock(mutex_);
      reasons_.push_back(std::move(reason));
    });
  }
  // Removes the lambda before the fixture's members are destroyed; a later request would otherwise
  // use a dead mutex and vector.
  void TearDown() override { internal::ZRRemoteLoggerSetProfileUpdateRequesterForTesting(nullptr); }

  // Returns a copy made under the lock, so callers can compare it while further requests may still
  // add to the original.
  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }
  static std::vector<Record> records(std::string_view file) {
    testing::drainExecutor();
    return testing::recordFields(file, ZRLogFormatter::keyPaths());
  }
  // Application transitions settle on the main queue.
  void settle() { ASSERT_TRUE(clock_.runUntilIdle()); }
  static void post(const std::string& name, Value userInfo = {}) {
    platform::NotificationCenter::defaultCenter().post(name, nullptr, std::move(userInfo));
  }

  TestClock clock_;
  std::shared_ptr<host::testing::RecordingSink> sink_ = std::make_shared<host::testing::RecordingSink>();
  std::mutex mutex_;
  std::vector<std::string> reasons_;
};

// The timeline is page-A from 0 to 5 s, the background from 5 to 15 s, and page-A again from 15 to
// 17 s. It gives three page records with stays of 5, 10 and 2 s.
TEST_F(ZRLogStartUpHandlersTest, TheBackgroundIsAPseudoPageAndTheReturnReopensThePage) {
  ZRRemoteLogger::logPageStartWithPageId("page-A", "sub-A", "src-A", "Title A");
  EXPECT_EQ(ZRRemoteLogger::applicationStateText(), std::nullopt);
  clock_.advance(5);
  Application::shared().enterBackground();
  settle();
  EXPECT_EQ(ZRRemoteLogger::applicationStateText(), "background");
  // Entering the background ends the open page and starts the pseudo page in its place, so the
  // time away is not counted as time on page-A.
  EXPECT_EQ(ZRRemoteLogger::currentPageID(), Value("enter_background_page_id"));
  clock_.advance(10);
  Application::shared().enterForeground();
  settle();
  EXPECT_EQ(ZRRemoteLogger::applicationStateText(), "foreground");
  EXPECT_EQ(ZRRemoteLogger::currentPageID(), Value("page-A"));
  EXPECT_EQ(ZRRemoteLogger::currentSubAppID(), "sub-A");
  clock_.advance(2);
  // The reopened page is an ordinary open page, and its record is written by this end.
  ZRRemoteLogger::logPageEndWithPageId("page-A");

  const auto pages = records("automation2");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].at("logCurrentViewID"), "page-A");
  EXPECT_EQ(pages[0].at("stayDuration"), "5.000000");
  EXPECT_EQ(pages[1].at("logCurrentViewID"), "enter_background_page_id");
  EXPECT_EQ(pages[1].at("logLastViewID"), "page-A");
  EXPECT_EQ(pages[1].at("arg2"), "后台");
  EXPECT_EQ(pages[1].at("stayDuration"), "10.000000");
  EXPECT_EQ(pages[1].at("bizID"), "-");
  // The pseudo page inherits the source app of the page it interrupts. The rest of the field is
  // not pinned, hence the prefix check.
  EXPECT_TRUE(pages[1].at("arg4").starts_with("sourceappid=src-A^")) << pages[1].at("arg4");
  EXPECT_EQ(pages[2].at("logCurrentViewID"), "page-A");
  EXPECT_EQ(pages[2].at("arg2"), "Title A");
  EXPECT_EQ(pages[2].at("bizID"), "sub-A");
  EXPECT_EQ(pages[2].at("stayDuration"), "2.000000");
  // The title and sub app come back unchanged, but the source app does not: the reopened page
  // names the background as where it came from, not "src-A".
  EXPECT_TRUE(pages[2].at("arg4").starts_with("sourceappid=background_app_id^")) << pages[2].at("arg4");

  // Leaving and returning are auto events too (no launch yet: no date, no interval).
  const auto events = records("autotrack");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("header"), "D-AM");
  EXPECT_EQ(events[0].at("actionID"), "auto_event");
  EXPECT_EQ(events[0].at("renderConsume"), "leavehint");
  EXPECT_EQ(events[0].at("arg4"), "previous=^stayTime=0.000000");
  // The leave event already carries the pseudo page and the resume event the reopened one, so the
  // handlers switch pages before they log the event.
  EXPECT_EQ(events[0].at("logCurrentViewID"), "enter_background_page_id");
  EXPECT_EQ(events[1].at("renderConsume"), "resume");
  EXPECT_EQ(events[1].at("logCurrentViewID"), "page-A");
}

TEST_F(ZRLogStartUpHandlersTest, TheReturnRenewsAnOldLogUUIDAndAsksForAStaleProfile) {
  struct Case {
    double away;        // seconds in the background, from a log UUID made as it went
    double profileAge;  // seconds since the last profile update on the return
    bool renews;
    bool asks;
  };
  // The rows sit on either side of the two limits: the UUID's lies between 29 and 31 minutes, the
  // profile's between 599 and 601 seconds. A change of either limit beyond these bounds needs new
  // rows.
  const std::vector<Case> cases = {
      {29 * 60, 599, false, false},
      {31 * 60, 601, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.away);
    // Ages the present UUID enough for the refresh on the next line to replace it, so the time in
    // the background starts from a fresh one.
    clock_.advance(31 * 60);
    ZRLogRefreshUUIDIfNeeded();  // a log UUID made now
    const std::string uuid = ZRLogGetUUID();
    // The reasons pile up over the rows, so a row compares with the count it found rather than
    // with 0 or 1.
    const std::size_t asked = reasons().size();
    Application::shared().enterBackground();
    settle();
    clock_.advance(c.away);
    // Set after the time away has passed, which keeps the profile's age independent of it: in the
    // second row the absence is 1860 s but the profile is 601 s old.
    ZRLogSetProfileUpdateTime(ZRLogAbsoluteTimeNow() - c.profileAge);
    Application::shared().enterForeground();
    settle();
    EXPECT_EQ(ZRLogGetUUID() != uuid, c.renews);
    EXPECT_EQ(reasons().size(), asked + (c.asks ? 1 : 0));
    if (c.asks) {
      EXPECT_EQ(reasons().back(), "timeout");
    }
    // The reopened page's unit belongs to the UUID in force.
    EXPECT_TRUE(ZRRemoteLogger::configuration().objectForKeyedSubscript("unitID").stringValue().starts_with(
        ZRLogGetUUID() + "_"));
  }
}

TEST_F(ZRLogStartUpHandlersTest, AControlActionSetsTheControlIdANewTokenAndTheRespondModel) {
  // The control id is split at "|": the part before it becomes the model's page id, the part after
  // it the action name. The click time is passed on as text.
  post("CurrentControlActionIDDidChanged",
       Value(Dictionary{{"ActionControlID", "page-A|buy"}, {"ActionClickTimestamp", "788918400.000000"}}));
  settle();
  const Value first = ZRRemoteLogger::configuration().objectForKeyedSubscript("ActionToken");
  EXPECT_EQ(ZRRemoteLogger::currentActionControlID(), Value("page-A|buy"));
  // The token is kept in two places, the configuration and its own accessor, and both must show
  // the same one.
  EXPECT_EQ(first, Value(ZRRemoteLogger::currentActionToken().value_or("none")));
  EXPECT_EQ(first.stringValue().size(), 33u);
  EXPECT_EQ(ZRRemoteLogger::autoClickModel().pageId(), "page-A");
  EXPECT_EQ(ZRRemoteLogger::autoClickModel().actionName(), "buy");
  EXPECT_EQ(ZRRemoteLogger::autoClickModel().actionClickTimestamp(), "788918400.000000");

  clock_.advance(0.5);
  // User info without an "ActionControlID" clears the control id to an empty string and still
  // makes a new token.
  post("CurrentControlActionIDDidChanged", Value(Dictionary{{"other", "x"}}));
  settle();
  EXPECT_EQ(ZRRemoteLogger::currentActionControlID(), Value(""));
  EXPECT_NE(ZRRemoteLogger::configuration().objectForKeyedSubscript("ActionToken"), first);
  EXPECT_EQ(ZRRemoteLogger::autoClickModel().pageId(), "page-A") << "an id without two parts changes nothing";
}

TEST_F(ZRLogStartUpHandlersTest, LaunchScreenshotFeedbackAndLanguage) {
  clock_.setWallTime(TestClock::kDefaultWallStart + 0.25);
  Application::shared().didFinishLaunching();
  settle();
  const std::string launchText = ZRRemoteLogger::stringWithDate(TestClock::kDefaultWallStart + 0.25);
  EXPECT_EQ(ZRRemoteLogger::autoEventDate(), TestClock::kDefaultWallStart + 0.25);
  // The startup event and the "boot" request wait for about 3 s after the launch: at 2.9 s neither
  // is there, at 3.1 s both are.
  clock_.advance(2.9);
  EXPECT_TRUE(records("autotrack").empty());
  EXPECT_TRUE(reasons().empty());
  clock_.advance(0.2);
  auto events = records("autotrack");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("renderConsume"), "startup");
  // The previous date is the launch itself, given as formatted text, and the stay is a plain "0",
  // unlike the "0.000000" of a leave event without a launch.
  EXPECT_EQ(events[0].at("arg4"), "previous=" + launchText + "^stayTime=0");
  EXPECT_EQ(reasons(), std::vector<std::string>{"boot"});

  Application::shared().userDidTakeScreenshot();
  settle();
  EXPECT_TRUE(sink_->contains("LogMonitor", "UserDidTakeScreenshot"));
  events = records("autotrack");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("renderConsume"), "screenshot");
  EXPECT_EQ(events[1].at("arg4"), "-");

  post("FeedbackSubmitedNotify");
  settle();
  EXPECT_EQ(reasons(), (std::vector<std::string>{"boot", "feedback"}));

  EXPECT_NE(ZRLogGetLanguage(), "fr");
  platform::Preferences::standard().set(std::string(kZRLanguageSettingKey), Value("fr"));
  // The stored preference alone is not enough, since the language read earlier is kept. The
  // notification below makes the next read see "fr".
  EXPECT_NE(ZRLogGetLanguage(), "fr") << "cached";
  post("ZRLanguageSettingDidChangeNotification");
  settle();
  EXPECT_EQ(ZRLogGetLanguage(), "fr");

  // The time since the auto event date moves the date on.
  clock_.advance(2);
  // 2.9 + 0.2 + 2 s since the launch make 5100 ms; the startup and screenshot events did not move
  // the date. The tolerance covers rounding in the sum.
  EXPECT_NEAR(std::stod(ZRRemoteLogger::timeIntervalSinceAutoEventDate()), 5100.0, 1e-3);
  // Depends on the call above: that one set the date to now, and with the clock standing still
  // nothing has passed since.
  EXPECT_EQ(ZRRemoteLogger::timeIntervalSinceAutoEventDate(), "0.000000");
}

}  // namespace
}  // namespace trelwick
