#pragma once
// The current Wi-Fi network's information dictionary ({"BSSID", "SSID", "SSIDDATA"}), read once
// and cached until refreshSSIDInfo (the reachability singleton drops it on every change).
//
// Thread-safe: the cache is guarded by the class's own lock.

#include "platform/Value.h"

namespace nembril {

class KMWifiUtils {
 public:
  /// The cached dictionary, or (when none is cached) the first non-empty one of the platform's
  /// Wi-Fi interfaces, read in order and cached; nothing when no interface is on a network.
  static platform::Value fetchSSIDInfo();
  /// True when fetchSSIDInfo answers a dictionary.
  static bool isWifiConnected();
  /// Drops the cache, so the next fetch reads the interfaces again.
  static void refreshSSIDInfo();
};

}  // namespace nembril
