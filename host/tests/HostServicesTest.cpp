// Lookups of the host services, the ask helper, and the set-up call.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/Answer.h"
#include "host/HostServices.h"
#include "host/StartUpTime.h"
#include "host/testing/FakeServices.h"
#include "host/testing/RecordingLogMgr.h"
#include "host/testing/RecordingSink.h"

namespace {

using host::Answer;
using host::testing::FakeLanguageSetting;
using host::testing::FakeMobileIdentifierService;
using host::testing::FakeRemoteLogger;
using host::testing::FakeSettingService;

// One row per service. Keeping the set-up and the question as functions lets a single test body
// run every row with and without a host.
struct LookupCase {
  const char* name;
  std::function<void(host::HostServices&)> offer;  // puts a fake answering "value-of-<name>" in place
  std::function<Answer<std::string>()> probe;      // asks the way a library does
};

// Turns the numeric answer into text so that all rows share one probe type. Absent and Nothing are
// passed on first, because only an answer with a value may be dereferenced; 1767225600123 becomes
// "1767225600123".
Answer<std::string> asText(const Answer<std::uint64_t>& answer) {
  if (answer.isAbsent()) return Answer<std::string>::absent();
  if (answer.isNothing()) return Answer<std::string>::nothing();
  return Answer<std::string>::of(std::to_string(*answer));
}

// Builds the rows anew on each call. Each offer fills exactly one field of the set, which is what
// lets the test expect all other probes to be absent.
std::vector<LookupCase> lookupCases() {
  return {
      {"identifier",
       [](host::HostServices& s) {
         auto service = std::make_shared<FakeMobileIdentifierService>();
         service->identifier->wqdid = "value-of-identifier";
         s.mobileIdentifier = service;
       },
       [] {
         // Two steps: ask fetches the identifier from the service, then reads a field from it.
         // With no service the first step is already absent and the second passes that on.
         return host::ask(host::getZRMobileIdentifier(), &host::ZRMobileIdentifierService::shareIdentifier)
             .then(&host::ZRMobileIdentifier::WQDID);
       }},
      {"settings",
       [](host::HostServices& s) {
         auto service = std::make_shared<FakeSettingService>();
         service->rpcGateway = "value-of-settings";
         s.settings = service;
       },
       [] { return host::ask(host::getTVLiteSettingService(), &host::ZRTVLiteSettingService::getRPCGateway); }},
      {"language",
       [](host::HostServices& s) {
         auto service = std::make_shared<FakeLanguageSetting>();
         service->language->nameValue = "value-of-language";
         s.language = service;
       },
       [] {
         return host::ask(host::getZRLanguageSetting(), &host::ZRLanguageSetting::currentLanguage)
             .then(&host::ZRLanguage::name);
       }},
      {"remoteLogger",
       [](host::HostServices& s) {
         auto logger = std::make_shared<FakeRemoteLogger>();
         logger->timestamp = 1767225600123u;
         s.remoteLogger = logger;
       },
       [] { return asText(host::ask(host::getZRRemoteLogger(), &host::ZRRemoteLoggerInterface::tokenTimestamp)); }},
  };
}

// The timestamp is a number and cannot carry the "value-of-" text, so this literal must stay equal
// to the one set in the remoteLogger row.
std::string expectedValue(const LookupCase& c) {
  return std::string(c.name) == "remoteLogger" ? "1767225600123" : "value-of-" + std::string(c.name);
}

TEST(HostLookups, AnswerAbsentWithoutHostAndTheFakesValuesWithOne) {
  for (const auto& c : lookupCases()) {
    SCOPED_TRACE(c.name);
    // Clears the set left by the previous row, so the first probe really runs without a host.
    host::resetHostServicesForTesting();
    EXPECT_TRUE(c.probe().isAbsent());

    host::HostServices services;
    c.offer(services);
    host::installHostServices(services);
    const auto answer = c.probe();
    ASSERT_TRUE(answer.hasValue());
    EXPECT_EQ(*answer, expectedValue(c));

    // Each lookup reads the set in force: the other services stay absent.
    for (const auto& other : lookupCases()) {
      if (std::string(other.name) != c.name) {
        EXPECT_TRUE(other.probe().isAbsent()) << other.name;
      }
    }
  }
}

// Lookups are not cached: after a new set is installed, the next lookup returns the new service,
// while pointers handed out earlier go on working.
TEST(HostLookups, ReadTheSetInForceAtEachCall) {
  auto first = std::make_shared<FakeSettingService>();
  first->rpcProductId = "first";
  host::HostServices services;
  services.settings = first;
  host::installHostServices(services);

  auto held = host::getTVLiteSettingService();  // a caller holding the service keeps it
  auto second = std::make_shared<FakeSettingService>();
  second->rpcProductId = "second";
  // Installing replaces the set as a whole, so to change one service, copy the current set, edit
  // the copy and install it. Editing the copy alone changes nothing.
  auto changed = host::currentHostServices();
  changed.settings = second;
  host::installHostServices(changed);

  EXPECT_EQ(host::ask(host::getTVLiteSettingService(), &host::ZRTVLiteSettingService::getRPCProductId).valueOr(""),
            "second");
  // The held pointer shares ownership of the first service, so it still answers "first" although
  // the set now names the second.
  EXPECT_EQ(host::ask(held, &host::ZRTVLiteSettingService::getRPCProductId).valueOr(""), "first");

  host::resetHostServicesForTesting();
  EXPECT_EQ(host::getTVLiteSettingService(), nullptr);
}

// Only getRemoteLogGateway throws. The other getters answer std::nullopt, which gives Nothing
// without any exception, so a test of the failure path has to ask for the gateway.
class ThrowingSettings final : public host::ZRTVLiteSettingService {
 public:
  std::optional<std::string> getRemoteLogGateway() override { throw std::runtime_error("settings store locked"); }
  std::optional<std::string> getRemoteLogProductId() override { return std::nullopt; }
  std::optional<std::string> getRPCGateway() override { return std::nullopt; }
  std::optional<std::string> getRPCProductId() override { return std::nullopt; }
};

// Three outcomes to keep apart: no service gives Absent, a service returning std::nullopt gives
// Nothing, and anything else is a Value, even empty text.
TEST(Ask, TellsAbsentNothingAndValueApart) {
  using Kind = Answer<std::string>::Kind;
  auto settings = std::make_shared<FakeSettingService>();
  settings->remoteLogGateway = "";  // empty text is a value
  settings->rpcGateway = std::nullopt;

  std::shared_ptr<host::ZRTVLiteSettingService> none;
  const auto absent = host::ask(none, &host::ZRTVLiteSettingService::getRPCGateway);
  const auto nothing = host::ask(settings, &FakeSettingService::getRPCGateway);
  const auto empty = host::ask(settings, &FakeSettingService::getRemoteLogGateway);

  EXPECT_EQ(absent.kind(), Kind::Absent);
  EXPECT_EQ(nothing.kind(), Kind::Nothing);
  ASSERT_EQ(empty.kind(), Kind::Value);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(absent.valueOr("fallback"), "fallback");
  EXPECT_EQ(nothing.valueOr("fallback"), "fallback");
  // The fallback replaces Absent and Nothing only. A caller that wants to treat empty text as
  // missing has to check for it separately.
  EXPECT_EQ(empty.valueOr("fallback"), "");
  EXPECT_FALSE(nothing.toOptional().has_value());
}

// The step at which a chain stops decides its result: a missing service gives Absent, a missing
// identifier or field gives Nothing. Later getters are not called on a null object.
TEST(Ask, ChainsStayAbsentOrNothingAlongTheWay) {
  std::shared_ptr<FakeMobileIdentifierService> none;
  EXPECT_TRUE(
      host::ask(none, &FakeMobileIdentifierService::shareIdentifier).then(&host::ZRMobileIdentifier::IMEI).isAbsent());

  auto service = std::make_shared<FakeMobileIdentifierService>();
  service->identifier.reset();  // the service is there but hands out no identifier
  EXPECT_TRUE(host::ask(service, &FakeMobileIdentifierService::shareIdentifier)
                  .then(&host::ZRMobileIdentifier::IMEI)
                  .isNothing());

  service->identifier = std::make_shared<host::testing::FakeMobileIdentifier>();
  service->identifier->imei = "356938035643809";
  const auto imei =
      host::ask(service, &FakeMobileIdentifierService::shareIdentifier).then(&host::ZRMobileIdentifier::IMEI);
  ASSERT_TRUE(imei);
  EXPECT_EQ(*imei, "356938035643809");
  // The fake's TID was left unset, so the chain gets through the service and the identifier and
  // ends in Nothing at the last step.
  EXPECT_TRUE(host::ask(service, &FakeMobileIdentifierService::shareIdentifier)
                  .then(&host::ZRMobileIdentifier::TID)
                  .isNothing());
}

// The result is Nothing and not Absent, because the service does exist. The exception's text is
// not lost: ask reports it to the sink under "host".
TEST(Ask, AServiceThatThrowsAnswersNothingAndIsReported) {
  auto sink = std::make_shared<host::testing::RecordingSink>();
  host::HostServices services;
  services.sink = sink;
  services.settings = std::make_shared<ThrowingSettings>();
  host::installHostServices(services);

  const auto answer = host::ask(host::getTVLiteSettingService(), &host::ZRTVLiteSettingService::getRemoteLogGateway);
  EXPECT_TRUE(answer.isNothing());
  EXPECT_TRUE(sink->containsFragment("host", "settings store locked"));
}

TEST(OutsideComponents, AbsentByDefaultAndTheHostsOnceInstalled) {
  // These first checks need a process with no host services in force, so they come before the
  // install.
  EXPECT_EQ(host::ZRLogMgr::sharedInstance(), nullptr);
  EXPECT_TRUE(host::ask(host::getDynamicRelease(), &host::ZRDynamicReleaseService::sharedInstance)
                  .then(&host::ZRDynamicRelease::getLocalBandages)
                  .isAbsent());

  auto mgr = std::make_shared<host::testing::RecordingLogMgr>();
  auto release = std::make_shared<host::testing::FakeDynamicReleaseService>();
  release->manager->localBandages = platform::Value("patch-7");
  host::HostServices services;
  services.logMgr = mgr;
  services.dynamicRelease = release;
  host::installHostServices(services);

  int uploads = 0;
  // The callback stays registered after it has run: one registration and two uploads make uploads
  // 2.
  host::ZRLogMgr::sharedInstance()->addExcuteBlockAfterUpload([&] { ++uploads; });
  EXPECT_EQ(mgr->callbackCount(), 1u);
  mgr->simulateUpload();
  mgr->simulateUpload();
  EXPECT_EQ(uploads, 2);

  // The answer is kept and continued twice, since then leaves it intact. Only localBandages was
  // filled in, so the other getter ends in Nothing.
  const auto bandages = host::ask(host::getDynamicRelease(), &host::ZRDynamicReleaseService::sharedInstance);
  EXPECT_EQ(bandages.then(&host::ZRDynamicRelease::getLocalBandages).valueOr({}), platform::Value("patch-7"));
  EXPECT_TRUE(bandages.then(&host::ZRDynamicRelease::getExecutedBandages).isNothing());
}

TEST(StartUpTime, DefaultsToTheProcessStartAndTheHostMaySetIt) {
  // Seconds since the epoch as a double, the same unit as startUpTime, so the values can be
  // compared directly.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = host::globalMonitorStartUpTime();
  // Compared exactly, so both calls have to give the identical number and not two separate
  // estimates.
  EXPECT_EQ(start, host::processStartTime());
  // This test program started moments ago (clock ticks are 10 ms; allow for a slow machine).
  EXPECT_LE(start, now + 0.05);
  // The lower bound is ten minutes in seconds; it would fail if the whole test program had already
  // been running longer than that.
  EXPECT_GT(start, now - 600);

  host::HostServices services;
  // The half second is exact in a double, so plain equality is enough to show that the host's
  // value comes back unrounded.
  services.startUpTime = 1767225000.5;
  host::installHostServices(services);
  EXPECT_EQ(host::globalMonitorStartUpTime(), 1767225000.5);
}

}  // namespace
