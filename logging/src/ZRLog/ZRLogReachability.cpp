/*
 * Turns the system's reachability flags into a small status number (0 offline, 1 Wi-Fi, 2
 * cellular) and into network names for the log. A status is computed on demand from one shared
 * monitor and cached in an atomic, and a nonzero value is returned from there without asking the
 * monitor again. Once watching has been started, the monitor's callback overwrites the cached
 * value with one derived from the flags it delivers. For cellular, the name is refined by looking
 * up the current radio technology in a table.
 */
#include "trelwick/ZRLog/ZRLogReachability.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/Device.h"
#include "platform/DispatchQueue.h"

namespace trelwick {
namespace {

// gNetworkStatus: the last computed status; 0 also means "not computed yet".
std::atomic<std::int32_t> gNetworkStatus{0};

// gReachabilityRef: the any-address monitor, made on first use; lives for the process.
const std::shared_ptr<platform::Reachability>& reachabilityRef() {
  // The pointer is allocated and never freed, so no destructor runs at process exit while another
  // thread may still use the monitor. A null result is kept too: creation is not tried again.
  static const auto* monitor =
      new std::shared_ptr<platform::Reachability>(platform::Reachability::reachabilityForInternetConnection());
  return *monitor;
}

std::int32_t computeStatus() {
  const auto& monitor = reachabilityRef();
  if (!monitor) return 0;
  return ZRLogReachabilityStatusForFlags(monitor->flags());
}

struct RadioName {
  std::string_view technology;
  std::string_view name;
};

// Technologies are matched by their exact string; one not listed here is reported as "WWAN".
constexpr RadioName kRadioNames[] = {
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
};

}  // namespace

// The order of the tests matters, as later ones override earlier ones. Reachable with
// ConnectionRequired alone gives 0; adding ConnectionOnDemand gives 1, unless InterventionRequired
// is set as well. IsWWAN comes last and gives 2 for any reachable flags, even with
// ConnectionRequired.
std::int32_t ZRLogReachabilityStatusForFlags(platform::ReachabilityFlags flags) {
  using platform::hasFlags;
  using platform::ReachabilityFlags;
  if (!hasFlags(flags, ReachabilityFlags::Reachable)) return 0;
  std::int32_t status = 0;
  if (!hasFlags(flags, ReachabilityFlags::ConnectionRequired)) status = 1;
  const bool automatic =
      hasFlags(flags, ReachabilityFlags::ConnectionOnDemand) || hasFlags(flags, ReachabilityFlags::ConnectionOnTraffic);
  if (automatic && !hasFlags(flags, ReachabilityFlags::InterventionRequired)) status = 1;
  if (hasFlags(flags, ReachabilityFlags::IsWWAN)) status = 2;
  return status;
}

std::int32_t ZRLogGetCurrentReachabilityStatus() {
  const std::int32_t cached = gNetworkStatus.load(std::memory_order_acquire);
  // Since 0 doubles as "not computed", an offline result is never served from the cache: each call
  // while offline asks the monitor again.
  if (cached != 0) return cached;
  const std::int32_t status = computeStatus();
  gNetworkStatus.store(status, std::memory_order_release);
  return status;
}

std::string ZRLogGetNetworkName() {
  switch (ZRLogGetCurrentReachabilityStatus()) {
    case 0: return "OFFLINE";
    case 1: return "WIFI";
    case 2: {
      std::optional<std::string> technology = platform::Telephony::currentRadioAccessTechnology();
      return technology ? ZRLogNetworkNameForRadioAccessTechnology(*technology) : std::string("WWAN");
    }
    default: return "unknown";
  }
}

std::string ZRLogGetCarrierName() {
  std::optional<std::string> carrier = platform::Telephony::carrierName();
  return carrier ? *carrier : std::string();
}

std::string ZRLogNetworkNameForRadioAccessTechnology(std::string_view technology) {
  for (const auto& entry : kRadioNames) {
    if (entry.technology == technology) return std::string(entry.name);
  }
  return "WWAN";
}

// The static initialiser runs once, so repeated calls register no second callback and return the
// first result, including false when there was no monitor.
bool ZRLogStartReachabilityWatching() {
  static const bool registered = [] {
    const auto& monitor = reachabilityRef();
    if (!monitor) return false;
    monitor->setCallback(
        [](platform::Reachability&, platform::ReachabilityFlags flags) { ZRLogReachabilityChanged(flags); });
    std::weak_ptr<platform::Reachability> weak = monitor;
    // The callback is set before the notifier is queued, so no change is reported without a
    // receiver. The start is asynchronous: a return of true does not mean that the notifier is
    // already running.
    platform::DispatchQueue::main()->async([weak] {
      if (auto started = weak.lock()) started->startNotifier();
    });
    return true;
  }();
  return registered;
}

void ZRLogReachabilityChanged(platform::ReachabilityFlags flags) {
  gNetworkStatus.store(0, std::memory_order_release);
  gNetworkStatus.store(ZRLogReachabilityStatusForFlags(flags), std::memory_order_release);
}

}  // namespace trelwick
