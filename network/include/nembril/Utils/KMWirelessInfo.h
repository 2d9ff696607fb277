#pragma once
// The current Wi-Fi network's BSSID and SSID, read from the platform's Wi-Fi information when made.

#include <optional>
#include <string>

namespace nembril {

class KMWirelessInfo {
 public:
  /// `init`: for each Wi-Fi interface the platform lists, reads its current network; a non-empty
  /// answer sets `wirelessMac` (BSSID) and `wifiNodeName` (SSID), a later interface overriding an
  /// earlier one.
  KMWirelessInfo();

  /// BSSID of the current network; nothing when not on Wi-Fi.
  std::optional<std::string> wirelessMac;
  /// SSID of the current network; nothing when not on Wi-Fi.
  std::optional<std::string> wifiNodeName;
  /// Never filled on this platform.
  std::optional<std::string> lacId;
  std::optional<std::string> cellId;
};

}  // namespace nembril
