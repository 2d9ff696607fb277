// The position-id page context.

#include "trelwick/SPM/ZRLogSpmContext.h"

#include <vector>

namespace trelwick {

ZRLogSpmContext& ZRLogSpmContext::sharedInstance() {
  static platform::NoDestructor<ZRLogSpmContext> context;
  return *context;
}

// The two maps always get the same key in one write: dictionary_ holds the page id, map_ a weak
// reference to the page, by which reset later tells whether the page still exists.
void ZRLogSpmContext::setPageId(std::string_view pageId, std::string_view hashCode,
                                const std::shared_ptr<platform::Object>& index) noexcept {
  if (pageId.empty() || hashCode.empty() || !index) return;
  try {
    lock_.write([&]() REQUIRES(lock_) {
      std::string key(hashCode);
      dictionary_[key] = std::string(pageId);
      map_[std::move(key)] = index;
    });
  } catch (...) {
    // Out of memory: the page stays unknown.
  }
}

std::optional<std::string> ZRLogSpmContext::pageIdForHashCode(std::string_view hashCode) const noexcept {
  try {
    return lock_.read([&]() REQUIRES_SHARED(lock_) -> std::optional<std::string> {
      const auto found = dictionary_.find(std::string(hashCode));
      if (found == dictionary_.end()) return std::nullopt;
      return found->second;
    });
  } catch (...) {
    return std::nullopt;
  }
}

// Forgets the page status, but of the pages only those whose object is gone; a living page keeps
// its id. The keys are collected first, as erasing within the loop would invalidate its iterator.
void ZRLogSpmContext::reset() noexcept {
  try {
    lock_.write([&]() REQUIRES(lock_) {
      pageStatus_.reset();
      std::vector<std::string> gone;
      for (const auto& [hashCode, pageId] : dictionary_) {
        const auto index = map_.find(hashCode);
        if (index == map_.end() || index->second.expired()) gone.push_back(hashCode);
      }
      for (const auto& hashCode : gone) {
        dictionary_.erase(hashCode);
        map_.erase(hashCode);
      }
    });
  } catch (...) {
    // Out of memory: the gone pages stay until the next reset.
  }
}

std::optional<std::string> ZRLogSpmContext::lastClickSpm() const {
  platform::MutexLock lock(clickMutex_);
  return lastClickSpm_;
}

void ZRLogSpmContext::setLastClickSpm(std::optional<std::string> spm) {
  platform::MutexLock lock(clickMutex_);
  // Swapped rather than assigned: the old text is freed with the parameter, after the lock is
  // released.
  lastClickSpm_.swap(spm);
}

}  // namespace trelwick
