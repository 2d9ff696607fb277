// The device snapshot: what init fills from the platform and the host, the dictionary of changed
// values before and after markAsDone, and the cached Wi-Fi information.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "nembril/Utils/KMCTUInfo.h"
#include "nembril/Utils/KMWifiUtils.h"
#include "nembril/Utils/KMWirelessInfo.h"
#include "platform/ClassRegistry.h"
#include "platform/Device.h"
#include "platform/Object.h"

namespace {

// The object that the "shared" operation hands out. It holds no state, as the answer is captured
// by the isJailbroken lambda.
class SecurityFunctions final : public platform::Object {
 public:
  std::string className() const override { return "ZRSecurityFunctions"; }
};

// Registers the host's security utility answering `jailbroken`.
void registerSecurityUtility(bool jailbroken) {
  // Registering again under the same name replaces the answer, which lets a test switch from
  // jailbroken to not jailbroken halfway.
  platform::ClassRegistry::shared().registerClass(
      platform::ClassDefinition(std::string(nembril::kKMSecurityUtilClassName))
          .classOperation("shared",
                          [](const platform::Array&) { return platform::Value(std::make_shared<SecurityFunctions>()); })
          .instancesOf<SecurityFunctions>()
          .instanceOperation("isJailbroken", [jailbroken](platform::Object&, const platform::Array& arguments) {
            // The table's function is asked with 0.
            return platform::Value(jailbroken && arguments.size() == 1 && arguments[0].integerValue() == 0);
          }));
}

// Keys come in the order they were added, so comparing with a list also pins the order of
// dictionaryOfDeference. The value must be a dictionary.
std::vector<std::string> keysOf(const platform::Value& value) { return value.asDictionary()->keys(); }

class KMCTUInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two interfaces in a fixed order let the tests tell "first one wins" from "last one wins".
    platform::WiFi::setSupportedInterfaces(std::vector<std::string>{"wlan0", "wlan1"});
    platform::Screen::setMainScreen(platform::ScreenMetrics{390, 844, 3});
    platform::Device::setMachine("iPhone14,5");
  }

  // Leaves the IMEI out on purpose of the checks below: an identifier that exists but doesn't
  // answer gives "", not an unset value.
  std::shared_ptr<host::testing::FakeMobileIdentifier> installIdentifiers() {
    auto service = std::make_shared<host::testing::FakeMobileIdentifierService>();
    service->identifier->deviceFingerprintValue = "fp-1";
    service->identifier->tid = "tid-1";
    service->identifier->imsi = "imsi-1";
    host::HostServices services;
    services.mobileIdentifier = service;
    host::installHostServices(services);
    return service->identifier;
  }
};

TEST_F(KMCTUInfoTest, FreshSnapshotWithoutWifiHostOrJailbreakReportsTheFixedValuesOnly) {
  const nembril::KMCTUInfo info;
  EXPECT_FALSE(info.userAgent.has_value());  // no identifier service: the identity values stay unset
  EXPECT_FALSE(info.zrDid.has_value());

  // No snapshot has been marked, so strings compare with unset values and even "" is reported. The
  // sizes 390 and 844 differ from 0, and the jailbreak flag alone equals its baseline.
  const platform::Value extra = info.dictionaryOfDeference();
  // Identity values that are nothing are never equal, so they come as "".
  EXPECT_EQ(keysOf(extra),
            (std::vector<std::string>{"wifiMac", "wifiNodeName", "lacId", "cellId", "zrdid", "tid", "clientPostion",
                                      "systemType", "screenWidth", "screenHigh", "userAgent", "imsi", "imei"}));
  const auto& d = *extra.asDictionary();
  for (const char* key : {"wifiMac", "wifiNodeName", "lacId", "cellId", "clientPostion", "zrdid", "userAgent"}) {
    EXPECT_EQ(d.get(key), platform::Value("")) << key;
  }
  EXPECT_EQ(d.get("systemType"), platform::Value("iphone"));
  EXPECT_EQ(d.get("screenWidth").doubleValue(), 390);
  EXPECT_EQ(d.get("screenHigh").doubleValue(), 844);
  EXPECT_FALSE(d.contains("isPrisonBreak"));
  EXPECT_FALSE(nembril::KMWifiUtils::isWifiConnected());
}

TEST_F(KMCTUInfoTest, InitTakesWifiIdentifiersJailbreakAndMachine) {
  auto identifier = installIdentifiers();
  registerSecurityUtility(true);
  platform::WiFi::setCurrentNetwork("wlan0", platform::WiFiNetwork{"aa:aa:aa:aa:aa:aa", "first"});
  platform::WiFi::setCurrentNetwork("wlan1", platform::WiFiNetwork{"bb:bb:bb:bb:bb:bb", "second"});
  platform::Screen::setMainScreen(std::nullopt);

  const nembril::KMCTUInfo info;
  EXPECT_TRUE(info.isJailbreaked());
  // A later interface overrides an earlier one.
  EXPECT_EQ(info.wifiMac, "bb:bb:bb:bb:bb:bb");
  EXPECT_EQ(info.wifiNodeName, "second");
  // The machine name is filled in only because an identifier service is installed; the test above
  // sees it unset without one.
  EXPECT_EQ(info.userAgent, "iPhone14,5");
  EXPECT_EQ(info.imei, "");  // the service answered nothing

  // Copies the dictionary, since the temporary value it belongs to ends with this statement.
  const auto d = *info.dictionaryOfDeference().asDictionary();
  EXPECT_EQ(d.get("isPrisonBreak"), platform::Value("T"));
  EXPECT_EQ(d.get("zrdid"), platform::Value("fp-1"));
  EXPECT_EQ(d.get("tid"), platform::Value("tid-1"));
  EXPECT_EQ(d.get("imsi"), platform::Value("imsi-1"));
  EXPECT_EQ(d.get("imei"), platform::Value(""));
  EXPECT_EQ(d.get("wifiNodeName"), platform::Value("second"));
  // Without a screen the sizes are 0, as in the empty snapshot: not reported.
  EXPECT_FALSE(d.contains("screenWidth"));
  EXPECT_FALSE(d.contains("screenHigh"));
}

TEST_F(KMCTUInfoTest, AfterMarkAsDoneOnlyChangedValuesAreReported) {
  installIdentifiers();
  registerSecurityUtility(true);
  platform::WiFi::setCurrentNetwork("wlan0", platform::WiFiNetwork{"aa:aa:aa:aa:aa:aa", "home"});
  // markAsDone stores a copy, so the baseline outlives this temporary object.
  nembril::KMCTUInfo().markAsDone();

  // A second snapshot of an unchanged device matches in each field. That includes lacId, cellId
  // and imei, which have no value here but are stored as ""; left unset they would be reported
  // again.
  EXPECT_TRUE(nembril::KMCTUInfo().dictionaryOfDeference().asDictionary()->empty());

  registerSecurityUtility(false);
  platform::WiFi::setCurrentNetwork("wlan0", platform::WiFiNetwork{"aa:aa:aa:aa:aa:aa", "office"});
  // Only the width changes, from 390 to 428. The height stays 844, so screenHigh is not expected
  // below.
  platform::Screen::setMainScreen(platform::ScreenMetrics{428, 844, 3});
  const platform::Value changed = nembril::KMCTUInfo().dictionaryOfDeference();
  // wifiMac is absent because the access point's address is the same under the new name "office".
  EXPECT_EQ(keysOf(changed), (std::vector<std::string>{"wifiNodeName", "isPrisonBreak", "screenWidth"}));
  EXPECT_EQ(changed.asDictionary()->get("isPrisonBreak"), platform::Value("F"));

  // A value that is nothing never counts as unchanged.
  nembril::KMCTUInfo unset;
  unset.tid.reset();
  // The object is then compared with its own copy, so tid, unset on both sides, is the one key
  // left.
  unset.markAsDone();
  EXPECT_EQ(keysOf(unset.dictionaryOfDeference()), (std::vector<std::string>{"tid"}));
}

TEST_F(KMCTUInfoTest, WifiInformationIsCachedUntilRefreshed) {
  EXPECT_TRUE(nembril::KMWifiUtils::fetchSSIDInfo().isNothing());
  platform::WiFi::setCurrentNetwork("wlan1", platform::WiFiNetwork{"bb:bb:bb:bb:bb:bb", "second"});
  // Nothing was cached, so the interfaces are read again: the first non-empty one answers.
  ASSERT_TRUE(nembril::KMWifiUtils::isWifiConnected());
  EXPECT_EQ(nembril::KMWifiUtils::fetchSSIDInfo().asDictionary()->get("SSID"), platform::Value("second"));

  // wlan0 comes before wlan1 in the search order, yet the cached "second" still answers, because a
  // cached dictionary is returned before any interface is read.
  platform::WiFi::setCurrentNetwork("wlan0", platform::WiFiNetwork{"aa:aa:aa:aa:aa:aa", "first"});
  EXPECT_EQ(nembril::KMWifiUtils::fetchSSIDInfo().asDictionary()->get("SSID"), platform::Value("second"));
  // Drops the cache, so the search starts over at wlan0 and finds "first", although wlan1 still
  // has its network.
  nembril::KMWifiUtils::refreshSSIDInfo();
  EXPECT_EQ(nembril::KMWifiUtils::fetchSSIDInfo().asDictionary()->get("SSID"), platform::Value("first"));

  platform::WiFi::reset();
  // Needed besides the platform reset: the cache would otherwise go on answering with the old
  // network.
  nembril::KMWifiUtils::refreshSSIDInfo();
  EXPECT_FALSE(nembril::KMWifiUtils::isWifiConnected());
  // KMWirelessInfo reads the interfaces itself. With no network its loop assigns nothing, and the
  // field stays unset; it becomes "" only when KMCTUInfo takes it over.
  EXPECT_EQ(nembril::KMWirelessInfo().wirelessMac, std::nullopt);
}

}  // namespace
