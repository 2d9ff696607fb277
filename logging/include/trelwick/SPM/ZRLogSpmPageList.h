#pragma once
// ZRLogSpmPageList: the set of page names seen by position-id page starts.
// It only grows. Any thread (the list's own lock).

#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/Locks.h"

namespace trelwick {

class ZRLogSpmPageList {
 public:
  /// `addContent:` — adds a non-empty string.
  void addContent(std::string_view content);
  /// `containContent:` — whether `content` was added before.
  bool containContent(std::string_view content) const;

 private:
  mutable platform::Mutex mutex_;
  std::unordered_set<std::string> contents_ GUARDED_BY(mutex_);
};

}  // namespace trelwick
