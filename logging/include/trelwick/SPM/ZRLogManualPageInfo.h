#pragma once
// ZRLogManualPageInfo: one manually started page (kept by ZRLogManualContext).
// Every property is read and replaced as a whole under the record's own lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Locks.h"
#include "platform/Object.h"

namespace trelwick {

class ZRLogManualPageInfo {
 public:
  /// `createPageInfoWithSpmId:index:` — a record for a page starting now:
  /// its page id (ZRLogSpmUtils, separator "__"), position id, index object
  /// (weakly), the sub-application id of the ZRLogSpmContext page status, the
  /// last clicked position id as referSpm, the encoded start time and t1 =
  /// the absolute time now; then filterPageInfo.
  static std::shared_ptr<ZRLogManualPageInfo> createPageInfoWithSpmId(std::string_view spmId,
                                                                      const std::shared_ptr<platform::Object>& index);
  /// `filterPageInfo:` — pageId, pageSpmId, startTime and appId nothing
  /// become ""; t1 nothing becomes 0. referSpm, didEnd and weakIndex stay.
  static void filterPageInfo(ZRLogManualPageInfo& info);

  std::shared_ptr<platform::Object> weakIndex() const;
  void setWeakIndex(const std::shared_ptr<platform::Object>& index);
  /// Whether the index object is gone (or was never given).
  bool indexIsGone() const;
  std::optional<std::string> pageId() const;
  void setPageId(std::optional<std::string> value);
  std::optional<std::string> pageSpmId() const;
  void setPageSpmId(std::optional<std::string> value);
  std::optional<double> t1() const;
  void setT1(std::optional<double> value);
  std::optional<std::string> startTime() const;
  void setStartTime(std::optional<std::string> value);
  std::optional<std::string> appId() const;
  void setAppId(std::optional<std::string> value);
  bool didEnd() const;
  void setDidEnd(bool value);
  std::optional<std::string> referSpm() const;
  void setReferSpm(std::optional<std::string> value);

 private:
  mutable platform::Mutex mutex_;
  std::weak_ptr<platform::Object> weakIndex_ GUARDED_BY(mutex_);
  std::optional<std::string> pageId_ GUARDED_BY(mutex_);
  std::optional<std::string> pageSpmId_ GUARDED_BY(mutex_);
  std::optional<double> t1_ GUARDED_BY(mutex_);
  std::optional<std::string> startTime_ GUARDED_BY(mutex_);
  std::optional<std::string> appId_ GUARDED_BY(mutex_);
  bool didEnd_ GUARDED_BY(mutex_) = false;
  std::optional<std::string> referSpm_ GUARDED_BY(mutex_);
};

}  // namespace trelwick
