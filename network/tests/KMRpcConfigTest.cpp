// Choosing a call's configuration (the five sources, the once configuration under a race, the
// thread-attached ones), copying, and the gateway and ETag addresses.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMRpcConfig.h"
#include "nembril/RPC/KMRpcConfigManager.h"
#include "nembril/RPC/KMRpcContext.h"

namespace {

using nembril::KMRpcConfig;
using nembril::KMRpcConfigManager;

// Exercises how a call's configuration is chosen and how the gateway and ETag addresses are
// formed. preferredConfig goes from the per-type table to the calling thread's temporary and
// thread configurations, then to the once configuration, and ends at the global one. The per-type
// and global entries stay, while the other three are used up by the call that gets them.
// configForScope reads one scope and has rules of its own for what it takes. Most checks compare
// pointers, so every source gets a separate object, and tests that depend on the host settings
// install a fake service first.
std::shared_ptr<KMRpcConfig> named(std::string gateway, std::optional<std::string> operationType = std::nullopt) {
  auto config = std::make_shared<KMRpcConfig>();
  config->gatewayURL = platform::URL::parse(gateway);
  config->operationType = std::move(operationType);
  return config;
}

// Replaces the installed host services with one holding only these settings. The service is also
// returned, so a test can change rpcGateway later without installing it again.
std::shared_ptr<host::testing::FakeSettingService> installSettings(std::optional<std::string> rpcGateway) {
  auto settings = std::make_shared<host::testing::FakeSettingService>();
  settings->rpcGateway = std::move(rpcGateway);
  host::HostServices services;
  services.settings = settings;
  host::installHostServices(services);
  return settings;
}

TEST(KMRpcInterfaceAddresses, GatewayAndETagAddressCompletion) {
  struct Case {
    std::optional<std::string> fromSettings;
    std::optional<std::string> gateway;
    std::string eTag;
  };
  // A base address gets "mgw.htm" appended, with a slash added if it lacks one; an address already
  // ending in it is left as it is. The ETag address swaps that ending for "rpcetag.html", so
  // "appmgw.htm" becomes "apprpcetag.html".
  const Case cases[] = {
      {"https://gw.test/", "https://gw.test/mgw.htm", "https://gw.test/rpcetag.html"},
      {"https://gw.test", "https://gw.test/mgw.htm", "https://gw.test/rpcetag.html"},
      {"https://gw.test/api", "https://gw.test/api/mgw.htm", "https://gw.test/api/rpcetag.html"},
      {"https://gw.test/mgw.htm", "https://gw.test/mgw.htm", "https://gw.test/rpcetag.html"},
      // "mgw.htm" as the tail of a longer last segment counts too.
      {"https://gw.test/appmgw.htm", "https://gw.test/appmgw.htm", "https://gw.test/apprpcetag.html"},
      // The service answering nothing: no gateway, and the built-in ETag address.
      {std::nullopt, std::nullopt, "http://127.0.0.1:8770/rpcetag.html"},
  };
  auto settings = installSettings(std::nullopt);
  const auto rpcInterface = nembril::KMRpcInterface::sharedInstance();
  for (const Case& c : cases) {
    // Changes the service already installed, so the interface has to ask it afresh for each
    // address and must not keep an earlier answer.
    settings->rpcGateway = c.fromSettings;
    EXPECT_EQ(rpcInterface->gatewayURL(), c.gateway) << c.fromSettings.value_or("(nothing)");
    EXPECT_EQ(rpcInterface->eTagURL(), c.eTag) << c.fromSettings.value_or("(nothing)");
  }

  // Without the service: the built-in addresses, which are settings themselves.
  host::resetHostServicesForTesting();
  // Having no service differs from a service that answers nothing: here the built-in gateway is
  // used, while the last case above gave no gateway at all.
  EXPECT_EQ(rpcInterface->gatewayURL(), "http://127.0.0.1:8770/mgw.htm");
  EXPECT_EQ(rpcInterface->eTagURL(), "http://127.0.0.1:8770/rpcetag.html");
  nembril::KMRpcSetDefaultGatewayURL("http://127.0.0.1:9000/mgw.htm");
  EXPECT_EQ(rpcInterface->gatewayURL(), "http://127.0.0.1:9000/mgw.htm");
  // The ETag address is derived from the default just set, so it follows the change of port.
  EXPECT_EQ(rpcInterface->eTagURL(), "http://127.0.0.1:9000/rpcetag.html");
  // An empty value brings the built-in address back, which also keeps the changed default from
  // reaching later tests.
  nembril::KMRpcSetDefaultGatewayURL(std::nullopt);
  EXPECT_EQ(rpcInterface->gatewayURL(), "http://127.0.0.1:8770/mgw.htm");
}

TEST(KMRpcConfigManager, GlobalConfigTakesTheInterfaceGateway) {
  installSettings("http://127.0.0.1:8771/");
  // A new manager has not been given a global configuration, so it makes one from the interface's
  // gateway, already completed with "mgw.htm".
  EXPECT_EQ(KMRpcConfigManager().configForScope(nembril::KMRpcConfigScopeGlobal)->gatewayURL->absoluteString(),
            "http://127.0.0.1:8771/mgw.htm");
  installSettings(std::nullopt);
  const auto global = KMRpcConfigManager().configForScope(nembril::KMRpcConfigScopeGlobal);
  ASSERT_TRUE(global);
  // Without a gateway there is still a global configuration to use; only its address is empty.
  EXPECT_FALSE(global->gatewayURL);
}

TEST(KMRpcConfigManager, PrecedenceOverTheFiveSources) {
  KMRpcConfigManager manager;
  const auto global = named("http://global.test/");
  const auto once = named("http://once.test/");
  const auto local = named("http://local.test/");
  const auto temporary = named("http://temporary.test/");
  const auto perType = named("http://type.test/", "com.orsalo.op");
  manager.setConfig(global, nembril::KMRpcConfigScopeGlobal);
  manager.setConfig(once, nembril::KMRpcConfigScopeGlobalOnce);
  manager.setConfig(local, nembril::KMRpcConfigScopeThread);
  manager.setConfig(temporary, nembril::KMRpcConfigScopeTemporary);
  // With an operation type the scope does not matter: it goes to the table.
  manager.setConfig(perType, nembril::KMRpcConfigScopeGlobal);
  // Still the first one: the configuration stored last used the same scope, but its operation type
  // sent it to the table.
  EXPECT_EQ(manager.configForScope(nembril::KMRpcConfigScopeGlobal), global);

  // The per-type entry serves its type and stays, leaving the others for later calls.
  EXPECT_EQ(manager.preferredConfig("com.orsalo.op"), perType);
  EXPECT_EQ(manager.preferredConfig("com.orsalo.op"), perType);
  // Then each of the others serves one call, in order.
  EXPECT_EQ(manager.preferredConfig("com.orsalo.other"), temporary);
  EXPECT_EQ(manager.preferredConfig("com.orsalo.other"), local);
  // Both of the thread's configurations are used up by now, so the once configuration has its
  // turn, ahead of the global one.
  EXPECT_EQ(manager.preferredConfig(), once);
  EXPECT_EQ(manager.preferredConfig(), global);
  // Asked a second time because the global configuration is the fallback and must not be used up.
  EXPECT_EQ(manager.preferredConfig(), global);
  EXPECT_EQ(manager.preferredConfig("com.orsalo.op"), perType);

  // configForScope: the thread configuration is left in place, the temporary one taken, the
  // once configuration never answered.
  manager.setConfig(local, nembril::KMRpcConfigScopeThread);
  manager.setConfig(temporary, nembril::KMRpcConfigScopeTemporary);
  manager.setConfig(once, nembril::KMRpcConfigScopeGlobalOnce);
  EXPECT_EQ(manager.configForScope(nembril::KMRpcConfigScopeThread), local);
  EXPECT_EQ(manager.configForScope(nembril::KMRpcConfigScopeThread), local);
  EXPECT_EQ(manager.configForScope(nembril::KMRpcConfigScopeTemporary), temporary);
  EXPECT_EQ(manager.configForScope(nembril::KMRpcConfigScopeTemporary), nullptr);
  EXPECT_EQ(manager.configForScope(nembril::KMRpcConfigScopeGlobalOnce), nullptr);
  // 7 is not one of the scopes: reading it answers null, and the store below is ignored, since the
  // calls after it still get the earlier configurations.
  EXPECT_EQ(manager.configForScope(7), nullptr);
  manager.setConfig(named("http://ignored.test/"), 7);
  // The temporary configuration was taken by configForScope above, so the thread's own comes
  // first. The null answer for the once scope did not use that one up, so it follows.
  EXPECT_EQ(manager.preferredConfig(), local);
  EXPECT_EQ(manager.preferredConfig(), once);
}

TEST(KMRpcConfigManager, ExactlyOneOfManyRacingCallsTakesTheOnceConfig) {
  KMRpcConfigManager manager;
  const auto once = named("http://once.test/");
  constexpr int kThreads = 16;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    // Stored before the threads of the round exist, so there is exactly one configuration for them
    // to compete for.
    manager.setConfig(once, nembril::KMRpcConfigScopeGlobalOnce);
    std::atomic<int> winners{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // The threads wait for each other here, so that their calls overlap as closely as possible
        // and do not simply run in the order they were created.
        start.arrive_and_wait();
        if (manager.preferredConfig() == once) ++winners;
      });
    }
    for (auto& thread : threads) thread.join();
    // Read after all joins, so the count is final. Zero would mean that the configuration was
    // lost, two or more that it was handed out twice.
    ASSERT_EQ(winners, 1) << "round " << round;
  }
}

TEST(KMRpcConfigManager, ThreadConfigsBelongToTheirThreadAndGoWithIt) {
  KMRpcConfigManager manager;
  const auto global = manager.configForScope(nembril::KMRpcConfigScopeGlobal);
  std::weak_ptr<KMRpcConfig> released;
  std::shared_ptr<KMRpcConfig> seenByOther;
  std::thread setter([&] {
    auto local = named("http://local.test/");
    released = local;
    // Moved in, so the setter thread keeps no strong reference and `released` depends only on the
    // one held for the thread.
    manager.setConfig(std::move(local), nembril::KMRpcConfigScopeThread);
    manager.setConfig(named("http://temporary.test/"), nembril::KMRpcConfigScopeTemporary);
    // Runs while the setter is still alive with both configurations attached, so getting the
    // global one shows that they are hidden from other threads and not merely gone.
    std::thread other([&] { seenByOther = manager.preferredConfig(); });
    other.join();
  });
  setter.join();
  EXPECT_EQ(seenByOther, global);
  // The thread ended without a call taking its configurations: they went with it.
  EXPECT_TRUE(released.expired());
}

TEST(KMRpcConfigManager, RemovingCDNAndResendConfigsFromTheTable) {
  KMRpcConfigManager manager;
  // Kept for comparison: an operation type whose entry has been removed falls back to this one.
  const auto global = manager.configForScope(nembril::KMRpcConfigScopeGlobal);
  auto cdn = named("http://cdn.test/", "op.cdn");
  cdn->isCDN = true;
  auto resend = named("http://resend.test/", "op.resend");
  resend->canResend = true;
  auto plain = named("http://plain.test/", "op.plain");
  for (const auto& config : {cdn, resend, plain}) manager.setConfig(config, nembril::KMRpcConfigScopeGlobal);

  manager.removeCDNConfig();
  EXPECT_EQ(manager.preferredConfig("op.cdn"), global);
  // Removal goes by flag: the entry with only canResend set survives removeCDNConfig, and the
  // plain one below survives both removals.
  EXPECT_EQ(manager.preferredConfig("op.resend"), resend);
  manager.removeResendConfig();
  EXPECT_EQ(manager.preferredConfig("op.resend"), global);
  EXPECT_EQ(manager.preferredConfig("op.plain"), plain);
}

TEST(KMRpcConfig, CopyCarriesEverythingButIgnoreInterceptor) {
  KMRpcConfig config;
  config.gatewayURL = platform::URL::parse("http://127.0.0.1:8770/mgw.htm");
  config.cacheStrategy = 2;
  config.networkActivityIndicatorVisible = false;
  config.shouldAppendCTUExtraParams = true;
  config.userInfo = std::make_shared<platform::Dictionary>(platform::Dictionary{{"k", "v"}});
  config.requestGZip = false;
  config.operationType = "op";
  config.isHXRPC = true;
  // Set to true so that the false expected in the copy cannot be the original's own value.
  config.ignoreInterceptor = true;
  config.canResend = true;
  config.isCDN = true;

  const auto copy = config.copy();
  EXPECT_FALSE(copy->ignoreInterceptor);
  EXPECT_EQ(copy->gatewayURL, config.gatewayURL);
  EXPECT_EQ(copy->cacheStrategy, 2);
  EXPECT_FALSE(copy->networkActivityIndicatorVisible);
  EXPECT_TRUE(copy->shouldAppendCTUExtraParams);
  EXPECT_FALSE(copy->requestGZip);
  EXPECT_EQ(copy->operationType, "op");
  EXPECT_TRUE(copy->isHXRPC);
  EXPECT_TRUE(copy->canResend);
  EXPECT_TRUE(copy->isCDN);
  // The user information is a copy of its own.
  ASSERT_TRUE(copy->userInfo);
  // A different pointer, and below a change to the original that the copy does not show: it still
  // answers "v" after "k" was changed.
  EXPECT_NE(copy->userInfo, config.userInfo);
  config.userInfo->set("k", "changed");
  EXPECT_EQ(copy->userInfo->get("k"), platform::Value("v"));

  const KMRpcConfig defaults;
  EXPECT_TRUE(defaults.networkActivityIndicatorVisible);
  EXPECT_TRUE(defaults.requestGZip);
  // With no user information to copy, the copy has none either; no empty dictionary is made.
  EXPECT_FALSE(defaults.copy()->userInfo);
}

TEST(KMRpcContext, HeadersAndForegroundFlagServeTheThreadThatSetThem) {
  EXPECT_TRUE(nembril::KMRpcContext::isForegroundRPC());
  nembril::KMRpcContext::setForegroundRPC(false);
  // The other thread sees the default, and its read does not use up the value set on this one.
  std::thread([] { EXPECT_TRUE(nembril::KMRpcContext::isForegroundRPC()); }).join();
  // Reading uses the value up: this call answers the false set above, and the next one is back at
  // the default of true.
  EXPECT_FALSE(nembril::KMRpcContext::isForegroundRPC());
  EXPECT_TRUE(nembril::KMRpcContext::isForegroundRPC());

  // A value that is not a dictionary does not become the header, so the read below finds nothing.
  nembril::KMRpcContext::setRpcHeader(platform::Value("not a dictionary"));
  EXPECT_TRUE(nembril::KMRpcContext::getRpcHeader().isNothing());
  nembril::KMRpcContext::setRpcHeader(platform::Value(platform::Dictionary{{"X-Trace", "t-1"}}));
  // Joined before this thread reads its own header, which must still be there after the other
  // thread found none.
  std::thread([] { EXPECT_TRUE(nembril::KMRpcContext::getRpcHeader().isNothing()); }).join();
  EXPECT_EQ(nembril::KMRpcContext::getRpcHeader().asDictionary()->get("X-Trace"), platform::Value("t-1"));
  nembril::KMRpcContext::removeRpcHeader();
  EXPECT_TRUE(nembril::KMRpcContext::getRpcHeader().isNothing());

  EXPECT_TRUE(nembril::KMRpcContext::shouldShowFlow());
  nembril::KMRpcContext::setShouldShowFlow(false);
  EXPECT_FALSE(nembril::KMRpcContext::shouldShowFlow());
}

}  // namespace
