// Client identity and settings: where each value comes from (host service,
// its fallbacks when the service is absent, nothing when it answers nothing),
// the caches and setters, what is persisted, the log UUID renewal on the test
// clock, and the network and carrier names.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "host/testing/RecordingSink.h"
#include "platform/Bundle.h"
#include "platform/ClassRegistry.h"
#include "platform/Device.h"
#include "platform/Preferences.h"
#include "platform/Reachability.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/Value.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Interface/ZRMonitorPointManager.h"
#include "trelwick/ZRLog/ZRLogAdditions.h"
#include "trelwick/ZRLog/ZRLogReachability.h"
#include "trelwick/ZRLog/ZRLogSetting.h"

namespace trelwick {
namespace {

using host::testing::FakeMobileIdentifierService;
using host::testing::FakeSettingService;
using platform::ReachabilityFlags;

// The additions are the layer below the ZRLogGet... functions. Tests ask both, because the
// additions can answer nothing where most of the functions answer "", and because some values are
// cached only in the functions.
ZRLogAdditions& additions() { return ZRLogAdditions::sharedInstance(); }
platform::Preferences& prefs() { return platform::Preferences::standard(); }

class ZRLogSettingTest : public ::testing::Test {
 protected:
  // Removes the fakes again, so that a later test starts without the services this one installed.
  void TearDown() override { host::resetHostServicesForTesting(); }

  // Installs the fakes that are set, leaving the others absent.
  void install() {
    // A member that is still null leaves its service absent. That differs from an installed fake
    // that answers nothing: the first leads to the fallbacks, the second does not.
    host::HostServices services;
    services.sink = sink_;
    services.mobileIdentifier = identifier_;
    services.settings = settings_;
    host::installHostServices(services);
  }
  // Returns the fake so that a test can change its answers after it is installed. Each call makes
  // a new fake and installs it together with the settings fake, if there is one, so both can be
  // present at once.
  std::shared_ptr<FakeMobileIdentifierService> withIdentifier() {
    identifier_ = std::make_shared<FakeMobileIdentifierService>();
    install();
    return identifier_;
  }
  std::shared_ptr<FakeSettingService> withSettings() {
    settings_ = std::make_shared<FakeSettingService>();
    install();
    return settings_;
  }

  // One sink for the whole test, handed over again with every install, so its lines add up across
  // changes of the services.
  std::shared_ptr<host::testing::RecordingSink> sink_ = std::make_shared<host::testing::RecordingSink>();
  std::shared_ptr<FakeMobileIdentifierService> identifier_;
  std::shared_ptr<FakeSettingService> settings_;
};

// --- Server addresses ---------------------------------------------------------------

TEST_F(ZRLogSettingTest, GatewayIsCompletedAndConfigAddressDerived) {
  struct Case {
    const char* gateway;
    const char* logServer;
    const char* configServer;
  };
  // A gateway that already ends in loggw/log.do is taken as it is; otherwise that path is
  // appended, with a slash put in only where one is missing. The configuration address has
  // logConfig.do in place of log.do.
  const Case cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/loggw/log.do", "http://127.0.0.1:8080/loggw/logConfig.do"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/loggw/log.do", "http://127.0.0.1:8080/loggw/logConfig.do"},
      {"http://127.0.0.1/a/loggw/log.do", "http://127.0.0.1/a/loggw/log.do", "http://127.0.0.1/a/loggw/logConfig.do"},
      {"http://127.0.0.1/a/", "http://127.0.0.1/a/loggw/log.do", "http://127.0.0.1/a/loggw/logConfig.do"},
  };
  auto settings = withSettings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway);
    settings->remoteLogGateway = c.gateway;
    // Setting nothing empties both caches. Without it the second case would still be answered with
    // the addresses of the first.
    ZRLogSetLogServerURL(std::nullopt);
    ZRLogSetConfigServerURL(std::nullopt);
    EXPECT_EQ(ZRLogGetLogServerURL(), c.logServer);
    EXPECT_EQ(ZRLogGetConfigServerURL(), c.configServer);
    // Cached: a changed gateway is not seen until the cache is reset.
    settings->remoteLogGateway = "http://127.0.0.2/";
    EXPECT_EQ(ZRLogGetLogServerURL(), c.logServer);
  }
  // The derivation works only for an address with the expected log.do ending; any other gives ""
  // and not a guessed address.
  EXPECT_EQ(ZRLogAdditions::configServerURLForLogServerURL("http://127.0.0.1/other.do"), "");
}

TEST_F(ZRLogSettingTest, ServerAddressesWithoutSettingsServiceAreEmptyAndAskedAgain) {
  install();
  // Without the service the answer is a present but empty string, unlike the nullopt of a service
  // that has no gateway to give.
  EXPECT_EQ(additions().logServerURL(), std::optional<std::string>(""));
  EXPECT_EQ(ZRLogGetLogServerURL(), "");
  EXPECT_EQ(ZRLogGetConfigServerURL(), "");

  // The empty answers above were not kept as cached values, so the functions ask again and find
  // the service that is now there.
  withSettings()->remoteLogGateway = "http://127.0.0.1:9000";
  EXPECT_EQ(ZRLogGetLogServerURL(), "http://127.0.0.1:9000/loggw/log.do");
  EXPECT_EQ(ZRLogGetConfigServerURL(), "http://127.0.0.1:9000/loggw/logConfig.do");
}

TEST_F(ZRLogSettingTest, GatewayOfNothingGivesNothing) {
  withSettings();  // present, answers nothing
  // The log address passes the missing gateway on as nullopt, while the address derived from it is
  // "". The function on the last line turns nullopt into "".
  EXPECT_EQ(additions().logServerURL(), std::nullopt);
  EXPECT_EQ(additions().configServerURL(), std::optional<std::string>(""));
  EXPECT_EQ(ZRLogGetLogServerURL(), "");
}

TEST_F(ZRLogSettingTest, SetLogServerAddressIsPersistedAndLeavesDerivedConfigAddress) {
  withSettings()->remoteLogGateway = "http://127.0.0.1:8080/";
  ZRLogSetLogServerURL("http://127.0.0.1:7000/custom");
  EXPECT_EQ(ZRLogGetLogServerURL(), "http://127.0.0.1:7000/custom");
  // The configuration address still comes from the host's gateway: replacing the log address does
  // not feed into the derivation.
  EXPECT_EQ(ZRLogGetConfigServerURL(), "http://127.0.0.1:8080/loggw/logConfig.do");
  EXPECT_EQ(prefs().stringForKey(kSettingZRMonitorURL), "http://127.0.0.1:7000/custom");

  additions().setConfigServerURL("http://127.0.0.1:7000/config");
  EXPECT_EQ(ZRLogGetConfigServerURL(), "http://127.0.0.1:7000/config");
  EXPECT_EQ(prefs().stringForKey(kSettingLogSwitchProfileURL), "http://127.0.0.1:7000/config");

  // Nothing persists "" and makes the next get ask the source again.
  ZRLogSetLogServerURL(std::nullopt);
  EXPECT_EQ(prefs().stringForKey(kSettingZRMonitorURL), "");
  EXPECT_EQ(ZRLogGetLogServerURL(), "http://127.0.0.1:8080/loggw/log.do");
  // Every write was synchronised to the store's file.
  platform::Preferences onDisk(prefs().path());
  // A second Preferences on the same path reads what was written to the file, so a value held only
  // in the memory of the standard store would be missed here.
  EXPECT_EQ(onDisk.stringForKey(kSettingLogSwitchProfileURL), "http://127.0.0.1:7000/config");
}

// --- Host answers: absent service, answer of nothing, value ---------------------------

TEST_F(ZRLogSettingTest, IdentifierAnswersOfNothingAreNotReplacedByFallbacks) {
  platform::Device::setMachine("test-machine");
  // The fallback for the device id looks this class up by name and calls its operation, so
  // registering it under "WQDevice" is all it takes to supply a value.
  platform::ClassRegistry::shared().registerClass(
      platform::ClassDefinition("WQDevice").classOperation("wqdid", [](const platform::Array&) {
        return platform::Value("class-did");
      }));
  platform::Bundle::main().setInfoDictionary({{"Product ID", "BUNDLE_PID"}});

  // Absent services: the fallbacks.
  install();
  const auto processUUID = additions().UUID();
  ASSERT_TRUE(processUUID);
  // 36 characters are the usual text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(processUUID->size(), 36u);
  EXPECT_EQ(additions().UUID(), processUUID);  // once per process
  EXPECT_EQ(additions().WQDID(), std::optional<std::string>("class-did"));
  EXPECT_EQ(additions().clientID(), std::optional<std::string>(""));
  EXPECT_EQ(additions().deviceModel(), std::optional<std::string>("test-machine"));
  EXPECT_EQ(additions().platformID(), std::optional<std::string>("BUNDLE_PID"));

  // Present services answering nothing: nothing, and the C getters "".
  auto identifier = withIdentifier();
  withSettings();
  // The process UUID, the class and the bundle entry could all still answer, and did so a moment
  // ago. Getting nothing now shows that a present service decides alone and that the additions did
  // not keep the earlier values.
  EXPECT_EQ(additions().UUID(), std::nullopt);
  EXPECT_EQ(additions().WQDID(), std::nullopt);
  EXPECT_EQ(additions().clientID(), std::nullopt);
  EXPECT_EQ(additions().deviceModel(), std::nullopt);
  EXPECT_EQ(additions().platformID(), std::nullopt);
  // These functions return plain strings and have no way to say "nothing", so a missing value
  // becomes "".
  EXPECT_EQ(ZRLogGetWQDID(), "");
  EXPECT_EQ(ZRLogGetDeviceMode(), "");
  EXPECT_EQ(ZRLogGetPlatformID(), "");

  // An identifier service whose shareIdentifier answers nothing is still there.
  identifier->identifier = nullptr;
  // A null identifier object counts as an answer of nothing too; the registered class would
  // otherwise give "class-did" here.
  EXPECT_EQ(additions().WQDID(), std::nullopt);

  // Values; the empty answers above were not cached as set.
  identifier->identifier = std::make_shared<host::testing::FakeMobileIdentifier>();
  identifier->identifier->jxid = "jx-1";
  identifier->identifier->wqdid = "did-1";
  identifier->identifier->deviceModelValue = "Phone9,1";
  settings_->remoteLogProductId = "HOST_PID";
  EXPECT_EQ(additions().UUID(), std::optional<std::string>("jx-1"));
  EXPECT_EQ(ZRLogGetWQDID(), "did-1");
  EXPECT_EQ(ZRLogGetDeviceMode(), "Phone9,1");
  EXPECT_EQ(ZRLogGetPlatformID(), "HOST_PID");
  identifier->identifier->wqdid = "did-2";
  // The first non-empty answer is kept by the function, so did-2 is not seen. The "" it returned
  // earlier was not kept, or did-1 would never have appeared.
  EXPECT_EQ(ZRLogGetWQDID(), "did-1");  // cached
}

TEST_F(ZRLogSettingTest, FallbacksWithoutOptionalComponents) {
  // With an empty machine name the last fallback for the device model is used, the fixed text
  // "Unknown".
  platform::Device::setMachine("");
  install();
  EXPECT_EQ(ZRLogGetDeviceMode(), "Unknown");
  EXPECT_EQ(ZRLogGetWQDID(), "");       // no "WQDevice" class
  EXPECT_EQ(ZRLogGetPlatformID(), "");  // no "Product ID" entry
}

TEST_F(ZRLogSettingTest, PlatformIdSetterOverridesUntilReset) {
  withSettings()->remoteLogProductId = "HOST_PID";
  additions().setPlatformID("SET_PID");
  EXPECT_EQ(ZRLogGetPlatformID(), "SET_PID");
  // An empty id is not stored as a value: it clears the one set before, and the next read goes
  // back to the host.
  ZRLogSetPlatformID("");
  EXPECT_EQ(ZRLogGetPlatformID(), "HOST_PID");
}

TEST_F(ZRLogSettingTest, SystemValuesComeFromTheDevice) {
  platform::Device::setSystemName("TestOS");
  platform::Device::setSystemVersion("9.1");
  platform::Locale::setTimeZoneName("Asia/Shanghai");
  EXPECT_EQ(ZRLogGetSystemType(), "TestOS");
  EXPECT_EQ(ZRLogGetSystemVersion(), "9.1");
  EXPECT_EQ(ZRLogGetTimeZone(), "Asia/Shanghai");
  EXPECT_EQ(ZRLogGetVoiceOver(), "0");

  // All three sources change, but only the system name is cached. Time zone and VoiceOver state
  // can change while the process runs and are read at each call.
  platform::Device::setSystemName("OtherOS");
  platform::Locale::setTimeZoneName("Europe/Paris");
  platform::Accessibility::setVoiceOverRunning(true);
  EXPECT_EQ(ZRLogGetSystemType(), "TestOS");  // cached
  EXPECT_EQ(ZRLogGetTimeZone(), "Europe/Paris");
  EXPECT_EQ(ZRLogGetVoiceOver(), "1");
}

// --- Client id and user id ----------------------------------------------------------

TEST_F(ZRLogSettingTest, ClientIdIsPersistedOnlyWhenTheHostGaveOne) {
  auto identifier = withIdentifier();
  // Nothing from the host and nothing persisted: nothing.
  EXPECT_EQ(ZRLogGetClientID(), std::nullopt);
  EXPECT_FALSE(prefs().contains(kZRLogSettingClientIDKey));

  // An empty host answer falls back to the persisted id, which it leaves alone.
  prefs().set(std::string(kZRLogSettingClientIDKey), platform::Value("persisted-1"));
  identifier->identifier->clientIdValue = "";
  // The persisted id is answered without being cached; otherwise the host's id below could not
  // take over.
  EXPECT_EQ(ZRLogGetClientID(), std::optional<std::string>("persisted-1"));
  EXPECT_EQ(prefs().stringForKey(kZRLogSettingClientIDKey), "persisted-1");

  // A non-empty host id is cached and persisted.
  identifier->identifier->clientIdValue = "host-1";
  EXPECT_EQ(ZRLogGetClientID(), std::optional<std::string>("host-1"));
  EXPECT_EQ(platform::Preferences(prefs().path()).stringForKey(kZRLogSettingClientIDKey), "host-1");
  identifier->identifier->clientIdValue = "host-2";
  // Once a host id has been cached the host is not asked again, so its change to host-2 goes
  // unnoticed.
  EXPECT_EQ(ZRLogGetClientID(), std::optional<std::string>("host-1"));

  // A set id is answered but never persisted.
  ZRLogSetClientID("set-1");
  EXPECT_EQ(ZRLogGetClientID(), std::optional<std::string>("set-1"));
  // The persisted entry still holds the host's id, so a set id overrides it for reads only and is
  // not what a later fallback to the store would find.
  EXPECT_EQ(prefs().stringForKey(kZRLogSettingClientIDKey), "host-1");
}

TEST_F(ZRLogSettingTest, UserIdKeepsTheLastKnownUser) {
  auto& monitor = ZRMonitorPointManager::sharedInstance();
  EXPECT_EQ(ZRLogGetUserID(), std::nullopt);

  additions().setUserID("u-1");
  EXPECT_EQ(ZRLogGetUserID(), std::optional<std::string>("u-1"));
  EXPECT_EQ(platform::Preferences(prefs().path()).stringForKey(kZRLogSettingUserIDKey), "u-1");

  // Present, then absent: the persisted user.
  additions().setUserID(std::nullopt);
  EXPECT_EQ(ZRLogGetUserID(), std::optional<std::string>("u-1"));

  // The monitor-point user counts only while authenticated.
  monitor.setUserId("m-1");
  // The monitor-point manager knows m-1 but is not authenticated, so its user is passed over and
  // the persisted u-1 is still the answer.
  EXPECT_EQ(ZRLogGetUserID(), std::optional<std::string>("u-1"));
  monitor.setAuthenticated(true);
  EXPECT_EQ(ZRLogGetUserID(), std::optional<std::string>("m-1"));
  // The persisted user follows whichever source was answered last, here the monitor point, and not
  // only ids set on the additions.
  EXPECT_EQ(prefs().stringForKey(kZRLogSettingUserIDKey), "m-1");

  // The additions' user comes first; an empty one does not count.
  additions().setUserID("");
  // With "" in the additions the search moves on to the next source, and the monitor point is
  // still authenticated with m-1.
  EXPECT_EQ(ZRLogGetUserID(), std::optional<std::string>("m-1"));
  additions().setUserID("u-2");
  EXPECT_EQ(ZRLogGetUserID(), std::optional<std::string>("u-2"));

  additions().setUserID(std::nullopt);
  monitor.setAuthenticated(false);
  // Both live sources are gone, so the answer comes from the store. It is u-2 and not m-1, because
  // u-2 was the last user answered.
  EXPECT_EQ(ZRLogGetUserID(), std::optional<std::string>("u-2"));
}

// --- Language and client version ----------------------------------------------------

TEST_F(ZRLogSettingTest, LanguageFollowsTheHostChoiceOrTheSystem) {
  // With no language stored, the first entry of the preferred list is taken and prefixed:
  // "follow_system_" + "en". A stored choice, as further down, is returned without the prefix.
  platform::Locale::setPreferredLanguages(std::vector<std::string>{"en", "de"});
  EXPECT_EQ(ZRLogGetLanguage(), "follow_system_en");

  prefs().set(std::string(kZRLanguageSettingKey), platform::Value("zh-Hans"));
  EXPECT_EQ(ZRLogGetLanguage(), "follow_system_en");  // cached
  // The host's language-change reset.
  ZRLogSetLanguage(std::nullopt);
  EXPECT_EQ(ZRLogGetLanguage(), "zh-Hans");

  prefs().set(std::string(kZRLanguageSettingKey), platform::Value(""));
  platform::Locale::setPreferredLanguages(std::vector<std::string>{});
  // Asked on the additions, since the function still holds zh-Hans from the read above. An empty
  // stored choice counts as none, and with no preferred language either, "unknown" is left.
  EXPECT_EQ(additions().language(), std::optional<std::string>("unknown"));

  ZRLogSetLanguage("fr");
  EXPECT_EQ(ZRLogGetLanguage(), "fr");
}

TEST_F(ZRLogSettingTest, ClientVersionFromTheBundle) {
  struct Case {
    platform::Dictionary info;
    const char* version;
  };
  // "Product Version" wins whenever it is present. Otherwise the short version and the build are
  // joined with a dot, 2.1 and 45 giving 2.1.45; a missing build is formatted as (null) and does
  // not shorten the text.
  const Case cases[] = {
      {{{"Product Version", "3.0.0"}, {"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "45"}}, "3.0.0"},
      {{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "45"}}, "2.1.45"},
      {{{"CFBundleShortVersionString", "2.1"}}, "2.1.(null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    platform::Bundle::main().setInfoDictionary(c.info);
    // Clears the version cached by the previous case, so that the new bundle entries are read.
    ZRLogSetClientVersion(std::nullopt);
    EXPECT_EQ(ZRLogGetClientVersion(), c.version);
  }
  ZRLogSetClientVersion("9.9");
  EXPECT_EQ(ZRLogGetClientVersion(), "9.9");
}

// --- Log UUID -----------------------------------------------------------------------

std::string updateLine(const std::string& old, const std::string& fresh) {
  // Builds the full text of the renewal line, so the tests check that it carries both the replaced
  // UUID and the new one.
  return "Update UUID for 30min. UUID_Old = " + old + ", UUID_New = " + fresh;
}

TEST_F(ZRLogSettingTest, UUIDIsRenewedAfterThirtyMinutes) {
  // Created before any UUID exists, so that the start of the renewal interval is taken from the
  // test clock too.
  platform::testing::TestClock clock;
  install();

  // Before any UUID: one is made, and the old one prints as nothing.
  ZRLogRefreshUUIDIfNeeded();
  const std::string first = ZRLogGetUUID();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(sink_->texts("LogMonitor"), std::vector<std::string>{updateLine("(null)", first)});

  // 30 minutes are 1800 s: at 1799 s nothing changes and no line is written; one second more
  // reaches the limit, and reaching it is enough.
  clock.advance(1799);
  ZRLogRefreshUUIDIfNeeded();
  EXPECT_EQ(ZRLogGetUUID(), first);
  EXPECT_EQ(sink_->size(), 1u);

  clock.advance(1);
  ZRLogRefreshUUIDIfNeeded();
  const std::string second = ZRLogGetUUID();
  EXPECT_NE(second, first);
  // Fatal, because the next line takes the second entry by index.
  ASSERT_EQ(sink_->lines().size(), 2u);
  EXPECT_EQ(sink_->lines()[1], (host::testing::RecordingSink::Line{"LogMonitor", 20000, updateLine(first, second)}));

  // The interval counts from the last renewal.
  clock.advance(1799);
  // 3599 s have passed since the first UUID but only 1799 since the second. An interval still
  // counted from the first would renew here.
  ZRLogRefreshUUIDIfNeeded();
  EXPECT_EQ(ZRLogGetUUID(), second);
}

TEST_F(ZRLogSettingTest, FirstUUIDStartsTheRenewalInterval) {
  platform::testing::TestClock clock;
  install();
  // Reading also makes a UUID when there is none and starts its interval. Unlike the refresh, it
  // writes no line, which the size of 0 below confirms.
  const std::string first = ZRLogGetUUID();
  EXPECT_EQ(ZRLogGetUUID(), first);
  clock.advance(1799.5);
  ZRLogRefreshUUIDIfNeeded();
  EXPECT_EQ(ZRLogGetUUID(), first);
  EXPECT_EQ(sink_->size(), 0u);
  clock.advance(0.5);
  ZRLogRefreshUUIDIfNeeded();
  EXPECT_NE(ZRLogGetUUID(), first);
}

// Runs `body(i)` for i in [0, count) on platform threads of their own, all
// released together, and returns when every one has finished.
template <class Body>
void runTogether(int count, Body body) {
  // The threads hold go and body by reference. That works because this function does not return
  // before each thread has signalled that its body is done.
  platform::Event go;
  std::vector<std::shared_ptr<platform::Event>> done;
  for (int i = 0; i < count; ++i) {
    // Shared between the thread and the list, because the waiter may wake and drop its copy while
    // signal() is still at work in the thread.
    auto finished = std::make_shared<platform::Event>();
    done.push_back(finished);
    platform::Thread::start("setting.test." + std::to_string(i), [&go, &body, finished, i] {
      go.wait();
      body(i);
      finished->signal();
    });
  }
  // Signalled after all threads are started, so none gets a head start. The event has to let every
  // waiter through, including a thread that reaches wait() only after this call.
  go.signal();
  for (auto& finished : done) finished->wait();
}

TEST_F(ZRLogSettingTest, ConcurrentFirstUUIDReadsAgree) {
  // One slot per thread, made in advance: each thread writes only its own string, so the vector
  // itself needs no lock.
  std::vector<std::string> seen(8);
  runTogether(8, [&](int i) { seen[static_cast<std::size_t>(i)] = ZRLogGetUUID(); });
  for (const auto& uuid : seen) EXPECT_EQ(uuid, seen.front());
}

TEST_F(ZRLogSettingTest, ReadersSeeWholeValuesWhileSettersReplaceThem) {
  // The two values share no character, so a read mixed from both equals neither. At 64 characters
  // they are also longer than what common string implementations store in place.
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // Set before the threads start; a reader that came first would otherwise get the unset value and
  // count it as bad.
  ZRLogSetPlatformID(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  runTogether(4, [&](int i) {
    if (i == 0) {
      for (int n = 0; n < 2000; ++n) ZRLogSetPlatformID(n % 2 ? a : b);
      // The other three threads loop until this flag is set, and runTogether waits for them, so
      // the writer must set it on its way out.
      stop.store(true);
      return;
    }
    while (!stop.load()) {
      const std::string value = ZRLogGetPlatformID();
      if (value != a && value != b) bad.fetch_add(1);
    }
  });
  EXPECT_EQ(bad.load(), 0);
}

// --- Network and carrier ------------------------------------------------------------

TEST(ZRLogReachabilityTest, StatusForFlags) {
  using F = ReachabilityFlags;
  struct Case {
    ReachabilityFlags flags;
    std::int32_t status;
  };
  // Without Reachable the status is 0, whatever else is set. A required connection also gives 0,
  // unless it can come up on traffic or on demand without intervention. Reachable with IsWWAN
  // gives 2 even when a connection is required.
  const Case cases[] = {
      {F::None, 0},
      {F::ConnectionRequired, 0},
      {F::IsWWAN, 0},
      {F::Reachable, 1},
      {F::Reachable | F::ConnectionRequired, 0},
      {F::Reachable | F::ConnectionRequired | F::ConnectionOnTraffic, 1},
      {F::Reachable | F::ConnectionRequired | F::ConnectionOnDemand, 1},
      {F::Reachable | F::ConnectionRequired | F::ConnectionOnDemand | F::InterventionRequired, 0},
      {F::Reachable | F::IsWWAN, 2},
      {F::Reachable | F::ConnectionRequired | F::IsWWAN, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZRLogReachabilityStatusForFlags(c.flags), c.status) << platform::rawValue(c.flags);
  }
}

TEST(ZRLogReachabilityTest, NetworkNameOverStatusAndRadioTechnology) {
  struct Case {
    ReachabilityFlags flags;
    std::optional<std::string> technology;
    const char* name;
  };
  // The status decides first: 0 is OFFLINE and 1 is WIFI, even with a radio technology set. Only
  // status 2 looks at the technology, and a missing or unknown one gives the general name WWAN.
  const Case cases[] = {
      {ReachabilityFlags::None, std::nullopt, "OFFLINE"},
      {ReachabilityFlags::Reachable, std::string(platform::kRadioAccessTechnologyLTE), "WIFI"},
      {ReachabilityFlags::Reachable | ReachabilityFlags::IsWWAN, std::nullopt, "WWAN"},
      {ReachabilityFlags::Reachable | ReachabilityFlags::IsWWAN, std::string(platform::kRadioAccessTechnologyLTE),
       "LTE"},
      {ReachabilityFlags::Reachable | ReachabilityFlags::IsWWAN, std::string("RadioAccessTechnologyNR"), "WWAN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the flags change, so the technology already fits the case when the name is read.
    platform::Telephony::setCurrentRadioAccessTechnology(c.technology);
    // As a change announcement would: the monitor's flags, then the callback.
    // (A status of 0 is computed afresh from the monitor at the next read.)
    platform::setReachabilityFlagsForTesting(c.flags);
    ZRLogReachabilityChanged(c.flags);
    EXPECT_EQ(ZRLogGetNetworkName(), c.name);
    EXPECT_EQ(ZRLogGetNetwork(), c.name);
  }

  // Each known technology maps to a fixed upper-case name, and the eHRPD constant to HRPD without
  // the e. The last row shows that an empty technology falls to WWAN as an unknown one does.
  const std::pair<std::string_view, const char*> technologies[] = {
      {platform::kRadioAccessTechnologyGPRS, "GPRS"},
      {platform::kRadioAccessTechnologyEdge, "EDGE"},
      {platform::kRadioAccessTechnologyWCDMA, "WCDMA"},
      {platform::kRadioAccessTechnologyHSDPA, "HSDPA"},
      {platform::kRadioAccessTechnologyHSUPA, "HSUPA"},
      {platform::kRadioAccessTechnologyCDMA1x, "CDMA1X"},
      {platform::kRadioAccessTechnologyCDMAEVDORev0, "CDMAEVDOREV0"},
      {platform::kRadioAccessTechnologyCDMAEVDORevA, "CDMAEVDOREVA"},
      {platform::kRadioAccessTechnologyCDMAEVDORevB, "CDMAEVDOREVB"},
      {platform::kRadioAccessTechnologyeHRPD, "HRPD"},
      {platform::kRadioAccessTechnologyLTE, "LTE"},
      {"", "WWAN"},
  };
  for (const auto& [technology, name] : technologies) {
    EXPECT_EQ(ZRLogNetworkNameForRadioAccessTechnology(technology), name);
  }
}

TEST(ZRLogReachabilityTest, CarrierName) {
  // A missing carrier name and an empty one both give "", so callers cannot tell them apart.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, ""}, {std::string(), ""}, {std::string("Carrier One"), "Carrier One"}};
  for (const auto& [carrier, name] : cases) {
    platform::Telephony::setCarrierName(carrier);
    EXPECT_EQ(ZRLogGetCarrierName(), name);
    EXPECT_EQ(ZRLogGetCarrier(), name);
  }
}

TEST(ZRLogReachabilityTest, CachedStatusIsResetByTheChangeCallback) {
  platform::testing::TestClock clock;
  platform::setReachabilityFlagsForTesting(ReachabilityFlags::Reachable);
  // This read computes the status from the monitor and caches the 1, which the next step needs: a
  // cached 0 would be computed again and hide whether the cache holds.
  EXPECT_EQ(ZRLogGetCurrentReachabilityStatus(), 1);

  // Not watched yet: the cached status stands.
  platform::setReachabilityFlagsForTesting(ReachabilityFlags::Reachable | ReachabilityFlags::IsWWAN);
  EXPECT_EQ(ZRLogGetCurrentReachabilityStatus(), 1);

  // Fatal, because without the watch no callback arrives and the checks below would say nothing
  // about it.
  ASSERT_TRUE(ZRLogStartReachabilityWatching());
  EXPECT_TRUE(ZRLogStartReachabilityWatching());  // once; later calls do nothing more
  // Lets anything queued by the start of the watch run first, so that the flag changes below are
  // the only ones still to be delivered.
  ASSERT_TRUE(clock.runUntilIdle());

  platform::setReachabilityFlagsForTesting(ReachabilityFlags::Reachable);
  ASSERT_TRUE(clock.runUntilIdle());
  // The read matters beyond its check: it leaves a non-zero status cached, so the following change
  // starts from a known 1.
  EXPECT_EQ(ZRLogGetNetworkName(), "WIFI");

  // From a cached 1 to 2: only the change callback can do that.
  platform::setReachabilityFlagsForTesting(ReachabilityFlags::Reachable | ReachabilityFlags::IsWWAN);
  // The change is delivered through work run on the test clock; reading before it has run could
  // still find the cached 1.
  ASSERT_TRUE(clock.runUntilIdle());
  EXPECT_EQ(ZRLogGetCurrentReachabilityStatus(), 2);
}

}  // namespace
}  // namespace trelwick
