#pragma once
// The client's identity and settings as every log line carries them: log
// UUID, device identifier, client id, user id, product id, versions, device
// model, language, network, carrier, time zone, screen-reader state, and the
// log gateway and configuration server addresses.
//
// The getters are on the formatters' hot path (about a dozen per line): a
// cached getter answers with one check and one read when its value is set,
// and asks its source (ZRLogAdditions, the device) only on a miss. A cached
// value counts as set only when it is non-empty, so a source that answered ""
// is asked again at the next call. Every cached value is read and replaced as
// one whole reference (a shared pointer swapped under its own small lock), so
// a reader never sees a half-written value. All functions may be called from any thread and never
// throw.
//
// Persisted in the standard preferences store (each write followed by a
// synchronise): "ZRLog_Setting_ClientID", "ZRLog_Setting_UserID",
// "kSettingZRMonitorURL", "kSettingLogSwitchProfileURL".

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace trelwick {

inline constexpr std::string_view kZRLogSettingClientIDKey = "ZRLog_Setting_ClientID";
inline constexpr std::string_view kZRLogSettingUserIDKey = "ZRLog_Setting_UserID";
inline constexpr std::string_view kSettingZRMonitorURL = "kSettingZRMonitorURL";
inline constexpr std::string_view kSettingLogSwitchProfileURL = "kSettingLogSwitchProfileURL";

/// Seconds between two log UUIDs (ZRLogRefreshUUIDIfNeeded).
inline constexpr double kZRLogUUIDRenewalInterval = 1800.0;

/// `ZRLogGetUUID`: the log UUID; made (getBrandNewUUID) on first use, which
/// also sets the renewal time to now.
std::string ZRLogGetUUID();
/// `ZRLogGetWQDID`: the device identifier. Cached.
std::string ZRLogGetWQDID();
/// `ZRLogGetClientID`: the client id. Cached; a non-empty id from the host is
/// persisted, and an empty one falls back to the persisted id (which may be
/// nothing).
std::optional<std::string> ZRLogGetClientID();
/// `ZRLogGetSystemType`: the operating system's name. Cached.
std::string ZRLogGetSystemType();
/// `ZRLogGetSystemVersion`: the operating system's version. Cached.
std::string ZRLogGetSystemVersion();
/// `ZRLogGetDeviceMode`: the device model. Cached.
std::string ZRLogGetDeviceMode();
/// `ZRLogGetUserID`: computed at every call: the user id set on
/// ZRLogAdditions, else the signed-in user when authenticated (below); a new
/// non-empty id is cached and persisted; an empty one falls back to the
/// persisted id (which may be nothing), so lines keep the last known user.
std::optional<std::string> ZRLogGetUserID();

/// The signed-in user as the host reports it: the user id and whether the
/// user has authenticated. ZRMonitorPointManager's `userID` and
/// `hasAuthenticated` forward here; ZRLogGetUserID falls back to them, and
/// the switch profile fetch and the uploads send the user id. Held in memory
/// only (nothing at start).
std::optional<std::string> ZRLogGetSignedInUserID();
void ZRLogSetSignedInUserID(std::optional<std::string> value);
/// Stores `value` unless it equals the user id held, compared and stored in
/// one step; answers whether it stored it (so two callers with the same new
/// id see one change).
bool ZRLogExchangeSignedInUserID(std::optional<std::string> value);
bool ZRLogGetSignedInUserAuthenticated();
void ZRLogSetSignedInUserAuthenticated(bool value);
/// `ZRLogGetClientVersion`: the client version. Cached.
std::string ZRLogGetClientVersion();
/// For tests: the lock of the cached client version, to stand for a thread
/// stopped while holding it (lock and unlock it on one thread).
std::mutex& ZRLogSettingCacheLockForTesting();
/// `ZRLogGetPlatformID`: the product id. Cached.
std::string ZRLogGetPlatformID();
/// `ZRLogGetLogServerURL`: the log gateway address. Cached; "" without a host
/// settings service.
std::string ZRLogGetLogServerURL();
/// `ZRLogGetConfigServerURL`: the configuration server address. Cached.
std::string ZRLogGetConfigServerURL();
/// `ZRLogGetNetwork`: ZRLogGetNetworkName, "unkown" when that gives nothing.
std::string ZRLogGetNetwork();
/// `ZRLogGetLanguage`: the language. Cached; "unknown" when the source gives nothing.
std::string ZRLogGetLanguage();
/// `ZRLogGetVoiceOver`: "1" while the screen reader runs, else "0".
std::string ZRLogGetVoiceOver();
/// `ZRLogGetCarrier`: ZRLogGetCarrierName.
std::string ZRLogGetCarrier();
/// `ZRLogGetTimeZone`: the system time zone's region identifier, read at every call.
std::string ZRLogGetTimeZone();

/// Setters: replace the cached value only (nothing and "" make the next get
/// ask the source again); nothing is persisted.
void ZRLogSetClientVersion(std::optional<std::string> value);
void ZRLogSetPlatformID(std::optional<std::string> value);
void ZRLogSetClientID(std::optional<std::string> value);
void ZRLogSetLanguage(std::optional<std::string> value);
/// `ZRLogSetLogServerURL`: replaces the cached value and writes it ("" for
/// nothing) to "kSettingZRMonitorURL", then synchronises. Nothing in the
/// library reads that key back.
void ZRLogSetLogServerURL(std::optional<std::string> value);
/// `ZRLogSetConfigServerURL`: the same with "kSettingLogSwitchProfileURL".
void ZRLogSetConfigServerURL(std::optional<std::string> value);

/// `ZRLogRefreshUUIDIfNeeded`: makes a new log UUID unless the last one was
/// made or renewed less than 1800 s ago (on the absolute time scale), and
/// writes "Update UUID for 30min. UUID_Old = %@, UUID_New = %@" to the host
/// diagnostic log. Called on every foreground entry.
void ZRLogRefreshUUIDIfNeeded();

}  // namespace trelwick
