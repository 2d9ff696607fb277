// The list of known pages.

#include "trelwick/SPM/ZRLogSpmPageList.h"

namespace trelwick {

// Empty text is refused here, which is why containContent can answer false for it without looking
// or taking the lock.
void ZRLogSpmPageList::addContent(std::string_view content) {
  if (content.empty()) return;
  platform::MutexLock lock(mutex_);
  contents_.emplace(content);
}

bool ZRLogSpmPageList::containContent(std::string_view content) const {
  if (content.empty()) return false;
  platform::MutexLock lock(mutex_);
  return contents_.count(std::string(content)) != 0;
}

}  // namespace trelwick
