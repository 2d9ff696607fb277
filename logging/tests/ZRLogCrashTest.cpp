// Crash and exception records through the files the write path leaves: the
// direct crash write (synchronous, with its marking behavior record), the
// exception write, the crash state and its write, the crash extension with
// and without host-provided entries, the crash-state capture while another
// thread holds the facade configuration's lock, and the crash helper's
// lookups.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "UploadTestSupport.h"
#include "helpers/TestProgramRun.h"
#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/ClassRegistry.h"
#include "platform/DispatchQueue.h"
#include "platform/Object.h"
#include "platform/Preferences.h"
#include "platform/Sandbox.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Formatter/ZRLogFormatterCrash.h"
#include "trelwick/ZRLog/ZRCrashLogParamHelper.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRRemoteLoggerInternal.h"

namespace trelwick {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;
using platform::testing::TestClock;

constexpr double kSurvival = 42;

using Fields = testing::LineFields;

std::vector<Fields> recordsOf(std::string_view file, const std::vector<std::string>& keys) {
  return testing::recordFields(file, keys);
}

std::vector<Fields> crashRecords() { return recordsOf("crash", ZRLogFormatterCrash::keyPaths()); }

std::vector<Fields> behaviorRecords() {
  testing::drainExecutor();
  return recordsOf("behavior", ZRLogFormatter::keyPaths());
}

// Some bookkeeping finishes on another thread right after what a test waits for.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 1000000; ++i) {
    if (condition()) return true;
    std::this_thread::yield();
  }
  return condition();
}

// A thread the platform knows nothing about: no name, no queue.
struct UnknownThread {
  std::atomic<platform::ThreadPort> port{0};
  platform::Event started, release;
  std::thread thread{[this] {
    port = platform::Thread::currentPort();
    started.signal();
    release.wait();
  }};
  UnknownThread() { started.wait(); }
  ~UnknownThread() {
    release.signal();
    thread.join();
  }
};

// Set in the run of this test that plays the next launch: the home and the log server.
constexpr const char* kNextLaunchHome = "TRELWICK_CRASH_NEXT_LAUNCH_HOME";
constexpr const char* kNextLaunchServer = "TRELWICK_CRASH_NEXT_LAUNCH_SERVER";

class ZRLogCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The next launch of a run that crashed starts in that run's home.
    if (const char* home = std::getenv(kNextLaunchHome)) platform::setHomeDirectory(home);
    host::HostServices services;
    services.sink = sink_;
    services.dynamicRelease = dynamicRelease_;
    services.startUpTime = TestClock::kDefaultWallStart - kSurvival;
    host::installHostServices(services);
    platform::Bundle::main().setInfoDictionary({{"Product Version", "10.2.3"}});

    // page-1 is mapped to its sub-application by its start.
    ZRRemoteLogger::logPageStartWithPageId("page-1", "sub-app-1", std::nullopt, std::nullopt);
    ZRSafeMap& config = ZRRemoteLogger::configuration();
    config.setObject(Value("page-1"), "logCurrentViewID");
    config.setObject(Value("page-0"), "logLastViewID");
    config.setObject(Value("unit-1"), "unitID");
    ZRRemoteLogger::setTriggerAction("control-1", "A0123");
  }

  // The log manager, with uploads off: records stay in their files.
  static void startLogManager() { ZRLogManager::sharedInstance().setUploadableByUser(false); }

  std::optional<double> lastCrashOccurDate() {
    return platform::Preferences::standard().dateForKey(kZRLogLastCrashOccurDateKey);
  }

  TestClock clock_;
  std::shared_ptr<host::testing::RecordingSink> sink_ = std::make_shared<host::testing::RecordingSink>();
  std::shared_ptr<host::testing::FakeDynamicReleaseService> dynamicRelease_ =
      std::make_shared<host::testing::FakeDynamicReleaseService>();
};

void expectMarkingRecord(const std::vector<Fields>& behavior) {
  ASSERT_EQ(behavior.size(), 1u);
  const Fields& mark = behavior[0];
  EXPECT_EQ(mark.at("header"), "e");
  EXPECT_EQ(mark.at("actionID"), "exception");
  EXPECT_EQ(mark.at("logID"), "call_write_crash_log_api");
  EXPECT_EQ(mark.at("stayDuration"), "had_call_write_log_api");
  EXPECT_EQ(mark.at("arg2"), "调用一次写crash日志接口");
  EXPECT_EQ(mark.at("bizID"), "sub-app-1");  // no application id given: the current page's
}

// --- Writes ---------------------------------------------------------------------------

TEST_F(ZRLogCrashTest, DirectCrashWriteIsOnDiskWhenItReturnsAndIsMarked) {
  startLogManager();
  ZRRemoteLogger::writeCrashLogVcStack("0 main + 12\n1 start", "RootVC/DetailVC");

  // Synchronous: no drain before reading.
  const auto crashes = crashRecords();
  ASSERT_EQ(crashes.size(), 1u);
  const Fields& crash = crashes[0];
  EXPECT_EQ(crash.at("header"), "e");
  EXPECT_EQ(crash.at("actionID"), "exception");
  EXPECT_EQ(crash.at("ExceptionType"), "MonitorPoint_Crash");
  EXPECT_EQ(crash.at("statusMsg"), "call_write_crash_log_api");
  EXPECT_EQ(crash.at("AppStack"), "0 main + 12###1 start");
  EXPECT_EQ(crash.at("VcStack"), "RootVC/DetailVC");
  EXPECT_EQ(crash.at("logCurrentViewID"), "page-1");
  EXPECT_EQ(crash.at("logLastViewID"), "page-0");
  EXPECT_EQ(crash.at("unitID"), "unit-1");
  EXPECT_EQ(crash.at("bizID"), "sub-app-1");
  EXPECT_EQ(crash.at("ActionControlID"), "control-1");
  EXPECT_EQ(crash.at("ActionToken"), "A0123");
  EXPECT_EQ(crash.at("clientVersion"), "10.2.3");

  EXPECT_EQ(lastCrashOccurDate(), TestClock::kDefaultWallStart);
  expectMarkingRecord(behaviorRecords());
}

TEST_F(ZRLogCrashTest, ExceptionWritePrintsNoTypeNorViewStack) {
  startLogManager();
  ZRRemoteLogger::writeExceptionWithAppStack("stack text", "sub-type", "extra-param", "payments");
  testing::drainExecutor();
  const auto records = crashRecords();
  ASSERT_EQ(records.size(), 1u);
  const Fields& record = records[0];
  EXPECT_EQ(record.at("header"), "e");
  EXPECT_EQ(record.at("ExceptionType"), "-");
  EXPECT_EQ(record.at("VcStack"), "-");
  EXPECT_EQ(record.at("AppStack"), "stack text");
  EXPECT_EQ(record.at("bizVersion"), "sub-type");
  EXPECT_EQ(record.at("statusMsg"), "payments");
  EXPECT_EQ(record.at("logCurrentViewID"), "page-1");
  EXPECT_EQ(record.at("ActionControlID"), "control-1");
  // The extra parameter's field holds the log UUID on the line.
  EXPECT_EQ(record.at("UUID"), ZRLogGetUUID());
  // No marking record, no crash date.
  EXPECT_TRUE(behaviorRecords().empty());
  EXPECT_EQ(lastCrashOccurDate(), std::nullopt);
}

TEST_F(ZRLogCrashTest, CrashStateAndItsWrite) {
  startLogManager();
  UnknownThread crashed;
  const Dictionary state = ZRRemoteLogger::stateWhenCrashed("RootVC", crashed.port);
  EXPECT_EQ(state.keys(),
            (std::vector<std::string>{"logCurrentViewID", "logLastViewID", "unitID", "ActionControlID", "ActionToken",
                                      "VcStack", "bizID", "actionID", "ExceptionType", "InnerVersion", "actionStatus",
                                      std::string(kZRLogCrashContextKey), "extension"}));
  const Dictionary expected{{"logCurrentViewID", "page-1"},
                            {"logLastViewID", "page-0"},
                            {"unitID", "unit-1"},
                            {"ActionControlID", "control-1"},
                            {"ActionToken", "A0123"},
                            {"VcStack", "RootVC"},
                            {"bizID", "sub-app-1"},
                            {"actionID", "exception"},
                            {"ExceptionType", "MonitorPoint_Crash"},
                            {"InnerVersion", "10.2.3"},
                            {"actionStatus", "foreground"},
                            {std::string(kZRLogCrashContextKey), ""},
                            {"extension", "appstate=foreground^survivaltime=42"}};
  EXPECT_EQ(state, expected);
  EXPECT_EQ(lastCrashOccurDate(), TestClock::kDefaultWallStart);

  // Handed back later (the next launch) with the stack.
  ZRRemoteLogger::writeCrashLogState("0 crash", state);
  const auto crashes = crashRecords();
  ASSERT_EQ(crashes.size(), 1u);
  const Fields& crash = crashes[0];
  EXPECT_EQ(crash.at("AppStack"), "0 crash");
  EXPECT_EQ(crash.at("statusMsg"), "call_write_crash_log_api");
  EXPECT_EQ(crash.at("VcStack"), "RootVC");
  EXPECT_EQ(crash.at("InnerVersion"), "10.2.3");
  EXPECT_EQ(crash.at("actionStatus"), "foreground");
  EXPECT_EQ(crash.at("extension"), "appstate=foreground^survivaltime=42");
  EXPECT_EQ(crash.at(std::string(kZRLogCrashContextKey)), "-");
  EXPECT_EQ(crash.at("FoundationExtended"), "-");
  expectMarkingRecord(behaviorRecords());
}

TEST_F(ZRLogCrashTest, CrashStateTellsTheApplicationState) {
  struct Case {
    const char* name;
    std::optional<std::string> kept;  // the text the start-up hooks keep
    bool inBackground;                // the application object's state
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing kept, active", std::nullopt, false, "foreground"},
      {"kept background", "background", false, "background"},
      {"nothing kept, in the background", std::nullopt, true, "background"},
      {"kept text wins", "foreground", true, "foreground"},
  };
  UnknownThread crashed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& application = platform::Application::shared();
    if (c.inBackground != (application.applicationState() == platform::ApplicationState::Background)) {
      if (c.inBackground) {
        application.enterBackground();
      } else {
        application.enterForeground();
        application.becomeActive();
      }
      ASSERT_TRUE(clock_.runUntilIdle());
    }
    ZRRemoteLogger::setApplicationStateText(c.kept);
    const Dictionary state = ZRRemoteLogger::stateWhenCrashed("", crashed.port);
    EXPECT_EQ(state.get("actionStatus"), Value(c.expected));
    EXPECT_EQ(state.get("extension"), Value("appstate=" + c.expected + "^survivaltime=42"));
  }
}

// --- Extension --------------------------------------------------------------------------

TEST_F(ZRLogCrashTest, ExtensionHoldsWhatTheHostAndTheCrashedThreadTell) {
  // Nothing known: only the two entries that are always there.
  {
    UnknownThread crashed;
    EXPECT_EQ(ZRRemoteLogger::currentExtensionInfoWithCrashedThead(crashed.port),
              "appstate=foreground^survivaltime=42");
  }

  // Everything the host can provide, and a named thread running a labelled queue's task.
  platform::ClassRegistry::shared().registerClass(
      platform::ClassDefinition("UIViewController").classOperation("lastWebURL", [](const Array&) {
        return Value("https://m.example/pay?a=1");
      }));
  platform::ClassRegistry::shared().registerClass(
      platform::ClassDefinition("ZRBackgroundActivityTracking")
          .classOperation("backgroundFetchState", [](const Array&) { return Value(1); })
          .classOperation("hotspotHelperState", [](const Array&) { return Value(9); }));
  dynamicRelease_->manager->executedBandages = Value(Array{"patch-1", "patch-2"});

  auto queue = platform::DispatchQueue::createSerial("com.example.checkout");
  platform::Event entered, release;
  std::atomic<platform::ThreadPort> port{0};
  queue->async([&] {
    platform::Thread::current().setName("checkout-worker");
    port = platform::Thread::currentPort();
    entered.signal();
    release.wait();
  });
  entered.wait();
  EXPECT_EQ(ZRRemoteLogger::currentExtensionInfoWithCrashedThead(port),
            "lasturl=https://m.example/pay?a=1^appstate=foreground^survivaltime=42^queue=com.example.checkout"
            "^thread=checkout-worker^executedPatches=patch-1|patch-2^fetchState=ZRBackgroundFetchStateBegin"
            "^hotspotState=ZRHotspotHelperStateUnknown");
  release.signal();
  queue->sync([] {});
}

TEST_F(ZRLogCrashTest, HelperLookupsAndTheirFallbacks) {
  using Helper = ZRCrashLogParamHelper;
  EXPECT_EQ(Helper::lastWebURL(), std::nullopt);
  EXPECT_EQ(Helper::executedPatchsInfo(), std::nullopt);
  EXPECT_EQ(Helper::backgroundFetchStateReadableString(), std::nullopt);
  EXPECT_EQ(Helper::ebcContextInfo(), std::nullopt);
  EXPECT_EQ(Helper::bundleInfo(), std::nullopt);
  EXPECT_EQ(Helper::survivalTime(), 42);
  clock_.advance(10.75);
  EXPECT_EQ(Helper::survivalTime(), 52);

  // An empty patch list, a URL that is not text, an operation that throws: nothing.
  dynamicRelease_->manager->executedBandages = Value(Array{});
  EXPECT_EQ(Helper::executedPatchsInfo(), std::nullopt);
  platform::ClassRegistry::shared().registerClass(
      platform::ClassDefinition("UIViewController").classOperation("lastWebURL", [](const Array&) {
        return Value(3);
      }));
  EXPECT_EQ(Helper::lastWebURL(), std::nullopt);
  platform::ClassRegistry::shared().registerClass(
      platform::ClassDefinition("ZRBackgroundActivityTracking")
          .classOperation("backgroundFetchState",
                          [](const Array&) -> Value { throw std::runtime_error("host failure"); }));
  EXPECT_EQ(Helper::backgroundFetchStateReadableString(), std::nullopt);
  EXPECT_EQ(Helper::hotspotHelperStateReadableString(), std::nullopt);

  for (const auto& [state, text] : std::vector<std::pair<int, std::string>>{
           {0, "None"}, {1, "Begin"}, {2, "End"}, {3, "Unknown"}, {-1, "Unknown"}}) {
    platform::ClassRegistry::shared().registerClass(
        platform::ClassDefinition("ZRBackgroundActivityTracking")
            .classOperation("backgroundFetchState", [state = state](const Array&) { return Value(state); })
            .classOperation("hotspotHelperState", [state = state](const Array&) { return Value(state); }));
    EXPECT_EQ(Helper::backgroundFetchStateReadableString(), "ZRBackgroundFetchState" + text);
    EXPECT_EQ(Helper::hotspotHelperStateReadableString(), "ZRHotspotHelperState" + text);
  }

  EXPECT_EQ(Helper::convertToLogFromArray(Array{"a", 2, ""}), "a|2|");
  EXPECT_EQ(Helper::convertToLogFromDic(Dictionary{{"k", "v"}, {"n", 1}}), "k=v^n=1");
  EXPECT_EQ(Helper::applicationStateReadableString("custom"), "custom");
  EXPECT_EQ(Helper::applicationStateReadableString(""), "foreground");
}

TEST_F(ZRLogCrashTest, CrashedThreadTextsAreCutAndCheckedAsTheReportNeedsThem) {
  struct Case {
    const char* name;
    std::string label;
    std::string threadName;
    std::optional<std::string> queue;   // crashThreadQueueName
    std::optional<std::string> thread;  // crashThreadName
  };
  const std::string longLabel(200, 'q');
  // 126 ASCII bytes, then a three-byte character across the 127-byte limit.
  const std::string longName = std::string(126, 'n') + "\xE4\xB8\xAD" + "tail";
  const std::vector<Case> cases = {
      {"plain", "com.example.q", "worker", "com.example.q", "worker"},
      {"long texts are cut to 127 bytes", longLabel, longName, longLabel.substr(0, 127), std::string(126, 'n')},
      {"a label with a character outside printable ASCII", "queue\tone", "", std::nullopt, std::nullopt},
      {"a label with a non-ASCII character", "队列", "名字", std::nullopt, "名字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = platform::DispatchQueue::createSerial(c.label);
    platform::Event entered, release;
    std::atomic<platform::ThreadPort> port{0};
    queue->async([&] {
      platform::Thread::current().setName(c.threadName);
      port = platform::Thread::currentPort();
      entered.signal();
      release.wait();
    });
    entered.wait();
    EXPECT_EQ(ZRCrashLogParamHelper::crashThreadQueueName(port), c.queue);
    EXPECT_EQ(ZRCrashLogParamHelper::crashThreadName(port), c.thread);
    release.signal();
    queue->sync([] {});
  }
}

// --- Crash-state capture while another thread holds a lock ------------------------------

// --- The next process ----------------------------------------------------------------------

TEST_F(ZRLogCrashTest, CrashRecordsReachTheGatewayThroughTheNextLaunchesStartUpCheck) {
  if (const char* home = std::getenv(kNextLaunchHome)) {
    // The next launch, in the home of the run that crashed: its log manager's
    // start-up checks, due 8 s after it is made, post the crash file.
    platform::setHomeDirectory(home);
    ZRLogSetLogServerURL(std::string(std::getenv(kNextLaunchServer)));
    testing::UploadOutcomes outcomes;
    clock_.advance(kZRLogStartUpCheckDelay);
    auto crashDelivered = [&] {
      for (const auto& outcome : outcomes.all()) {
        if (outcome.bizType == "crash" && outcome.success) return true;
      }
      return false;
    };
    for (std::size_t ended = 1; !crashDelivered() && outcomes.waitFor(ended); ++ended) {
    }
    ASSERT_TRUE(crashDelivered());
    return;
  }

  // The run that crashed: the state at crash time, and its crash record written
  // with uploads off, so it stays in its file.
  startLogManager();
  UnknownThread crashed;
  const Dictionary state = ZRRemoteLogger::stateWhenCrashed("RootVC", crashed.port);
  ZRRemoteLogger::writeCrashLogState("0 crash\n1 main", state);
  const std::vector<std::string> written = testing::recordTexts("crash");
  ASSERT_EQ(written.size(), 1u);
  testing::drainExecutor();

  testing::TestGateway gateway(false);
  const testing::TestProgramRun next =
      testing::runThisTestAgain("ZRLogCrashTest.CrashRecordsReachTheGatewayThroughTheNextLaunchesStartUpCheck",
                                {std::string(kNextLaunchHome) + "=" + platform::homeDirectory(),
                                 std::string(kNextLaunchServer) + "=" + gateway.uploadURL()});
  ASSERT_EQ(next.exitCode, 0) << next.output;
  const auto delivered = gateway->records({.bizCode = "crash", .acceptedOnly = true});
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered[0].text + "$$", written[0]);
  const Fields crash = recordsOf("crash", ZRLogFormatterCrash::keyPaths()).at(0);
  EXPECT_EQ(crash.at("header"), "e");
  EXPECT_EQ(crash.at("AppStack"), "0 crash###1 main");
  EXPECT_EQ(crash.at("VcStack"), "RootVC");
  // Marked delivered in the file by the next launch.
  for (const auto& record : testing::scanLogFiles("crash").records) EXPECT_EQ(record.flag, '1');
}

// Runs a crash-state capture on a reporter thread while `held` of its helpers
// cannot finish, and moves the platform clock on in quarter steps of the
// capture's bound until it returns; answers the clock time that took.
double captureWhileHeld(TestClock& clock, int held, Dictionary& state, platform::ThreadPort port) {
  std::atomic<bool> returned{false};
  std::thread reporter([&] {
    state = ZRRemoteLogger::stateWhenCrashed("RootVC", port);
    returned = true;
  });
  // Every helper that can finish has, and the capture waits for the rest.
  EXPECT_TRUE(eventually([&] {
    return internal::ZRRemoteLoggerCrashReadersRunning() == held && internal::ZRRemoteLoggerCrashCapturesWaiting() == 1;
  }));
  EXPECT_FALSE(returned);
  const double start = clock.monotonicNow();
  for (int step = 0; step < 40 && !returned; ++step) {
    clock.advance(kZRLogCrashStateWait / 4);
    for (int i = 0; i < 100000 && !returned; ++i) std::this_thread::yield();
  }
  const double took = clock.monotonicNow() - start;
  if (!returned) {
    ADD_FAILURE() << "the capture did not return";
    reporter.detach();
    return took;
  }
  reporter.join();
  return took;
}

// Destroyed under the configuration's write lock (it is the value a writer
// replaces), it keeps that lock until released: a writer that stands still.
class LockHolder final : public platform::Object {
 public:
  LockHolder(platform::Event& holding, platform::Event& release) : holding_(holding), release_(release) {}
  ~LockHolder() override {
    holding_.signal();
    release_.wait();
  }
  std::string className() const override { return "LockHolder"; }

 private:
  platform::Event& holding_;
  platform::Event& release_;
};

TEST_F(ZRLogCrashTest, CrashStateGoesOnWithoutWhatAHeldLockKeeps) {
  platform::Event holding, release;
  ZRRemoteLogger::configuration().setObject(Value(std::make_shared<LockHolder>(holding, release)), "holder");
  std::thread writer([] { ZRRemoteLogger::configuration().setObject(Value("replaced"), "holder"); });
  holding.wait();

  UnknownThread crashed;
  Dictionary state;
  // The capture waits kZRLogCrashStateWait on the platform clock, then goes on.
  EXPECT_LE(captureWhileHeld(clock_, 1, state, crashed.port), 1.5 * kZRLogCrashStateWait);

  for (const char* missing : {"logCurrentViewID", "logLastViewID", "unitID", "bizID"}) {
    EXPECT_FALSE(state.contains(missing)) << missing;
  }
  EXPECT_EQ(state.get("VcStack"), Value("RootVC"));
  EXPECT_EQ(state.get("actionID"), Value("exception"));
  EXPECT_EQ(state.get("ExceptionType"), Value("MonitorPoint_Crash"));
  EXPECT_EQ(state.get("ActionControlID"), Value("control-1"));
  EXPECT_EQ(state.get("InnerVersion"), Value("10.2.3"));
  EXPECT_EQ(state.get("actionStatus"), Value("foreground"));
  EXPECT_EQ(state.get("extension"), Value("appstate=foreground^survivaltime=42"));

  // Once the writer lets go, the reader finishes by itself (the crash date is its last step).
  release.signal();
  writer.join();
  EXPECT_TRUE(eventually([&] { return lastCrashOccurDate().has_value(); }));
  EXPECT_EQ(ZRRemoteLogger::configuration().objectForKeyedSubscript("holder"), Value("replaced"));
}

// A thread that stopped while holding a lock (as the crash reporter stops
// them): it takes the lock, and lets go only when the holder goes away.
class HeldLock {
 public:
  template <class Lockable>
  explicit HeldLock(Lockable& lock)
      : thread_([this, &lock] {
          std::lock_guard hold(lock);
          held_.signal();
          release_.wait();
        }) {
    held_.wait();
  }
  ~HeldLock() {
    release_.signal();
    thread_.join();
  }

 private:
  platform::Event held_, release_;
  std::thread thread_;
};

TEST_F(ZRLogCrashTest, CrashStateReturnsWithinItsBoundWhicheverLockIsHeld) {
  platform::ClassRegistry::shared().registerClass(
      platform::ClassDefinition("ZRBackgroundActivityTracking")
          .classOperation("backgroundFetchState", [](const Array&) { return Value(1); }));
  const std::string allThere = "appstate=foreground^survivaltime=@^fetchState=ZRBackgroundFetchStateBegin";
  struct Case {
    std::string lock;
    std::function<std::unique_ptr<HeldLock>()> hold;
    std::vector<std::string> missing;  // from the state
    std::string extension;
  };
  const std::vector<Case> cases = {
      {"settings cache",
       [] { return std::make_unique<HeldLock>(ZRLogSettingCacheLockForTesting()); },
       {"InnerVersion"},
       allThere},
      {"application state",
       [] { return std::make_unique<HeldLock>(platform::Application::shared().stateLockForTesting()); },
       {"actionStatus"},
       "survivaltime=@^fetchState=ZRBackgroundFetchStateBegin"},
      {"host services",
       [] { return std::make_unique<HeldLock>(host::hostServicesLockForTesting()); },
       {},
       "appstate=foreground^fetchState=ZRBackgroundFetchStateBegin"},
      {"class registry",
       [] { return std::make_unique<HeldLock>(platform::ClassRegistry::shared().lockForTesting()); },
       {},
       "appstate=foreground^survivaltime=@"},
  };
  UnknownThread crashed;
  // Nothing held: everything, at once (no clock advance).
  Dictionary state = ZRRemoteLogger::stateWhenCrashed("RootVC", crashed.port);
  EXPECT_EQ(state.get("extension"),
            Value("appstate=foreground^survivaltime=42^fetchState=ZRBackgroundFetchStateBegin"));
  EXPECT_EQ(state.get("InnerVersion"), Value("10.2.3"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    const std::unique_ptr<HeldLock> held = c.hold();
    const std::string survival =
        std::to_string(static_cast<long>(clock_.wallNow() - TestClock::kDefaultWallStart + kSurvival));
    EXPECT_LE(captureWhileHeld(clock_, 1, state, crashed.port), 1.5 * kZRLogCrashStateWait);

    for (const std::string& key : c.missing) EXPECT_FALSE(state.contains(key)) << key;
    for (const char* key : {"logCurrentViewID", "logLastViewID", "unitID", "bizID", "ActionControlID", "VcStack",
                            "actionID", "ExceptionType", "InnerVersion", "actionStatus"}) {
      if (std::find(c.missing.begin(), c.missing.end(), key) == c.missing.end()) {
        EXPECT_TRUE(state.contains(key)) << key;
      }
    }
    // The survival time is read before the clock moves on.
    std::string extension = c.extension;
    if (const auto at = extension.find('@'); at != std::string::npos) extension.replace(at, 1, survival);
    EXPECT_EQ(state.get("extension"), Value(extension));
  }
}

TEST_F(ZRLogCrashTest, CheckCrashLogCallsBackAtOnce) {
  int calls = 0;
  ZRRemoteLogger::checkCrashLogWithCompletionBlock([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  ZRRemoteLogger::checkCrashLogWithCompletionBlock(nullptr);
  ZRRemoteLogger::checkCrashLogWithCompletionBlock([] { throw std::runtime_error("caller's failure"); });
}

}  // namespace
}  // namespace trelwick
