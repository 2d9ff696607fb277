/*
 * Follows the platform's reachability monitor, stores the network status and turns it into a name
 * such as "WIFI" or "LTE". The constructor observes change notifications, starts the monitor and
 * takes a first reading; later changes come through reachabilityChanged to updateWithReachability.
 * networkName works from the stored status, while the isReachable methods ask the monitor itself.
 * The monitor pointer is guarded by mutex_ and copied out before use.
 */
#include "nembril/Utils/KMReachability.h"

#include <array>
#include <string_view>
#include <utility>

#include "nembril/Utils/ExMainCall.h"
#include "nembril/Utils/KMWifiUtils.h"
#include "platform/NoDestructor.h"

namespace nembril {

namespace {

struct RadioName {
  std::string_view technology;
  std::string_view name;
};

// Searched from top to bottom by radioAccessTechnologyName; a technology without an entry here
// comes out as "UNKNOWN".
constexpr std::array kRadioNames{
    RadioName{platform::kRadioAccessTechnologyGPRS, "GPRS"},
    RadioName{platform::kRadioAccessTechnologyEdge, "EDGE"},
    RadioName{platform::kRadioAccessTechnologyWCDMA, "WCDMA"},
    RadioName{platform::kRadioAccessTechnologyHSDPA, "HSDPA"},
    RadioName{platform::kRadioAccessTechnologyHSUPA, "HSUPA"},
    RadioName{platform::kRadioAccessTechnologyCDMA1x, "CDMA1X"},
    RadioName{platform::kRadioAccessTechnologyCDMAEVDORev0, "CDMAEVDOREV0"},
    RadioName{platform::kRadioAccessTechnologyCDMAEVDORevA, "CDMAEVDOREVA"},
    RadioName{platform::kRadioAccessTechnologyCDMAEVDORevB, "CDMAEVDOREVB"},
    RadioName{platform::kRadioAccessTechnologyeHRPD, "HRPD"},
    RadioName{platform::kRadioAccessTechnologyLTE, "LTE"},
};

}  // namespace

KMReachability& KMReachability::sharedKMReachability() {
  // Lives for the process; made once, thread-safe.
  static platform::NoDestructor<KMReachability> instance;
  return *instance;
}

KMReachability::KMReachability() {
  observer_ = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(platform::kReachabilityChangedInternalNotification),
      [this](const platform::Notification& notification) { reachabilityChanged(notification); });
  auto reach = platform::Reachability::reachabilityForInternetConnection();
  // The monitor's announcements reach the main thread the way every callback of this library does.
  reach->setDispatcher(
      [](std::function<void()> delivery) { ExMainACall_Nembril("KMReachability", 0, std::move(delivery), 0); });
  // Must come before the first reading: updateWithReachability ignores a monitor that isn't the
  // stored one, so the status would not be set.
  setInternetReach(reach);
  reach->startNotifier();
  updateWithReachability(reach.get());
}

std::string KMReachability::radioAccessTechnologyName(std::string_view technology) {
  for (const RadioName& entry : kRadioNames) {
    if (entry.technology == technology) return std::string(entry.name);
  }
  return "UNKNOWN";
}

std::string KMReachability::networkName() {
  switch (sharedKMReachability().networkStatus()) {
    case kKMReachableViaWiFi: return "WIFI";
    case kKMReachableViaWWAN:
      // The radio technology is read at the time of the call: LTE gives "LTE", an unlisted one
      // "UNKNOWN", and no answer the general "WWAN".
      if (const auto technology = platform::Telephony::currentRadioAccessTechnology()) {
        return radioAccessTechnologyName(*technology);
      }
      return "WWAN";
    default: return "NotReachable";
  }
}

void KMReachability::reachabilityChanged(const platform::Notification& notification) {
  updateWithReachability(static_cast<const platform::Reachability*>(notification.sender.get()));
}

// Compares addresses before using the monitor, so a notification sent by another Reachability
// object, or without a sender, changes nothing.
void KMReachability::updateWithReachability(const platform::Reachability* reachability) {
  const auto reach = internetReach();
  if (reachability == nullptr || reachability != reach.get()) return;
  setNetworkStatus(static_cast<std::int32_t>(reach->currentReachabilityStatus()));
  // The device may have joined another Wi-Fi network, so the cached information is dropped and the
  // next fetchSSIDInfo reads the interfaces again.
  KMWifiUtils::refreshSSIDInfo();
}

// Reads the status on demand; unlike updateWithReachability it leaves the Wi-Fi cache alone.
void KMReachability::refreshReachability() {
  if (const auto reach = internetReach()) {
    setNetworkStatus(static_cast<std::int32_t>(reach->currentReachabilityStatus()));
  }
}

// Can differ from the stored status for a moment, as the monitor is asked directly; without a
// monitor the answer is false.
bool KMReachability::isReachable() const {
  const auto reach = internetReach();
  return reach && reach->isReachable();
}

bool KMReachability::isReachableVia3G() const {
  const auto reach = internetReach();
  return reach && reach->isReachableVia3G();
}

bool KMReachability::isReachableVia2G() const {
  const auto reach = internetReach();
  return reach && reach->isReachableVia2G();
}

std::shared_ptr<platform::Reachability> KMReachability::internetReach() const {
  platform::MutexLock lock(mutex_);
  return internetReach_;
}

void KMReachability::setInternetReach(std::shared_ptr<platform::Reachability> reach) {
  platform::MutexLock lock(mutex_);
  internetReach_ = std::move(reach);
}

}  // namespace nembril
