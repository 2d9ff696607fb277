#pragma once
// ZRLogTrackClickModel: the automatic tracker's click model (one, in
// ZRLogAutoContext). It remembers the page current at the last tap and when
// the tap happened, and per page object the action, update and appear times
// from which the page end computes "respond".
//
// The keys of a page object are built from its class name and its identity
// number (host::UIObject::identity, never reused), so a page object never
// finds the times of another one. A time stored for a page object is released
// with resetWithViewId or, once that object is gone, by the page cleanup
// (removeEntriesOfGonePages). Every operation takes the model's own lock;
// any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/UIObject.h"
#include "platform/Locks.h"

namespace trelwick {

class ZRLogTrackClickModel {
 public:
  /// `pageIdFromIndex:` — the class name followed by the identity number ("Foo42").
  static std::string pageIdFromIndex(const host::UIObject& index);
  /// `actionKeyWithPageId:` — "<pageIdFromIndex>_New2_ActionKeyWithPageId".
  static std::string actionKeyWithPageId(const host::UIObject& index);
  /// `updateKeyWithPageId:` — "<pageIdFromIndex>_New2_UpdateKeyWithPageId".
  static std::string updateKeyWithPageId(const host::UIObject& index);
  /// `appearKeyWithPageId:` — "<pageIdFromIndex>_New2_AppearKeyWithPageId".
  static std::string appearKeyWithPageId(const host::UIObject& index);

  /// `viewId` — class name of the page current at the last click.
  std::string viewId() const;
  void setViewId(std::string value);
  /// `actionTimestamp` — absolute time of the last click, "%f" seconds.
  std::string actionTimestamp() const;
  void setActionTimestamp(std::string value);

  /// `setRespondTime:forKey:` — stores `time` under `key` when both are
  /// non-empty. With `owner`, the entry goes once that page object is gone.
  void setRespondTime(std::string_view time, std::string_view key,
                      const std::shared_ptr<host::UIObject>& owner = nullptr);
  /// The time under `key` of `respondTimeDict`, or nothing.
  std::optional<std::string> respondTime(std::string_view key) const;
  /// How many entries `respondTimeDict` holds.
  std::size_t respondTimeCount() const;
  /// `resetWithViewId:` — removes the action, update and appear keys of `index`
  /// (nothing for no object).
  void resetWithViewId(const host::UIObject* index);
  /// Removes the entries whose page object is gone; answers how many.
  std::size_t removeEntriesOfGonePages();

 private:
  struct Entry {
    std::string time;
    std::weak_ptr<host::UIObject> owner;
    bool owned = false;
  };

  mutable platform::Mutex mutex_;
  std::string viewId_ GUARDED_BY(mutex_);
  std::string actionTimestamp_ GUARDED_BY(mutex_);
  std::map<std::string, Entry, std::less<>> respondTimeDict_ GUARDED_BY(mutex_);
};

}  // namespace trelwick
