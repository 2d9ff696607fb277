#pragma once
// ZRLogAutoClickModel: the business respond model of the page-id page API.
// It remembers the page and time of the user's last control action (fed by
// the control-action notification) and, per page id, the action, update and
// appear times from which the page end computes "respond". Every operation
// runs under the model's own lock; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Locks.h"
#include "platform/Value.h"

namespace trelwick {

class ZRLogAutoClickModel {
 public:
  /// `actionKeyWithPageId:` — "<page id>_ActionClickAuto".
  static std::string actionKeyWithPageId(std::string_view pageId);
  /// `updateKeyWithPageId:` — "<page id>_UpdateResponseAuto".
  static std::string updateKeyWithPageId(std::string_view pageId);
  /// `appearKeyWithPageId:` — "<page id>_AppearAuto".
  static std::string appearKeyWithPageId(std::string_view pageId);

  /// `setAutoBizRespondTime:forKey:` — stores the time text when time and key are non-empty.
  void setAutoBizRespondTime(std::string_view time, std::string_view key);
  /// `setValuesWithDictionary:` — when "ActionControlID" splits on "|" into
  /// exactly two non-empty parts and "ActionClickTimestamp" is non-empty
  /// text: pageId, actionName and actionClickTimestamp take them. Otherwise
  /// nothing changes.
  void setValuesWithDictionary(const platform::Value& userInfo);
  /// `updateRespondTimeWithPageId:` — the absolute time now ("%f") under the update key.
  void updateRespondTimeWithPageId(std::string_view pageId);
  /// `appearWithPageId:` — the absolute time now ("%f") under the appear key.
  void appearWithPageId(std::string_view pageId);
  /// `resetWithPageId:` — removes the action, update and appear keys of a non-empty id.
  void resetWithPageId(std::string_view pageId);

  /// The time text under `key` of `bizRespondTimeDict`, or nothing.
  std::optional<std::string> bizRespondTime(std::string_view key) const;
  /// How many entries `bizRespondTimeDict` holds.
  std::size_t bizRespondTimeCount() const;

  std::optional<std::string> pageId() const;
  std::optional<std::string> actionName() const;
  std::optional<std::string> actionClickTimestamp() const;
  std::string spmInfo() const;
  void setSpmInfo(std::string value);

 private:
  void stampNow(std::string key);

  mutable platform::Mutex mutex_;
  std::optional<std::string> pageId_ GUARDED_BY(mutex_);
  std::optional<std::string> actionName_ GUARDED_BY(mutex_);
  std::optional<std::string> actionClickTimestamp_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::string> bizRespondTimeDict_ GUARDED_BY(mutex_);
  std::string spmInfo_ GUARDED_BY(mutex_);
};

}  // namespace trelwick
