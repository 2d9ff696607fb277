#pragma once
// The network and carrier the log lines name, on the platform's reachability
// monitor (the any-address route) and telephony information.
//
// gNetworkStatus caches the last computed status (0 none, 1 reachable, 2
// reachable over the cellular network); the change callback of the watched
// monitor resets it and computes it afresh. Until the watch is set up (the
// log manager does it when it is created) the status is computed from the
// monitor's flags on the first call and cached.
//
// All functions may be called from any thread.

#include <cstdint>
#include <string>

#include "platform/Reachability.h"

namespace trelwick {

/// The status a set of reachability flags describes: 0 not reachable; 1
/// reachable unless a connection is required (and also 1 when it would be
/// made on demand or on traffic without user intervention); 2 when the route
/// is cellular (overriding the above).
std::int32_t ZRLogReachabilityStatusForFlags(platform::ReachabilityFlags flags);

/// `ZRLogGetCurrentReachabilityStatus`: gNetworkStatus when non-zero, else
/// computed from the monitor's flags and cached.
std::int32_t ZRLogGetCurrentReachabilityStatus();

/// `ZRLogGetNetworkName`: 0 "OFFLINE", 1 "WIFI", 2 the radio technology's
/// name ("LTE", "WCDMA", ...; "WWAN" when it cannot be told), other "unknown".
std::string ZRLogGetNetworkName();

/// `ZRLogGetCarrierName`: the cellular provider's name when non-empty, else "".
std::string ZRLogGetCarrierName();

/// The name of a radio access technology (one of platform's
/// kRadioAccessTechnology constants): "GPRS", "EDGE", "WCDMA", "HSDPA",
/// "HSUPA", "CDMA1X", "CDMAEVDOREV0", "CDMAEVDOREVA", "CDMAEVDOREVB", "HRPD",
/// "LTE"; "WWAN" for any other.
std::string ZRLogNetworkNameForRadioAccessTechnology(std::string_view technology);

/// Creates the watched monitor (gReachabilityRef) and registers the change
/// callback, which sets gNetworkStatus to 0 and then to the freshly computed
/// status; starts its notifier from the main queue. Once per process; later
/// calls do nothing. Answers whether the callback was registered.
bool ZRLogStartReachabilityWatching();

/// The change callback's work: resets gNetworkStatus and computes it afresh
/// from `flags`.
void ZRLogReachabilityChanged(platform::ReachabilityFlags flags);

}  // namespace trelwick
