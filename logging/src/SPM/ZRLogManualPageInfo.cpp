// The record of one manually started page.

#include "trelwick/SPM/ZRLogManualPageInfo.h"

#include "trelwick/SPM/ZRLogSpmContext.h"
#include "trelwick/SPM/ZRLogSpmUtils.h"

namespace trelwick {

// The record refers to its index weakly and so does not keep the page alive.
std::shared_ptr<ZRLogManualPageInfo> ZRLogManualPageInfo::createPageInfoWithSpmId(
    std::string_view spmId, const std::shared_ptr<platform::Object>& index) {
  auto info = std::make_shared<ZRLogManualPageInfo>();
  ZRLogSpmContext& context = ZRLogSpmContext::sharedInstance();
  info->setWeakIndex(index);
  info->setPageSpmId(std::string(spmId));
  // Gives nullopt when there is no device id or building the id fails; filterPageInfo below turns
  // that into empty text.
  info->setPageId(ZRLogSpmUtils::pageIdWithSeparator(kZRLogPageIdSeparator, spmId));
  info->setAppId(context.pageStatus().appId());
  info->setReferSpm(context.lastClickSpm());
  // Start time is kept twice: as base-64 text of the milliseconds here, and as a number in t1.
  info->setStartTime(ZRLogSpmUtils::c10to64(ZRLogSpmUtils::currentMilliseconds()));
  info->setT1(ZRLogAbsoluteTimeNow());
  // Has to come last, after every setter that may have stored nullopt.
  filterPageInfo(*info);
  return info;
}

// Gives the listed fields a value, empty text or 0.0, where they have none, and leaves set ones
// alone. referSpm_ is not among them, so it can stay nullopt when there was no click before. Takes
// the record's lock, so it must not be called with that lock held.
void ZRLogManualPageInfo::filterPageInfo(ZRLogManualPageInfo& info) {
  platform::MutexLock lock(info.mutex_);
  for (std::optional<std::string>* text : {&info.pageId_, &info.pageSpmId_, &info.startTime_, &info.appId_}) {
    if (!*text) text->emplace();
  }
  if (!info.t1_) info.t1_ = 0.0;
}

// The caller gets a strong reference, which keeps the index alive while in use, or null once it is
// gone.
std::shared_ptr<platform::Object> ZRLogManualPageInfo::weakIndex() const {
  platform::MutexLock lock(mutex_);
  return weakIndex_.lock();
}

void ZRLogManualPageInfo::setWeakIndex(const std::shared_ptr<platform::Object>& index) {
  platform::MutexLock lock(mutex_);
  weakIndex_ = index;
}

// Also true when no index was ever set.
bool ZRLogManualPageInfo::indexIsGone() const {
  platform::MutexLock lock(mutex_);
  return weakIndex_.expired();
}

// Getters return copies, so no reference to a field escapes the lock. The type is a single macro
// argument: one with a comma outside parentheses, such as a map, would be split in two.
#define TRELWICK_MANUAL_PAGE_PROPERTY(Type, getter, setter, field) \
  Type ZRLogManualPageInfo::getter() const {                       \
    platform::MutexLock lock(mutex_);                              \
    return field;                                                  \
  }                                                                \
  void ZRLogManualPageInfo::setter(Type value) {                   \
    platform::MutexLock lock(mutex_);                              \
    field = std::move(value);                                      \
  }

TRELWICK_MANUAL_PAGE_PROPERTY(std::optional<std::string>, pageId, setPageId, pageId_)
TRELWICK_MANUAL_PAGE_PROPERTY(std::optional<std::string>, pageSpmId, setPageSpmId, pageSpmId_)
TRELWICK_MANUAL_PAGE_PROPERTY(std::optional<double>, t1, setT1, t1_)
TRELWICK_MANUAL_PAGE_PROPERTY(std::optional<std::string>, startTime, setStartTime, startTime_)
TRELWICK_MANUAL_PAGE_PROPERTY(std::optional<std::string>, appId, setAppId, appId_)
TRELWICK_MANUAL_PAGE_PROPERTY(bool, didEnd, setDidEnd, didEnd_)
TRELWICK_MANUAL_PAGE_PROPERTY(std::optional<std::string>, referSpm, setReferSpm, referSpm_)

#undef TRELWICK_MANUAL_PAGE_PROPERTY

}  // namespace trelwick
