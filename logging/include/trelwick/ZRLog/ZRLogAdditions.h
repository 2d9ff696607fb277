#pragma once
// ZRLogAdditions: where each identity value of the client comes from — the
// host's identifier and settings services, the application bundle's
// information entries, the device and the preferences store — computed on
// request. The cached, host-overridable layer over it is ZRLogSetting.h.
//
// "The host identifier" below is getZRMobileIdentifier()->shareIdentifier(),
// "the host settings" getTVLiteSettingService(). A host service that is there
// is asked even when it then answers nothing (the getter answers nothing);
// the fallbacks apply only when the service itself is absent.
//
// Thread-safe: any thread may call any member.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NoDestructor.h"

namespace trelwick {

/// The gateway path the log server address ends with, and its configuration sibling.
inline constexpr std::string_view kZRLogServerPath = "loggw/log.do";
inline constexpr std::string_view kZRLogConfigServerPath = "loggw/logConfig.do";
/// The language the user chose inside the host application (preferences).
inline constexpr std::string_view kZRLanguageSettingKey = "kZRLanguageSettingKey";

class ZRLogAdditions {
 public:
  /// `sharedInstance`: the one instance, created once on first use.
  static ZRLogAdditions& sharedInstance();

  /// `UUID`: host identifier JXID; without the service, one UUID made once per process.
  std::optional<std::string> UUID();
  /// `WQDID`: host identifier WQDID; without the service, the class operation
  /// "wqdid" of a registered class "WQDevice" (asked once per process), else "".
  std::optional<std::string> WQDID();
  /// `clientID`: host identifier clientId; without the service "".
  std::optional<std::string> clientID();
  /// `deviceModel`: host identifier deviceModel; without the service the
  /// hardware machine identifier (read once per process), or "Unknown".
  std::optional<std::string> deviceModel();
  void setDeviceModel(std::optional<std::string> value);
  /// `language`: the preferences value "kZRLanguageSettingKey" when non-empty;
  /// else "follow_system_" + the first preferred system language; "unknown"
  /// when there is none.
  std::optional<std::string> language();
  void setLanguage(std::optional<std::string> value);
  /// `userID`: the value last given to setUserID (initially nothing).
  std::optional<std::string> userID() const;
  void setUserID(std::optional<std::string> value);
  /// `logServerURL`: host settings getRemoteLogGateway, completed with
  /// "loggw/log.do" (see logServerURLForGateway); "" without the service.
  std::optional<std::string> logServerURL();
  /// Forwards to ZRLogSetLogServerURL.
  void setLogServerURL(std::optional<std::string> value);
  /// `configServerURL`: logServerURL with its final "loggw/log.do" replaced by
  /// "loggw/logConfig.do"; "" when it does not end with it.
  std::optional<std::string> configServerURL();
  /// Forwards to ZRLogSetConfigServerURL.
  void setConfigServerURL(std::optional<std::string> value);
  /// `platformID`: host settings getRemoteLogProductId; without the service
  /// the bundle entry "Product ID", or "".
  std::optional<std::string> platformID();
  /// Forwards to ZRLogSetPlatformID.
  void setPlatformID(std::optional<std::string> value);
  /// `clientVersion`: the bundle entry "Product Version"; when missing,
  /// "CFBundleShortVersionString" + "." + "CFBundleVersion".
  std::optional<std::string> clientVersion();
  void setClientVersion(std::optional<std::string> value);

  /// `defaultUploadLogTypes`: the log types uploaded by default, in this order:
  /// 16 "behavior", 17 "crash", 18 "automation", 20 "monitor", 21 "keybiztrace".
  const std::vector<std::int32_t>& defaultUploadLogTypes() const;
  /// `getBrandNewUUID`: a new canonical 36-character UUID at every call.
  std::string getBrandNewUUID() const;
  /// `logToFile:`: takes a trace message and does nothing.
  void logToFile(std::string_view message) const;

  /// The log server address for a gateway value: unchanged when it already
  /// ends with "loggw/log.do"; else with "loggw/log.do" appended after a final
  /// "/", or "/loggw/log.do" appended.
  static std::string logServerURLForGateway(std::string_view gateway);
  /// The configuration address derived from a log server address ("" when
  /// it does not end with "loggw/log.do").
  static std::string configServerURLForLogServerURL(std::string_view logServerURL);

  ZRLogAdditions(const ZRLogAdditions&) = delete;
  ZRLogAdditions& operator=(const ZRLogAdditions&) = delete;

 private:
  friend class platform::NoDestructor<ZRLogAdditions>;
  ZRLogAdditions() = default;

  mutable std::mutex mutex_;
  // Stored by the setters (under mutex_); the getters do not consult them.
  std::optional<std::string> deviceModel_;
  std::optional<std::string> language_;
  std::optional<std::string> userID_;
  std::optional<std::string> clientVersion_;
};

}  // namespace trelwick
