// The records of manually started pages.

#include "trelwick/SPM/ZRLogManualContext.h"

#include <utility>
#include <vector>

#include "trelwick/SPM/ZRLogSpmContext.h"

namespace trelwick {

ZRLogManualContext& ZRLogManualContext::sharedInstance() {
  static platform::NoDestructor<ZRLogManualContext> context;
  return *context;
}

// Returns shared ownership, so the record stays usable after the lock is released, even if
// checkWeakPageInfo drops it from the map meanwhile.
std::shared_ptr<ZRLogManualPageInfo> ZRLogManualContext::pageInfoForKey(std::string_view key) const {
  if (key.empty()) return nullptr;
  platform::MutexLock lock(mutex_);
  const auto found = pageInfos_.find(std::string(key));
  return found == pageInfos_.end() ? nullptr : found->second;
}

// A page started again under the same key replaces its earlier record.
void ZRLogManualContext::insertPageInfo(std::shared_ptr<ZRLogManualPageInfo> info, std::string_view key) {
  if (!info || key.empty()) return;
  platform::MutexLock lock(mutex_);
  pageInfos_[std::string(key)] = std::move(info);
}

// Changes the record in place and does not add it to the map. The record's own mutex is taken
// inside the setters while mutex_ is held, so the order is context first, record second; code
// holding a record's lock must not call in here.
void ZRLogManualContext::updatePageInfo(const std::shared_ptr<ZRLogManualPageInfo>& info, std::string_view spmId) {
  if (!info || spmId.empty()) return;
  platform::MutexLock lock(mutex_);
  info->setPageSpmId(std::string(spmId));
  info->setAppId(ZRLogSpmContext::sharedInstance().pageStatus().appId());
  ZRLogManualPageInfo::filterPageInfo(*info);
}

// A record created without an index counts as gone too, and leaves at the next check.
void ZRLogManualContext::checkWeakPageInfo() {
  platform::MutexLock lock(mutex_);
  std::vector<std::string> gone;
  for (const auto& [key, info] : pageInfos_) {
    if (info && info->indexIsGone()) gone.push_back(key);
  }
  // Erased in a second pass, because erasing inside the loop above would invalidate the iterator
  // it stands on.
  for (const auto& key : gone) pageInfos_.erase(key);
}

std::size_t ZRLogManualContext::pageInfoCount() const {
  platform::MutexLock lock(mutex_);
  return pageInfos_.size();
}

std::string ZRLogManualContext::lastPageSpmId() const {
  platform::MutexLock lock(mutex_);
  return lastPageSpmId_;
}

void ZRLogManualContext::setLastPageSpmId(std::string value) {
  platform::MutexLock lock(mutex_);
  lastPageSpmId_ = std::move(value);
}

std::string ZRLogManualContext::lastPageId() const {
  platform::MutexLock lock(mutex_);
  return lastPageId_;
}

void ZRLogManualContext::setLastPageId(std::string value) {
  platform::MutexLock lock(mutex_);
  lastPageId_ = std::move(value);
}

std::string ZRLogManualContext::lastViewId() const {
  platform::MutexLock lock(mutex_);
  return lastViewId_;
}

void ZRLogManualContext::setLastViewId(std::string value) {
  platform::MutexLock lock(mutex_);
  lastViewId_ = std::move(value);
}

// Swaps the three values under one lock, so that pages starting at the same time each get a
// complete predecessor. With A stored, passing B returns A, and passing C next returns B; separate
// getters and setters could mix the parts of two pages.
ZRLogManualContext::LastPage ZRLogManualContext::exchangeLastPage(LastPage page) {
  platform::MutexLock lock(mutex_);
  LastPage previous{std::exchange(lastPageSpmId_, std::move(page.spmId)),
                    std::exchange(lastPageId_, std::move(page.pageId)),
                    std::exchange(lastViewId_, std::move(page.viewId))};
  return previous;
}

}  // namespace trelwick
