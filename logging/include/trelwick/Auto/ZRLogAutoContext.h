#pragma once
// ZRLogAutoContext: the automatic tracker's process-wide state: the page
// status, the page records (page key -> ZRLogAutoPageInfo), the updates that
// arrived for a page before its start, the background-time bookkeeping of the
// page being shown, the click model, and the formatter of automatic lines.
//
// The hooks change this state on the main thread; the cleanup queue sweeps
// the records and values of page objects that are gone (checkWeakPageInfo).
// So the page records, the pending updates and the background bookkeeping
// share one lock of the context, and page objects are only ever reached
// through weak references. The page status and the click model lock
// themselves.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/UIObject.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "trelwick/Auto/ZRLogAutoPageInfo.h"
#include "trelwick/Auto/ZRLogAutoPageStatus.h"
#include "trelwick/Model/ZRLogTrackClickModel.h"

namespace trelwick {

class ZRLogFormatter;

/// The values a merge update left for a page whose start was not reported
/// yet (`updatePageIds`, `updateEntityIds`, `updateParamStrings`,
/// `updateABTestInfos` of the page); the page's next end takes them.
struct ZRLogAutoPendingUpdate {
  std::optional<std::string> pageId;
  std::optional<std::string> entityId;
  std::optional<std::string> paramString;
  std::optional<std::string> abTestInfo;
};

/// `backgroundViewInfos`: the page shown when the application went to the
/// background ("view"), when it went ("beginTime", absolute seconds) and the
/// background seconds summed up on that page ("offsetKey").
struct ZRLogAutoBackgroundInfo {
  std::optional<std::string> view;
  std::optional<double> beginTime;
  std::optional<double> offset;
  bool empty() const { return !view && !beginTime && !offset; }
};

class ZRLogAutoContext {
 public:
  /// `sharedInstance`: created once on first use; lives for the process.
  static ZRLogAutoContext& sharedInstance();

  /// `pageStatus`: where the user is. Any thread (the status locks itself).
  ZRLogAutoPageStatus& pageStatus() { return pageStatus_; }
  /// `formatter`: a plain ZRLogFormatter for every automatic line.
  const std::shared_ptr<ZRLogFormatter>& formatter() const { return formatter_; }
  /// `clickModel`: the automatic tracker's click model. Any thread.
  ZRLogTrackClickModel& clickModel() { return clickModel_; }

  // --- Page records (any thread) ----------------------------------------------

  /// `setPageInfo:forKey:` — stores the record under a non-empty key,
  /// replacing the one stored there.
  void setPageInfo(const std::shared_ptr<ZRLogAutoPageInfo>& pageInfo, std::string_view key) noexcept;
  /// `removePageInfoForKey:` — removes the record of a non-empty key.
  void removePageInfoForKey(std::string_view key) noexcept;
  /// `pageInfoForKey:` — the record of a non-empty key, or nothing.
  std::shared_ptr<ZRLogAutoPageInfo> pageInfoForKey(std::string_view key) const noexcept;
  /// How many page records are kept.
  std::size_t pageInfoCount() const noexcept;

  /// `checkWeakPageInfo` — drops the page records whose page object is gone,
  /// and the pending updates and click-model times of page objects that are
  /// gone. On the cleanup queue (any thread).
  void checkWeakPageInfo() noexcept;

  /// The page object of the last automatic page start (what the page
  /// status's clickViewKey names), or nothing once it is gone.
  std::shared_ptr<host::UIObject> lastStartedPage() const;
  void setLastStartedPage(const std::shared_ptr<host::UIObject>& page);

  // --- Pending updates (keyed by the page object's identity number) ------------

  /// Changes the pending values of `page` (made empty first when there are none).
  void updatePendingValues(const std::shared_ptr<host::UIObject>& page,
                           const std::function<void(ZRLogAutoPendingUpdate&)>& change);
  /// Takes the pending values of `page` away (empty values when there are none).
  ZRLogAutoPendingUpdate takePendingValues(const host::UIObject& page);
  /// How many page objects have pending values.
  std::size_t pendingUpdateCount() const;

  // --- Background bookkeeping ---------------------------------------------------

  /// A copy of `backgroundViewInfos`.
  ZRLogAutoBackgroundInfo backgroundViewInfos() const;
  /// Takes `backgroundViewInfos` away, leaving it empty.
  ZRLogAutoBackgroundInfo takeBackgroundViewInfos();

  /// `applicationEnterBackground` / `applicationEnterForeground`: the
  /// background-time bookkeeping of the page being shown, called on the main
  /// queue by the log manager as the last step of entering the background and
  /// of returning to the foreground. Time in the background on one page is
  /// summed up and left out of that page's stay time at its end; a background
  /// period that starts or ends on another page than the one before clears it.
  void applicationEnterBackground();
  void applicationEnterForeground();

  ZRLogAutoContext(const ZRLogAutoContext&) = delete;
  ZRLogAutoContext& operator=(const ZRLogAutoContext&) = delete;

 private:
  friend class platform::NoDestructor<ZRLogAutoContext>;
  ZRLogAutoContext();

  struct Pending {
    std::weak_ptr<host::UIObject> page;
    ZRLogAutoPendingUpdate values;
  };

  ZRLogAutoPageStatus pageStatus_;
  std::shared_ptr<ZRLogFormatter> formatter_;
  ZRLogTrackClickModel clickModel_;

  mutable platform::Mutex mutex_;
  std::map<std::string, std::shared_ptr<ZRLogAutoPageInfo>, std::less<>> pageInfos_ GUARDED_BY(mutex_);
  std::map<std::size_t, Pending> pending_ GUARDED_BY(mutex_);
  ZRLogAutoBackgroundInfo background_ GUARDED_BY(mutex_);
  std::weak_ptr<host::UIObject> lastStartedPage_ GUARDED_BY(mutex_);
};

}  // namespace trelwick
