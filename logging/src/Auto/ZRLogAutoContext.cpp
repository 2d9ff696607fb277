/*
 * Holds the process-wide state of automatic page tracking: page records under string keys, updates
 * waiting for their page, the page started last and the timing of background periods, all under
 * mutex_. updatePendingValues gathers changes for a page until takePendingValues hands them over
 * once. The two application methods compare the click view held by pageStatus_ with the stored one
 * to decide whether background time counts. checkWeakPageInfo sweeps out entries whose page object
 * is gone.
 */
#include "trelwick/Auto/ZRLogAutoContext.h"

#include <utility>
#include <vector>

#include "platform/NoDestructor.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/SPM/ZRLogSpmUtils.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {

ZRLogAutoContext& ZRLogAutoContext::sharedInstance() {
  // Never destroyed: records may be written while the process exits.
  static platform::NoDestructor<ZRLogAutoContext> context;
  return *context;
}

ZRLogAutoContext::ZRLogAutoContext() : formatter_(std::make_shared<ZRLogFormatter>()) {}

// --- Page records ----------------------------------------------------------------------

void ZRLogAutoContext::setPageInfo(const std::shared_ptr<ZRLogAutoPageInfo>& pageInfo, std::string_view key) noexcept {
  if (!pageInfo || key.empty()) return;
  // Building the key and the map node allocates, and an exception leaving a noexcept method would
  // end the process, so a failure is reported and swallowed here.
  try {
    platform::MutexLock lock(mutex_);
    // A later record under the same key replaces the earlier one.
    pageInfos_.insert_or_assign(std::string(key), pageInfo);
  } catch (...) {
    internal::reportFailure("setPageInfo");
  }
}

void ZRLogAutoContext::removePageInfoForKey(std::string_view key) noexcept {
  if (key.empty()) return;
  platform::MutexLock lock(mutex_);
  if (auto found = pageInfos_.find(key); found != pageInfos_.end()) pageInfos_.erase(found);
}

std::shared_ptr<ZRLogAutoPageInfo> ZRLogAutoContext::pageInfoForKey(std::string_view key) const noexcept {
  if (key.empty()) return nullptr;
  platform::MutexLock lock(mutex_);
  auto found = pageInfos_.find(key);
  return found == pageInfos_.end() ? nullptr : found->second;
}

std::size_t ZRLogAutoContext::pageInfoCount() const noexcept {
  platform::MutexLock lock(mutex_);
  return pageInfos_.size();
}

void ZRLogAutoContext::checkWeakPageInfo() noexcept {
  // The records are released after the lock: a record's last reference may go here.
  std::vector<std::shared_ptr<ZRLogAutoPageInfo>> gone;
  try {
    platform::MutexLock lock(mutex_);
    for (auto it = pageInfos_.begin(); it != pageInfos_.end();) {
      if (it->second && it->second->isIndexGone()) {
        // The record moves into gone before its entry is erased; erasing first would drop the
        // map's reference while mutex_ is held.
        gone.push_back(std::move(it->second));
        it = pageInfos_.erase(it);
      } else {
        ++it;
      }
    }
    // An update whose page died before takePendingValues was called has nobody left to take it and
    // would otherwise pile up.
    std::erase_if(pending_, [](const auto& item) { return item.second.page.expired(); });
  } catch (...) {
    internal::reportFailure("checkWeakPageInfo");
  }
  // Runs once mutex_ is free, and also when the sweep above failed.
  clickModel_.removeEntriesOfGonePages();
}

std::shared_ptr<host::UIObject> ZRLogAutoContext::lastStartedPage() const {
  platform::MutexLock lock(mutex_);
  return lastStartedPage_.lock();
}

void ZRLogAutoContext::setLastStartedPage(const std::shared_ptr<host::UIObject>& page) {
  platform::MutexLock lock(mutex_);
  // Kept as a weak reference, so tracking does not prolong the page's life; lastStartedPage gives
  // null once the page is destroyed.
  lastStartedPage_ = page;
}

// --- Pending updates --------------------------------------------------------------------

void ZRLogAutoContext::updatePendingValues(const std::shared_ptr<host::UIObject>& page,
                                           const std::function<void(ZRLogAutoPendingUpdate&)>& change) {
  if (!page) return;
  platform::MutexLock lock(mutex_);
  Pending& entry = pending_[page->identity()];
  entry.page = page;
  // Successive changes for one page add up in the same entry. The callback runs under mutex_, so
  // calling back into this context from it would lock mutex_ a second time.
  change(entry.values);
}

ZRLogAutoPendingUpdate ZRLogAutoContext::takePendingValues(const host::UIObject& page) {
  platform::MutexLock lock(mutex_);
  auto found = pending_.find(page.identity());
  if (found == pending_.end()) return {};
  // The values leave together with their entry, so a second call for the same page gets default
  // values unless a new update came in between.
  ZRLogAutoPendingUpdate values = std::move(found->second.values);
  pending_.erase(found);
  return values;
}

std::size_t ZRLogAutoContext::pendingUpdateCount() const {
  platform::MutexLock lock(mutex_);
  return pending_.size();
}

// --- Background bookkeeping ------------------------------------------------------------

ZRLogAutoBackgroundInfo ZRLogAutoContext::backgroundViewInfos() const {
  platform::MutexLock lock(mutex_);
  return background_;
}

ZRLogAutoBackgroundInfo ZRLogAutoContext::takeBackgroundViewInfos() {
  platform::MutexLock lock(mutex_);
  // Reading and resetting under one lock means a period's values are handed out only once.
  return std::exchange(background_, ZRLogAutoBackgroundInfo{});
}

void ZRLogAutoContext::applicationEnterBackground() {
  // Read before mutex_ is taken, so the lock of the page status is not acquired while this one is
  // held.
  const std::string current = pageStatus_.clickViewId();
  platform::MutexLock lock(mutex_);
  const std::string stored = background_.view.value_or("");
  if (!current.empty() && !stored.empty() && current != stored) {
    // Another page than the one the last period was on: nothing is kept for this one.
    background_ = {};
    return;
  }
  // With the same view as stored, only the begin time is renewed and the offset gathered so far
  // stays. With no current view, everything is left as it was.
  if (!current.empty()) {
    background_.view = current;
    background_.beginTime = ZRLogAbsoluteTimeNow();
  }
}

void ZRLogAutoContext::applicationEnterForeground() {
  const std::string current = pageStatus_.clickViewId();
  platform::MutexLock lock(mutex_);
  const std::string stored = background_.view.value_or("");
  // Without both views there is nothing to compare, so the stored period is kept unchanged.
  if (current.empty() || stored.empty()) return;
  if (current != stored) {
    background_ = {};
    return;
  }
  if (!background_.beginTime) return;
  const double elapsed = ZRLogAbsoluteTimeNow() - background_.beginTime.value_or(0);
  // Periods on one view add up: in the background from 100 to 130 gives an offset of 30, and again
  // from 200 to 210 makes it 40. A difference of zero or less is ignored, so the offset never
  // shrinks here.
  if (elapsed > 0) background_.offset = background_.offset.value_or(0) + elapsed;
}

}  // namespace trelwick
