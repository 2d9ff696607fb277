#pragma once
// ZRLogManualContext: the records of manually started pages, by page key (the
// decimal identity number of the page object), and the values of the last
// ended manual page. Every operation runs under the context's own lock:
// manual page calls come from the application, the cleanup from the cleanup
// queue of the automatic tracking. Any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "trelwick/SPM/ZRLogManualPageInfo.h"

namespace trelwick {

class ZRLogManualContext {
 public:
  /// `sharedInstance` — created once on first use; lives for the process.
  static ZRLogManualContext& sharedInstance();

  /// `pageInfoForKey:` — the record of the page key; nothing for "" or none.
  std::shared_ptr<ZRLogManualPageInfo> pageInfoForKey(std::string_view key) const;
  /// `insertPageInfo:forKey:` — stores (or replaces) the record of a non-empty key.
  void insertPageInfo(std::shared_ptr<ZRLogManualPageInfo> info, std::string_view key);
  /// `updatePageInfo:withSpmId:` — with a record and a non-empty position id:
  /// the record's position id and sub-application id (that of the
  /// ZRLogSpmContext page status) are refreshed, then filterPageInfo. The
  /// page id stays.
  void updatePageInfo(const std::shared_ptr<ZRLogManualPageInfo>& info, std::string_view spmId);
  /// `checkWeakPageInfo` — removes every record whose index object is gone.
  void checkWeakPageInfo();
  /// How many records are kept.
  std::size_t pageInfoCount() const;

  /// The last ended manual page: its position id, page id and page object's class name.
  std::string lastPageSpmId() const;
  void setLastPageSpmId(std::string value);
  std::string lastPageId() const;
  void setLastPageId(std::string value);
  std::string lastViewId() const;
  void setLastViewId(std::string value);

  /// The three values of the last ended manual page.
  struct LastPage {
    std::string spmId, pageId, viewId;
  };
  /// Replaces the three values in one step and answers the ones they
  /// replace, so that two pages ending at once each name one earlier end.
  LastPage exchangeLastPage(LastPage page);

  ZRLogManualContext(const ZRLogManualContext&) = delete;
  ZRLogManualContext& operator=(const ZRLogManualContext&) = delete;

 private:
  friend class platform::NoDestructor<ZRLogManualContext>;
  ZRLogManualContext() = default;

  mutable platform::Mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<ZRLogManualPageInfo>> pageInfos_ GUARDED_BY(mutex_);
  std::string lastPageSpmId_ GUARDED_BY(mutex_);
  std::string lastPageId_ GUARDED_BY(mutex_);
  std::string lastViewId_ GUARDED_BY(mutex_);
};

}  // namespace trelwick
