// The network type name over the platform's reachability and telephony providers, and the
// change notification that updates the status and drops the Wi-Fi cache.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nembril/Utils/KMReachability.h"
#include "nembril/Utils/KMWifiUtils.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/Reachability.h"

namespace {

using platform::ReachabilityFlags;

// Sets the flags and waits until their announcement has reached the main thread.
void setFlags(ReachabilityFlags flags) {
  platform::setReachabilityFlagsForTesting(flags);
  // The main queue runs its blocks in order, so an empty block run synchronously returns only
  // after an announcement queued before it has been delivered.
  platform::DispatchQueue::main()->sync([] {});
}

TEST(KMReachability, NetworkNameFollowsStatusAndRadioTechnology) {
  struct Case {
    ReachabilityFlags flags;
    std::optional<std::string> technology;
    const char* name;
  };
  const ReachabilityFlags cellular = ReachabilityFlags::Reachable | ReachabilityFlags::IsWWAN;
  // The status is decided before the radio technology: Reachable with LTE still gives WIFI, None
  // with LTE gives NotReachable, and only with IsWWAN does LTE give LTE. With IsWWAN set, no
  // technology at all gives WWAN, while a technology without a name of its own gives UNKNOWN.
  const Case cases[] = {
      {ReachabilityFlags::Reachable, std::nullopt, "WIFI"},
      {ReachabilityFlags::Reachable, std::string(platform::kRadioAccessTechnologyLTE), "WIFI"},
      {ReachabilityFlags::None, std::string(platform::kRadioAccessTechnologyLTE), "NotReachable"},
      {cellular, std::nullopt, "WWAN"},
      {cellular, std::string(platform::kRadioAccessTechnologyGPRS), "GPRS"},
      {cellular, std::string(platform::kRadioAccessTechnologyEdge), "EDGE"},
      {cellular, std::string(platform::kRadioAccessTechnologyWCDMA), "WCDMA"},
      {cellular, std::string(platform::kRadioAccessTechnologyHSDPA), "HSDPA"},
      {cellular, std::string(platform::kRadioAccessTechnologyHSUPA), "HSUPA"},
      {cellular, std::string(platform::kRadioAccessTechnologyCDMA1x), "CDMA1X"},
      {cellular, std::string(platform::kRadioAccessTechnologyCDMAEVDORev0), "CDMAEVDOREV0"},
      {cellular, std::string(platform::kRadioAccessTechnologyCDMAEVDORevA), "CDMAEVDOREVA"},
      {cellular, std::string(platform::kRadioAccessTechnologyCDMAEVDORevB), "CDMAEVDOREVB"},
      {cellular, std::string(platform::kRadioAccessTechnologyeHRPD), "HRPD"},
      {cellular, std::string(platform::kRadioAccessTechnologyLTE), "LTE"},
      {cellular, std::string("RadioAccessTechnologyNR"), "UNKNOWN"},
  };
  // Obtained before the first change, so that the singleton is there when the announcements
  // arrive.
  nembril::KMReachability::sharedKMReachability();
  for (const Case& c : cases) {
    // Set before the flags, so that both inputs are in place when setFlags returns and the name is
    // read.
    platform::Telephony::setCurrentRadioAccessTechnology(c.technology);
    setFlags(c.flags);
    EXPECT_EQ(nembril::KMReachability::networkName(), c.name) << c.technology.value_or("(none)");
  }
}

TEST(KMReachability, ChangeUpdatesStatusAndDropsTheWifiCacheRefreshLeavesIt) {
  platform::setReachabilityFlagsForTesting(ReachabilityFlags::None);
  auto& reach = nembril::KMReachability::sharedKMReachability();
  EXPECT_EQ(reach.networkStatus(), nembril::kKMNotReachable);
  EXPECT_FALSE(reach.isReachable());

  platform::WiFi::setCurrentNetwork(platform::WiFiNetwork{"aa:aa:aa:aa:aa:aa", "first"});
  // This fetch fills the cache with "first". The network then changes to "second" without an
  // announcement, so the next answer tells whether the cache was kept or dropped.
  EXPECT_EQ(nembril::KMWifiUtils::fetchSSIDInfo().asDictionary()->get("SSID"), platform::Value("first"));
  platform::WiFi::setCurrentNetwork(platform::WiFiNetwork{"aa:aa:aa:aa:aa:aa", "second"});

  // Goes through the waiting helper because the status and the cache change only once the
  // announcement has been handled.
  setFlags(ReachabilityFlags::Reachable);
  EXPECT_EQ(reach.networkStatus(), nembril::kKMReachableViaWiFi);
  EXPECT_TRUE(reach.isReachable());
  EXPECT_EQ(nembril::KMWifiUtils::fetchSSIDInfo().asDictionary()->get("SSID"), platform::Value("second"));

  // refreshReachability reads the monitor again without touching the Wi-Fi cache.
  platform::WiFi::setCurrentNetwork(platform::WiFiNetwork{"aa:aa:aa:aa:aa:aa", "third"});
  // Puts the status at odds with the monitor, which still has Reachable, so that the refresh has a
  // visible effect.
  reach.setNetworkStatus(nembril::kKMNotReachable);
  reach.refreshReachability();
  EXPECT_EQ(reach.networkStatus(), nembril::kKMReachableViaWiFi);
  // The current network is "third" by now; "second" is the entry cached by the fetch after the
  // change, which shows that the refresh left it alone.
  EXPECT_EQ(nembril::KMWifiUtils::fetchSSIDInfo().asDictionary()->get("SSID"), platform::Value("second"));

  // Another monitor's change does not move the singleton's status.
  reach.setNetworkStatus(nembril::kKMNotReachable);
  const auto other = platform::Reachability::reachabilityWithHostName("127.0.0.1");
  // The status was set to NotReachable by hand while the singleton's own monitor is reachable, so
  // reading either monitor here could show up as a change.
  reach.updateWithReachability(other.get());
  EXPECT_EQ(reach.networkStatus(), nembril::kKMNotReachable);
}

}  // namespace
