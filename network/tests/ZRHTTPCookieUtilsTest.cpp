// Keeping the platform store's gateway cookies across runs: what is saved and when (the background
// and terminate notifications), the restore codes 0 to 4 (another host's entry is removed), one
// restore per process, forgetting, and traces that name cookies without their values.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/HostServices.h"
#include "host/testing/RecordingSink.h"
#include "nembril/HTTPCookie/ZRHTTPCookieStorage.h"
#include "nembril/HTTPCookie/ZRHTTPCookieUtils.h"
#include "nembril/Interface/KMNetworkServices.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMRpcConfigManager.h"
#include "nembril/testing/FakeNetworkServices.h"
#include "platform/HTTPCookie.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/TestClock.h"

namespace {

using nembril::ZRHTTPCookieUtils;
using platform::Value;

// Host and port are both present here, while the saved entry and the traces are expected to carry
// only gw.example.test.
constexpr const char* kGateway = "http://gw.example.test:8770/mgw.htm";
// A text that occurs nowhere else in the tests, so finding it in a trace line can only mean that a
// cookie value was written there.
constexpr const char* kSecret = "s3cr3t-value";

// Stands in for the application's answer on whether cookies are to be kept. The flag is atomic
// because a test flips it while saves may run on another thread.
class CookieStorageInterface final : public nembril::KMRpcInterface {
 public:
  bool storePersistentCookies() override { return store.load(); }
  std::atomic<bool> store{true};
};

// A null url leaves gatewayURL unset, which is how the tests build a config without a gateway.
std::shared_ptr<nembril::KMRpcConfig> configFor(const char* url) {
  auto config = std::make_shared<nembril::KMRpcConfig>();
  if (url != nullptr) config->gatewayURL = platform::URL::parse(url);
  return config;
}

// The url must parse, since the result is dereferenced unchecked. A failed ASSERT_TRUE leaves only
// this helper: the failure is recorded, but the calling test goes on without the cookie.
void setPlatformCookie(const std::string& url, const std::string& text) {
  const auto cookie = platform::HTTPCookie::cookieWithSetCookieString(text, *platform::URL::parse(url));
  ASSERT_TRUE(cookie) << text;
  platform::HTTPCookieStorage::shared().setCookie(*cookie);
}

// Answers "name=value" pairs, not bare names, so a comparison with this list also checks the
// values.
std::vector<std::string> platformCookieNames(const char* url) {
  std::vector<std::string> names;
  for (const auto& cookie : platform::HTTPCookieStorage::shared().cookiesForURL(*platform::URL::parse(url))) {
    names.push_back(cookie.name() + "=" + cookie.value());
  }
  return names;
}

// gtest builds a new fixture object for each test, so the sink, the persistence and the interface
// start fresh. They are shared pointers: the installed services use the same objects that the test
// inspects afterwards.
class ZRHTTPCookieUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::HostServices hostServices;
    hostServices.sink = sink_;
    host::installHostServices(hostServices);
    nembril::NetworkServices services;
    services.persistence = persistence_;
    services.rpcInterface = interface_;
    nembril::installNetworkServices(services);
  }
  void TearDown() override {
    nembril::resetNetworkServicesForTesting();
    host::resetHostServicesForTesting();
  }

  // No diagnostic line may carry a cookie value.
  void expectNoValueTraced() const {
    for (const auto& line : sink_->lines()) EXPECT_EQ(line.text.find(kSecret), std::string::npos) << line.text;
  }

  std::shared_ptr<host::testing::RecordingSink> sink_ = std::make_shared<host::testing::RecordingSink>();
  std::shared_ptr<nembril::testing::FakePersistence> persistence_ =
      std::make_shared<nembril::testing::FakePersistence>();
  std::shared_ptr<CookieStorageInterface> interface_ = std::make_shared<CookieStorageInterface>();
};

TEST_F(ZRHTTPCookieUtilsTest, SavesTheGatewayCookiesAndRestoresThemInTheNextRun) {
  nembril::KMRpcConfigManager::defaultManager().setConfig(configFor(kGateway), nembril::KMRpcConfigScopeGlobal);
  setPlatformCookie(kGateway, std::string("SID=") + kSecret + "; Max-Age=3600");
  // Domain=example.test also covers the gateway host, so this cookie belongs to the gateway
  // although it names the parent domain. It has no expiry and is still expected to be saved.
  setPlatformCookie(kGateway, "uid=7; Domain=example.test");
  setPlatformCookie("http://other.test/", "foreign=1");

  ZRHTTPCookieUtils::saveCookie("bg");
  ASSERT_EQ(persistence_->saves().size(), 1u);
  const auto save = persistence_->saves()[0];
  EXPECT_EQ(save.key, "RpcCookieKey");
  EXPECT_FALSE(save.user);
  const auto entry = save.object.asDictionary();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->keys(), (std::vector<std::string>{"Set-Cookie", "host"}));
  EXPECT_EQ(entry->get("host"), Value("gw.example.test"));
  const auto saved = entry->get("Set-Cookie").asArray();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  // Same order as in the trace below: SID first, then uid.
  EXPECT_EQ(saved->at(0).asDictionary()->get("Name"), Value("SID"));
  EXPECT_TRUE(sink_->contains("Nembril", "tag:bg,save cookies:2 (SID, uid),host:gw.example.test"));

  // The next run starts with an empty platform store.
  platform::HTTPCookieStorage::shared().deleteAllCookies();
  EXPECT_EQ(ZRHTTPCookieUtils::setReadCookie(configFor(kGateway)), nembril::kZRReadCookieRestored);
  EXPECT_EQ(platformCookieNames(kGateway), (std::vector<std::string>{std::string("SID=") + kSecret, "uid=7"}));
  EXPECT_TRUE(platformCookieNames("http://other.test/").empty());
  // The first count is the saved entries, the second the cookies made from them, and res is the
  // code returned. They differ when an entry cannot be restored, as in RestoreCodes.
  EXPECT_TRUE(sink_->contains("Nembril", "set cookiesProp:2 (SID, uid),rcookies:2 (SID, uid),res:0"));
  // Checked last so that it covers the traces of both the save and the restore.
  expectNoValueTraced();
}

TEST_F(ZRHTTPCookieUtilsTest, NothingIsSavedWithoutGatewayHostOrCookies) {
  auto& manager = nembril::KMRpcConfigManager::defaultManager();
  manager.setConfig(configFor(nullptr), nembril::KMRpcConfigScopeGlobal);
  setPlatformCookie(kGateway, "SID=1");
  ZRHTTPCookieUtils::saveCookie("bg");
  manager.setConfig(configFor("http://cookieless.test/mgw.htm"), nembril::KMRpcConfigScopeGlobal);
  // The host is known this time, but the store's only cookie here belongs to gw.example.test.
  // Nothing is written to persistence, yet the attempt is still traced with a count of 0.
  ZRHTTPCookieUtils::saveCookie("term");
  EXPECT_TRUE(persistence_->saves().empty());
  EXPECT_TRUE(sink_->contains("Nembril", "tag:term,save cookies:0 (),host:cookieless.test"));
}

TEST_F(ZRHTTPCookieUtilsTest, RestoreCodes) {
  // Only the first of the three elements can be restored. The host is in capitals, so the "same
  // host" row also shows that hosts are compared without regard to case.
  const Value goodEntry(platform::Dictionary{
      {"Set-Cookie", Value(platform::Array{
                         Value(platform::Dictionary{{"Name", "SID"}, {"Value", "1"}, {"Domain", "gw.example.test"}}),
                         Value("not a cookie"),
                         // Expired since it was saved: not restored.
                         Value(platform::Dictionary{
                             {"Name", "old"}, {"Value", "1"}, {"Domain", "gw.example.test"}, {"Max-Age", "0"}}),
                     })},
      {"host", "GW.example.test"}});
  // A null gateway means a config without a URL, and an empty saved means no entry under the key.
  // entryKept tells whether an entry is there after the call, so it is false both when one was
  // removed and when there never was one.
  struct Case {
    const char* what;
    const char* gateway;
    std::optional<Value> saved;
    long code;
    bool entryKept;
  };
  // "same host" has to stay last: its restored SID remains in the platform store, and the loop
  // never clears that store, so a later row expecting no cookies would fail.
  const std::vector<Case> cases = {
      {"no gateway", nullptr, goodEntry, 1, true},
      {"nothing saved", kGateway, std::nullopt, 2, false},
      {"not a dictionary", kGateway, Value("SID=1"), 2, true},
      {"gateway without host", "mgw:htm", goodEntry, 3, true},
      {"entry without host", kGateway, Value(platform::Dictionary{{"Set-Cookie", Value(platform::Array{})}}), 3, true},
      {"another host", "http://other.example.test/mgw.htm", goodEntry, 4, false},
      {"same host", kGateway, goodEntry, 0, true},
  };
  for (const Case& c : cases) {
    // Clears what the previous row left, or "nothing saved" would find an old entry.
    persistence_->removePersistentObjectForKey("RpcCookieKey", false);
    // goodEntry serves four rows, so each gets its own deep copy and cannot be affected by what an
    // earlier call did to the entry.
    if (c.saved) persistence_->preset("RpcCookieKey", false, c.saved->deepCopy());
    EXPECT_EQ(ZRHTTPCookieUtils::setReadCookie(configFor(c.gateway)), c.code) << c.what;
    EXPECT_EQ(!persistence_->getPersistentObjectForKey("RpcCookieKey", false).isNothing(), c.entryKept) << c.what;
    EXPECT_EQ(platformCookieNames(kGateway).size(), c.code == 0 ? 1u : 0u) << c.what;
  }
  EXPECT_EQ(ZRHTTPCookieUtils::setReadCookie(nullptr), nembril::kZRReadCookieNoGateway);
  // The element that is not a dictionary is counted and shown as (null), and the expired one is
  // counted by name. So three saved entries give one restored cookie.
  EXPECT_TRUE(sink_->contains("Nembril", "set cookiesProp:3 (SID, (null), old),rcookies:1 (SID),res:0"));
  EXPECT_TRUE(sink_->contains("Nembril", "set cookiesProp:(null),rcookies:0 (),res:2"));
}

TEST_F(ZRHTTPCookieUtilsTest, RestoresOncePerProcessAndForgets) {
  persistence_->preset("RpcCookieKey", false,
                       Value(platform::Dictionary{{"Set-Cookie", Value(platform::Array{})}, {"host", "other.test"}}));
  // This call uses up the process's one restore even though it ends in a host mismatch.
  EXPECT_EQ(ZRHTTPCookieUtils::setReadCookieOncePerProcess(configFor(kGateway)), nembril::kZRReadCookieHostMismatch);
  EXPECT_EQ(ZRHTTPCookieUtils::setReadCookieOncePerProcess(configFor(kGateway)), std::nullopt);
  // A null config gets no code either, so the once-only check comes before the config is looked
  // at.
  EXPECT_EQ(ZRHTTPCookieUtils::setReadCookieOncePerProcess(nullptr), std::nullopt);

  // The mismatch above removed the first entry, so removeReuseCookie needs a new one to forget.
  persistence_->preset("RpcCookieKey", false, Value(platform::Dictionary{{"host", "gw.example.test"}}));
  nembril::ZRHTTPCookieStorage::removeReuseCookie();
  EXPECT_TRUE(persistence_->getPersistentObjectForKey("RpcCookieKey", false).isNothing());
  EXPECT_TRUE(sink_->contains("Nembril", "removeReuseCookie"));
}

TEST_F(ZRHTTPCookieUtilsTest, SavedOnBackgroundOffThePostingThreadAndOnTerminateOnce) {
  platform::testing::TestClock clock;
  nembril::KMRpcConfigManager::defaultManager().setConfig(configFor(kGateway), nembril::KMRpcConfigScopeGlobal);
  setPlatformCookie(kGateway, "SID=1");
  std::vector<std::thread::id> savers;  // guarded by the persistence's calls being awaited below
  // Runs on whichever thread makes the save, so savers holds one thread id per save, in order.
  persistence_->onSave = [&](const nembril::testing::FakePersistence::Save&) {
    savers.push_back(std::this_thread::get_id());
  };
  ZRHTTPCookieUtils::saveCookieOnApplicationEvents();
  ZRHTTPCookieUtils::saveCookieOnApplicationEvents();  // a second call adds no observers
  auto& center = platform::NotificationCenter::defaultCenter();

  // The observers are already registered, so this shows that the setting is asked when the event
  // arrives. The terminate event ignored here does not use up the single terminate save, which
  // still happens further down.
  interface_->store = false;
  center.post(std::string(platform::kApplicationDidEnterBackgroundNotification));
  center.post(std::string(platform::kApplicationWillTerminateNotification));
  ASSERT_TRUE(clock.runUntilIdle());
  EXPECT_TRUE(persistence_->saves().empty());

  interface_->store = true;
  center.post(std::string(platform::kApplicationDidEnterBackgroundNotification));
  ASSERT_TRUE(clock.runUntilIdle());
  // Exactly one save also proves that the second registration had no effect, as doubled observers
  // would have saved twice.
  ASSERT_EQ(persistence_->saves().size(), 1u);
  EXPECT_NE(savers.at(0), std::this_thread::get_id());
  EXPECT_TRUE(sink_->contains("Nembril", "tag:bg,save cookies:1 (SID),host:gw.example.test"));

  // Posted twice, but the total only rises from 1 to 2.
  center.post(std::string(platform::kApplicationWillTerminateNotification));
  center.post(std::string(platform::kApplicationWillTerminateNotification));
  ASSERT_TRUE(clock.runUntilIdle());
  ASSERT_EQ(persistence_->saves().size(), 2u);
  EXPECT_EQ(savers.at(1), std::this_thread::get_id());
  EXPECT_TRUE(sink_->contains("Nembril", "tag:term,save cookies:1 (SID),host:gw.example.test"));
}

}  // namespace
