/*
 * Reads the BSSID and SSID straight from the interfaces, past the cache of KMWifiUtils.
 */
#include "nembril/Utils/KMWirelessInfo.h"

#include "platform/Device.h"
#include "platform/Value.h"

namespace nembril {

namespace {

std::optional<std::string> textEntry(const platform::Dictionary& dictionary, std::string_view key) {
  const platform::Value* value = dictionary.find(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return *value->asString();
}

}  // namespace

KMWirelessInfo::KMWirelessInfo() {
  for (const std::string& interfaceName : platform::WiFi::supportedInterfaces()) {
    const platform::Value info = platform::WiFi::currentNetworkInfo(interfaceName);
    const auto dictionary = info.asDictionary();
    if (!dictionary || dictionary->empty()) continue;
    // The loop goes on after a hit, so the last connected interface wins, whereas KMWifiUtils
    // stops at the first. An entry missing there also clears an earlier value.
    wirelessMac = textEntry(*dictionary, platform::kWiFiNetworkInfoBSSIDKey);
    wifiNodeName = textEntry(*dictionary, platform::kWiFiNetworkInfoSSIDKey);
  }
}

}  // namespace nembril
