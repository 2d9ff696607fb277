// KMRpcInterface's defaults that read the bundle and the host: private headers, the uniform
// gateway, the token time stamp and persistence through the installed component; and a host's
// own interface taking the place of the library's.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "nembril/Interface/KMNetworkServices.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMRpcConfigManager.h"
#include "nembril/testing/FakeNetworkServices.h"
#include "platform/Bundle.h"
#include "platform/testing/TestClock.h"

namespace {

using platform::Value;

TEST(KMRpcInterface, PrivateHeadersAreTheTextEntriesOfTheBundleEntry) {
  const auto rpcInterface = nembril::KMRpcInterface::sharedInstance();
  // A text where a dictionary is expected must be ignored. This check comes first because the
  // shared instance keeps headers once it has read them, so null can be seen only before the first
  // successful read.
  platform::Bundle::main().setInfoDictionary(platform::Dictionary{{"Tovra", "not a dictionary"}});
  rpcInterface->readPrivateHeadersFromPlist();
  EXPECT_EQ(rpcInterface->tovraPrivateHeaders(), nullptr);

  // Four entries of three kinds. UniformGateway is a setting, yet it is text in the same
  // dictionary and so ends up among the headers too.
  platform::Bundle::main().setInfoDictionary(
      platform::Dictionary{{"Tovra", Value(platform::Dictionary{{"UniformGateway", "http://127.0.0.1:8772/mgw.htm"},
                                                                {"X-App-Channel", "store"},
                                                                {"X-Build", 42},
                                                                {"X-Flags", Value::array({Value("a")})}})}});
  rpcInterface->readPrivateHeadersFromPlist();
  const auto headers = rpcInterface->tovraPrivateHeaders();
  // Guards the dereference in the next check.
  ASSERT_TRUE(headers);
  // Only text can be a header: the number and the array are left out.
  EXPECT_EQ(headers->keys(), (std::vector<std::string>{"UniformGateway", "X-App-Channel"}));

  // A later entry that is not a dictionary leaves them as they are.
  platform::Bundle::main().setInfoDictionary(platform::Dictionary{});
  rpcInterface->readPrivateHeadersFromPlist();
  // Compares pointers: the object read earlier is still in place and was not rebuilt from the
  // empty bundle.
  EXPECT_EQ(rpcInterface->tovraPrivateHeaders(), headers);
}

TEST(KMRpcInterface, UniformGatewayBecomesTheOperationTypesConfig) {
  // The bundle has to be filled before the first registration, because that is when the gateway
  // address is taken from it.
  platform::Bundle::main().setInfoDictionary(platform::Dictionary{
      {"Tovra", Value(platform::Dictionary{{"UniformGateway", "http://127.0.0.1:8772/mgw.htm"}})}});
  const auto rpcInterface = nembril::KMRpcInterface::sharedInstance();
  rpcInterface->registerUniformRpcOperation("com.orsalo.uniform");
  auto& manager = nembril::KMRpcConfigManager::defaultManager();
  const auto config = manager.preferredConfig("com.orsalo.uniform");
  // Both the config and its address may be missing, and the next lines dereference both.
  ASSERT_TRUE(config && config->gatewayURL);
  EXPECT_EQ(config->gatewayURL->absoluteString(), "http://127.0.0.1:8772/mgw.htm");
  EXPECT_EQ(config->operationType, "com.orsalo.uniform");
  // The registration is bound to one operation type; another type must not be sent to the uniform
  // gateway.
  EXPECT_NE(manager.preferredConfig("com.orsalo.other"), config);

  // The entry is read once per process.
  platform::Bundle::main().setInfoDictionary(platform::Dictionary{});
  // The bundle is empty by now, so a config of its own for this second type can come only from the
  // address remembered at the first registration.
  rpcInterface->registerUniformRpcOperation("com.orsalo.second");
  EXPECT_EQ(manager.preferredConfig("com.orsalo.second")->operationType, "com.orsalo.second");
}

TEST(KMRpcInterface, WithoutUniformGatewayRegistrationDoesNothing) {
  // The entry exists but names no gateway. The test needs a start in which no gateway has been
  // read and this operation type has not been registered, as both outlive a single registration.
  platform::Bundle::main().setInfoDictionary(platform::Dictionary{{"Tovra", Value(platform::Dictionary{})}});
  nembril::KMRpcInterface::sharedInstance()->registerUniformRpcOperation("com.orsalo.uniform");
  auto& manager = nembril::KMRpcConfigManager::defaultManager();
  // With nothing registered, the lookup falls back to the config of the global scope; equality
  // with it proves that no entry was added.
  EXPECT_EQ(manager.preferredConfig("com.orsalo.uniform"), manager.configForScope(nembril::KMRpcConfigScopeGlobal));
}

TEST(KMRpcInterface, TokenTimestampFromTheLoggingFacadeElseTheClock) {
  // Seconds become whole milliseconds: 1767225600.25 times 1000 is 1767225600250. The fraction .25
  // is exact in binary, so no rounding can blur the result.
  platform::testing::TestClock clock(1767225600.25);
  const auto rpcInterface = nembril::KMRpcInterface::sharedInstance();
  EXPECT_EQ(rpcInterface->tokenTimestamp(), 1767225600250ull);

  auto logger = std::make_shared<host::testing::FakeRemoteLogger>();
  // The logger's value is passed on as it is, without the conversion the clock's seconds get.
  logger->timestamp = 1234;
  host::HostServices services;
  services.remoteLogger = logger;
  // Installed after the clock check, since from here on the logger takes precedence over the
  // clock.
  host::installHostServices(services);
  EXPECT_EQ(rpcInterface->tokenTimestamp(), 1234u);
}

TEST(KMRpcInterface, PersistenceGoesToTheInstalledComponentAndAHostInterfaceReplacesTheOwn) {
  // Fetched before anything is installed, so this is the library's own instance; the last line
  // compares against it.
  const auto own = nembril::KMRpcInterface::sharedInstance();
  // The stand-in keeps nothing.
  own->savePersistentObject(Value("kept?"), "key", false);
  EXPECT_TRUE(own->getPersistentObjectForKey("key", false).isNothing());

  auto persistence = std::make_shared<nembril::testing::FakePersistence>();
  // The same struct is installed again further down with an interface added, so the persistence
  // component stays in place then.
  nembril::NetworkServices services;
  services.persistence = persistence;
  nembril::installNetworkServices(services);
  // The last argument is part of an object's identity: saved with true, the value is not found
  // with false. Both calls go through the library's interface, fetched before the component was
  // installed, so the component is looked up at the time of the call.
  own->savePersistentObject(Value("kept"), "key", true);
  EXPECT_EQ(own->getPersistentObjectForKey("key", true), Value("kept"));
  EXPECT_TRUE(own->getPersistentObjectForKey("key", false).isNothing());
  own->removePersistentObjectForKey("key", true);
  EXPECT_TRUE(own->getPersistentObjectForKey("key", true).isNothing());

  // Overrides a single answer, which leaves the inherited defaults to be checked alongside it.
  class HostInterface final : public nembril::KMRpcInterface {
   public:
    double timeoutInterval() override { return 5; }
  };
  services.rpcInterface = std::make_shared<HostInterface>();
  nembril::installNetworkServices(services);
  // From here sharedInstance() hands out the host's object itself, not a wrapper around it.
  EXPECT_EQ(nembril::KMRpcInterface::sharedInstance(), services.rpcInterface);
  EXPECT_EQ(nembril::KMRpcInterface::sharedInstance()->timeoutInterval(), 5);
  // Every other answer is the default.
  EXPECT_TRUE(nembril::KMRpcInterface::sharedInstance()->isHXRPCEnabled());
  EXPECT_EQ(nembril::KMRpcInterface::sharedInstance()->userId(), std::nullopt);
  nembril::resetNetworkServicesForTesting();
  // The library's instance was kept while the host's was in use and comes back as the same object.
  EXPECT_EQ(nembril::KMRpcInterface::sharedInstance(), own);
}

}  // namespace
