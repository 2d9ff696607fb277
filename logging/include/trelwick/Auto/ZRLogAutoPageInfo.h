#pragma once
// ZRLogAutoPageInfo: one appearance of one automatically tracked page, made
// at the page start and kept in ZRLogAutoContext until the cleanup finds its
// page object gone.
//
// The page object is held only weakly (weakIndex, fixed at construction), so
// the cleanup queue may ask whether it is gone while the main thread works
// with the record. The record's other values are read and written as a
// whole (values() / update), under the record's own lock, from any thread.

#include <functional>
#include <memory>
#include <string>

#include "host/UIObject.h"
#include "platform/Locks.h"

namespace trelwick {

class ZRLogAutoPageInfo {
 public:
  struct Values {
    std::string abTestInfo;
    std::string entityId;
    /// The page's position id (or its substitute).
    std::string spmId;
    /// The page parameters as "k=v^k=v".
    std::string paramString;
    /// Page id with separator "__".
    std::string pageId;
    /// Absolute time of the start, seconds (0 for none).
    double t1 = 0;
    /// Start time in milliseconds since 1970, encoded with c10to64.
    std::string startTime;
    /// "1", "2" or "3".
    std::string level;
    /// "u" when the context gave none.
    std::string bizType;
    std::string xPath;
    /// Line header of the page's record ("D-AM" unless the parameters give one).
    std::string header;
    /// "YES" or "NO".
    std::string needRpcStr;
    /// Start time as "yyyy-MM-dd HH:mm:ss:SSS".
    std::string startTimeString;
    /// Sub-application id current at the start.
    std::string appId;
    /// Set once the page-end record has been written.
    bool didEnd = false;
    /// Web page address of a web-container page.
    std::string h5PageURL;
  };

  explicit ZRLogAutoPageInfo(const std::shared_ptr<host::UIObject>& index) : weakIndex_(index) {}
  ZRLogAutoPageInfo(const ZRLogAutoPageInfo&) = delete;
  ZRLogAutoPageInfo& operator=(const ZRLogAutoPageInfo&) = delete;

  /// `weakIndex` — the page object, or nothing once it is destroyed. Any thread.
  std::shared_ptr<host::UIObject> weakIndex() const { return weakIndex_.lock(); }
  /// Whether the page object is gone. Any thread.
  bool isIndexGone() const { return weakIndex_.expired(); }
  /// Whether the record belongs to `object` (its page object is that very object).
  bool belongsTo(const host::UIObject& object) const;

  /// A copy of the values.
  Values values() const;
  /// Changes the values in one step; `change` must not call back into the record.
  void update(const std::function<void(Values&)>& change);

  /// `filterPageInfo:` — in place: missing texts stay "" except level ("2"),
  /// bizType ("u") and needRpcStr ("NO"); header, appId, h5PageURL, didEnd
  /// and the page object are left alone.
  static void filterPageInfo(Values& values);

 private:
  const std::weak_ptr<host::UIObject> weakIndex_;
  mutable platform::Mutex mutex_;
  Values values_ GUARDED_BY(mutex_);
};

}  // namespace trelwick
