#pragma once
// ZRMonitorPointManager: the older monitor-point interface and the signed-in
// user. It turns key-value lists and value lists into behavior records
// (ZRRemoteLogger::writeLogWithLogDictionary), translating the key names of
// old clients, and is the host's way to report the signed-in user (held
// beside the client identity, ZRLogSetting.h, where the log lines, the switch
// profile fetch and the uploads read it); a new user id asks for a profile
// update with the reason "login".
//
// Any thread may call any operation; nothing throws.

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NoDestructor.h"
#include "platform/Value.h"

namespace trelwick {

class ZRMonitorPointManager {
 public:
  /// `sharedInstance`: created once on first use; lives for the process.
  static ZRMonitorPointManager& sharedInstance();

  /// `userID` — any thread; ZRLogGetSignedInUserID.
  std::optional<std::string> userID() const;
  void setUserID(std::optional<std::string> value);
  /// `setUserId:` — stores the user id; when it differs from the one held,
  /// asks for a switch profile update with the reason "login" (after
  /// storing, so the fetch already carries the new user).
  void setUserId(std::optional<std::string> value);
  /// `logServerURL` — stored, not used by the library.
  std::optional<std::string> logServerURL() const;
  void setLogServerURL(std::optional<std::string> value);
  /// `hasAuthenticated` — ZRLogGetSignedInUserAuthenticated.
  bool hasAuthenticated() const;
  void setHasAuthenticated(bool value);
  /// `setAuthenticated:`
  void setAuthenticated(bool value) { setHasAuthenticated(value); }
  /// `setURL:` — does nothing.
  void setURL(std::string_view) {}

  /// `uploadLogData` — ZRRemoteLogger::upload.
  void uploadLogData();

  /// `addLogsAndKeys:` — value, key, value, key, ... up to the first
  /// nothing (the list's end stands for it too): the keys translated
  /// (translateKeysForBefore8_3VersionBug) with their values written as one
  /// behavior record. An odd count writes nothing. A key that is not text
  /// is taken by its description; a later equal key replaces the value.
  void addLogsAndKeys(const platform::Array& valuesAndKeys);
  void addLogsAndKeys(std::initializer_list<platform::Value> valuesAndKeys);

  /// `addLogDataWithType:logData:` — the values `actionId`, logData[0],
  /// logData[1], "", "", logData[2], ... fill the behavior fields from
  /// "actionID" on, in line order (actionID, actionStatus, statusMsg, then
  /// bizID and bizVersion empty, currentViewID, lastViewID, logID, ...), as
  /// one behavior record. A list of fewer than two values is padded with ""
  /// to two; a list with more values than fields remain (more than
  /// kMaxLogDataCount) writes nothing.
  void addLogDataWithType(std::string_view actionId, const platform::Array& logData);
  /// The longest list addLogDataWithType takes: the behavior fields from
  /// "actionID" on (38), less the action id and the two empty fields.
  static std::size_t maxLogDataCount();

  /// `translateKeysForBefore8_3VersionBug:` — old key names exchanged for
  /// new ones ("recordTime" "timestamp", "logModleVersion"
  /// "logModelVersion", "actionSeed" "logID", "actionOwnerType"
  /// "actionType", "logOwnerType" "logType", "arg1" "stayDuration", "arg3"
  /// "renderConsume", "arg5" "sourceID", "requestid" "unitID", "wqdid"
  /// "wqdID"); every other key stays.
  static std::vector<std::string> translateKeysForBefore8_3VersionBug(const std::vector<std::string>& keys);

  /// Replaces what setUserId calls to ask for a profile update
  /// (updateSwitchProfile); an empty function puts that back. For tests that
  /// count the requests.
  void setProfileUpdateRequester(std::function<void(std::string reason)> requester);

  ZRMonitorPointManager(const ZRMonitorPointManager&) = delete;
  ZRMonitorPointManager& operator=(const ZRMonitorPointManager&) = delete;

 private:
  friend class platform::NoDestructor<ZRMonitorPointManager>;
  ZRMonitorPointManager() = default;

  mutable std::mutex mutex_;
  std::optional<std::string> logServerURL_;
  std::function<void(std::string reason)> profileUpdateRequester_;
};

}  // namespace trelwick
