#pragma once
// A snapshot of device, identity and Wi-Fi facts, and the dictionary of the values that changed
// since the last reported snapshot (the device extra parameters of RPC requests).
//
//   nembril::KMCTUInfo info;                        // filled now
//   platform::Value extra = info.dictionaryOfDeference();
//
// The identity values come from the host identifier service (getZRMobileIdentifier, then
// shareIdentifier); without it `zrDid`, `tid`, `userAgent`, `imsi` and `imei` stay nothing. The
// jailbreak flag comes from the host's security utility, the class "_ZRSecurityUtilImpl" of the
// platform class registry: its class operation "shared" answers the function table (an object),
// whose instance operation "isJailbroken", called with 0, answers a boolean. Anything missing
// counts as not jailbroken.
//
// A snapshot is a plain value; the last reported one is process-wide and is read and replaced
// as one whole (thread-safe).

#include <optional>
#include <string>
#include <string_view>

#include "nembril/Utils/KMWirelessInfo.h"
#include "platform/Value.h"

namespace nembril {

/// The class the jailbreak flag is asked of, and its operations.
inline constexpr std::string_view kKMSecurityUtilClassName = "_ZRSecurityUtilImpl";
inline constexpr std::string_view kKMSecurityUtilSharedOperation = "shared";
inline constexpr std::string_view kKMSecurityUtilJailbrokenOperation = "isJailbroken";

class KMCTUInfo {
 public:
  /// `init`: Wi-Fi facts (through setKMWirelessInfo), host identifiers, `userAgent`
  /// (deviceVersion), `clientPostion` "", `systemType` "iphone" and the main screen's size.
  KMCTUInfo();

  /// `setKMWirelessInfo:`: copies the Wi-Fi facts ("" for each that is nothing) and sets the
  /// jailbreak flag from the security utility.
  void setKMWirelessInfo(const KMWirelessInfo& info);

  /// `deviceVersion`: the hardware machine identifier.
  static std::string deviceVersion();

  /// `copy`: a snapshot with every property copied.
  KMCTUInfo copy() const { return *this; }

  /// `dictionaryOfDeference`: the values that differ from the last reported snapshot (none
  /// reported: one whose strings are nothing, flag false and sizes 0), in the order wifiMac,
  /// wifiNodeName, lacId, cellId, isPrisonBreak ("T"/"F"), zrdid, tid, clientPostion,
  /// systemType, screenWidth, screenHigh, userAgent, imsi, imei. A string that is nothing is
  /// never equal, so it appears as "".
  platform::Value dictionaryOfDeference() const;

  /// `markAsDone`: makes a copy of this snapshot the last reported one.
  void markAsDone() const;

  bool isJailbreaked() const { return jailbreaked; }

  /// For tests: forgets the last reported snapshot.
  static void resetLastReportedForTesting();

  std::optional<std::string> wifiMac;
  std::optional<std::string> wifiNodeName;
  std::optional<std::string> lacId;
  std::optional<std::string> cellId;
  bool jailbreaked = false;
  std::optional<std::string> zrDid;
  std::optional<std::string> tid;
  std::optional<std::string> clientPostion;
  std::optional<std::string> systemType;
  float screenWidth = 0;
  float screenHigh = 0;
  std::optional<std::string> userAgent;
  std::optional<std::string> imsi;
  std::optional<std::string> imei;
};

}  // namespace nembril
