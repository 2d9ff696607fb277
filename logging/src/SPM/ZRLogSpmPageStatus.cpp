// The page status of the page-id API and of position-id pages.

#include "trelwick/SPM/ZRLogSpmPageStatus.h"

namespace trelwick {

double ZRLogSpmPageStatus::t1() const {
  platform::MutexLock lock(mutex_);
  return t1_;
}

void ZRLogSpmPageStatus::setT1(double value) {
  platform::MutexLock lock(mutex_);
  t1_ = value;
}

bool ZRLogSpmPageStatus::writeingPageEnd() const {
  platform::MutexLock lock(mutex_);
  return writeingPageEnd_;
}

void ZRLogSpmPageStatus::setWriteingPageEnd(bool value) {
  platform::MutexLock lock(mutex_);
  writeingPageEnd_ = value;
}

// Returns the page that was left: with "A" current, moving to "B" returns "A", and moving on to
// "C" returns "B". The old id must be saved before the new one overwrites it.
ZRLogSpmPageStatus::Text ZRLogSpmPageStatus::moveToPage(Text pageId, Text appId) {
  platform::MutexLock lock(mutex_);
  oldPageId_ = std::move(currentPageId_);
  currentPageId_ = std::move(pageId);
  appId_ = std::move(appId);
  return oldPageId_;
}

// Leaves t1_, the app id and the ids kept by moveToPage as they are, so the next move still knows
// its predecessor.
void ZRLogSpmPageStatus::reset() {
  platform::MutexLock lock(mutex_);
  writeingPageEnd_ = false;
  pageId_.reset();
  lastPageId_.reset();
  pageSpmId_.reset();
  lastPageSpmId_.reset();
  hashCode_.reset();
}

}  // namespace trelwick
