#pragma once
// The switch policy: what the stored switch profile says, per log file name
// (a log type name or a business type), about writing, sending, upload
// trigger counts and record time windows, plus named feature switches.
//
// The stored switch dictionary is flat (key -> entry, an entry normally a
// dictionary), persisted in the standard preferences store under
// "ZRLogUploadSwitchConfig" and loaded from there on first use. It is read
// and replaced under the critical section "ZRLog_SwitchMutex", and replaced
// whole, never changed in place, so a snapshot a caller got stays
// consistent. Until a profile is stored it is absent and every policy
// function answers its default.
//
// A profile comes from the configuration server (ZRLogUpdateSwitchProfile,
// on a background queue) or is pushed by the host (the "LSWITCH"
// notification, ZRLogManager::fetchMessage). The "send" rule decides only
// whether records written now get an index for upload; records already
// pending are not held back by it.
//
// All functions may be called from any thread and never throw.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Value.h"

namespace trelwick {

inline constexpr std::string_view kZRLogSwitchMutex = "ZRLog_SwitchMutex";
inline constexpr std::string_view kZRLogUploadSwitchConfigKey = "ZRLogUploadSwitchConfig";
inline constexpr std::string_view kZRLogSyncNotification = "LSWITCH";
inline constexpr std::string_view kNotifiactionForwardDiagnoseProfile = "KNotifiactionForwardDiagnoseProfile";
inline constexpr std::string_view kNotifiactionForwardPositiveDiagnoseProfile =
    "KNotifiactionForwardPositiveDiagnoseProfile";
/// The log manager's external switches in the preferences store, and the one
/// with a fixed meaning here (useSafeURL).
inline constexpr std::string_view kZRLogExternalSwitchDictKey = "zrremotelogger_externalSwitchDict";
inline constexpr std::string_view kZRLogSafeProtocolUploadKey = "trelwick_safe_protocol_upload";

/// `ZRLogStoredSwitch`: the stored switch dictionary, or an empty pointer
/// when no profile has been stored.
std::shared_ptr<const platform::Dictionary> ZRLogStoredSwitch();

/// `ZRLogUpdateStoredSwitch`: replaces the in-memory dictionary with a copy
/// of `switches` (not persisted).
void ZRLogUpdateStoredSwitch(const platform::Dictionary& switches);

/// Replaces the stored switch dictionary in this process only (nothing is
/// persisted). For tests and for hosts that ship a built-in profile.
void ZRLogSetStoredSwitchForTesting(platform::Dictionary switches);

/// What the stored profile says about one name (a log file name, a business
/// type or a switch key), parsed once per stored profile and name and shared:
/// every reader of an entry asks here, and a record reads all of it from one
/// snapshot. Immutable.
struct ZRLogSwitchPolicy {
  /// The profile has an entry for the name (other than nothing).
  bool hasEntry = false;
  /// The entry is a dictionary.
  bool hasSettings = false;
  /// `ZRLogWriteStatusForType`: no entry YES (NO for "automation2"); an entry
  /// that is no dictionary NO; no "write" YES; else "write" is "yes", "YES",
  /// "true" or "True".
  bool writeStatus = true;
  /// `switchWithKey`: NO only when "write" is a text that is "no" in any case.
  bool writeSwitch = true;
  /// "write" is a text that is "yes" in any case.
  bool writeYes = false;
  /// The text entries of the "send" list, lower-cased, when there is a list.
  std::optional<std::vector<std::string>> sendList;
  /// The name is one of those sent by default ("behavior", "crash", ...).
  bool sendByDefault = false;
  /// `ZRLogTriggerCountForType`.
  std::uint64_t triggerCount = 0;
  /// `ZRLogTimeFilterForFile`.
  std::pair<double, double> timeFilter{0, 0};
  /// Background flushes upload the name's pending list: YES without settings,
  /// else when the first entry of the "event" list is kLogUploadEventEnterBg.
  bool uploadOnEnterBackground = true;
  /// The entry's "level" threshold (1 to 3; 2 when absent or out of range).
  std::int64_t levelThreshold = 2;
  /// "merge" is a text that is "yes" in any case.
  bool merge = false;

  /// Whether records may be sent on the network class `networkClass`
  /// (ZRLogSendStatusForType for a known class).
  bool sendStatusForNetworkClass(std::string_view networkClass) const;
  /// Whether records may be sent on the current network. Never throws.
  bool sendStatus() const;
};

/// The policy of `name` under the stored profile now (one snapshot). Parsed
/// once per stored profile and name; a new profile starts afresh. May throw
/// std::bad_alloc only.
std::shared_ptr<const ZRLogSwitchPolicy> ZRLogSwitchPolicyForName(std::string_view name);

/// The same policy for the write path, without touching its shared count
/// (which every writing thread would otherwise change for every record):
/// valid until this thread's next call of either function. May throw
/// std::bad_alloc only.
const ZRLogSwitchPolicy& ZRLogSwitchPolicyOnThisThread(std::string_view name);

/// `ZRLogSendStatusForType`: whether records of `name` may be sent on the
/// current network: no entry YES; an entry without a "send" list the name's
/// default (YES for "behavior", "crash", "automation", "monitor",
/// "keybiztrace"); else whether the list names "any", the current network
/// class ("WIFI", "2G", "3G", "4G", "mobile"), or for "mobile" any of 2G/3G/4G.
bool ZRLogSendStatusForType(std::string_view name);

/// The network class of the current network: "" offline, "WIFI", "2G", "3G",
/// "4G", or "mobile" for a cellular network of unknown radio technology.
std::string ZRLogCurrentNetworkClass();

/// `ZRLogTriggerCountForType`: the entry's "maxLogCount"; 0 for none (and for
/// a negative or non-numeric value).
std::uint64_t ZRLogTriggerCountForType(std::string_view name);

/// `ZRLogTimeFilterForFile`: the record time window (low, high) of `name`, in
/// seconds since 1970, from a "timeFilter" of exactly two millisecond values;
/// (0, 0) for no window.
std::pair<double, double> ZRLogTimeFilterForFile(std::string_view name);

// --- Configuration server -------------------------------------------------------

/// `ZRLogConfigServerURL`: computed once per process: the preferences string
/// "kConfigServiceSelected" in the wallet's settings build, else
/// ZRLogGetConfigServerURL(); the default configuration address
/// (ZRLogUploadSettings.h) when empty.
std::string ZRLogConfigServerURL();

/// `useSafeURL`: whether uploads and profile fetches use the secure default
/// addresses. ZRLogManager's `useSafeURL` forwards here, and the manager sets
/// it from its external switches (ZRLogSafeURLWithExternalSwitch). Until the
/// first set, it is what the persisted external switches say, so a fetch that
/// starts before the manager exists already goes to the secure address.
bool ZRLogUseSafeURL();
void ZRLogSetUseSafeURL(bool value);
/// The rule of `safeURLWithExternalSwitch:`: YES exactly when the switches'
/// "trelwick_safe_protocol_upload" is "yes" in any case.
bool ZRLogSafeURLWithExternalSwitch(const platform::Dictionary& switches);

/// `profileUpdateTime`: seconds on the absolute time scale (since 2001) when
/// this process last stored a switch profile; 0 until then. ZRLogManager's
/// `profileUpdateTime` forwards here.
double ZRLogProfileUpdateTime();
void ZRLogSetProfileUpdateTime(double value);

/// The address a fetch goes to now: ZRLogConfigServerURL, or the secure
/// default when useSafeURL is on and the address does not hold the
/// test-environment host marker.
std::string ZRLogProfileFetchURL();

/// The fetch query: "userId", "productId", "productVersion" pairs (empty
/// values left out), percent-escaped, joined by "&"; "" when all are empty.
std::string ZRLogSwitchProfileQuery();

/// `ZRLogCheckSwitchProfile`: fetches the profile (GET, 20 s, cached data
/// ignored) and calls `callback` with the decoded message when its "code" is
/// the text "200"; any failure ends the fetch without effect. The callback
/// runs on the URL loader's queue.
void ZRLogCheckSwitchProfile(std::string_view reason, std::function<void(const platform::Value& message)> callback);

/// `ZRLogUpdateSwitchProfile`: with a reason, fetches on a background queue
/// and applies the answer (ZRLogApplySwitchProfileMessage).
void ZRLogUpdateSwitchProfile(std::optional<std::string> reason);
/// `updateSwitchProfile`: the same.
void updateSwitchProfile(std::optional<std::string> reason);

/// Applies a profile message: its "content"/"config" groups flattened into a
/// new stored dictionary (persisted, profileUpdateTime set), then the diagnose
/// parts forwarded. Nothing without "content".
void ZRLogApplySwitchProfileMessage(const platform::Value& message);

/// Flattens the groups of a "config" object and stores the result (memory and
/// preferences, under the switch lock), and sets profileUpdateTime. Nothing when `config` is not a dictionary.
void ZRLogStoreSwitchProfileConfig(const platform::Value& config);

/// `ZRLogForwardDiagnoseProfile`: posts "KNotifiactionForwardDiagnoseProfile"
/// with the "diagnose" entry as user information (even when absent); then,
/// when there is a "config" entry, "KNotifiactionForwardPositiveDiagnoseProfile"
/// with its "positiveDiagnoseLog".
void ZRLogForwardDiagnoseProfile(const platform::Dictionary& forward);

/// `performanceDebugSdkMonitorSwitch`: the preferences boolean "ZRMonitorSwitch".
bool performanceDebugSdkMonitorSwitch();

}  // namespace trelwick
