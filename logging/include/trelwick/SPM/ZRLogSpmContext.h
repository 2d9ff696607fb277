#pragma once
// ZRLogSpmContext: the process-wide position-id page context: hash-code text
// -> page id, hash-code text -> the page's index object (held weakly), the
// page status of the page-id API, the list of known pages, and the last
// clicked position id (which ZRRemoteLogger::lastClickSpm forwards to).
//
// The two maps are guarded by the context's read-write lock (shared for
// pageIdForHashCode, exclusive for setPageId and reset); the page status, the
// page list and the last clicked position id lock themselves. Any thread.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/Object.h"
#include "trelwick/SPM/ZRLogSpmPageList.h"
#include "trelwick/SPM/ZRLogSpmPageStatus.h"

namespace trelwick {

class ZRLogSpmContext {
 public:
  /// `sharedInstance` — created once on first use; lives for the process.
  static ZRLogSpmContext& sharedInstance();

  /// `setPageId:hashCode:index:` — stores page id and index object under the
  /// hash code when page id and hash code are non-empty and the index is given.
  void setPageId(std::string_view pageId, std::string_view hashCode,
                 const std::shared_ptr<platform::Object>& index) noexcept;
  /// `pageIdForHashCode:` — the page id stored under the hash code, or nothing.
  std::optional<std::string> pageIdForHashCode(std::string_view hashCode) const noexcept;
  /// `reset` — resets the page status and drops the page ids whose index object is gone.
  void reset() noexcept;

  ZRLogSpmPageStatus& pageStatus() { return pageStatus_; }
  ZRLogSpmPageList& pageList() { return pageList_; }

  /// The last clicked position id (`lastClickSpm`); nothing initially.
  std::optional<std::string> lastClickSpm() const;
  void setLastClickSpm(std::optional<std::string> spm);

  ZRLogSpmContext(const ZRLogSpmContext&) = delete;
  ZRLogSpmContext& operator=(const ZRLogSpmContext&) = delete;

 private:
  friend class platform::NoDestructor<ZRLogSpmContext>;
  ZRLogSpmContext() = default;

  mutable platform::ReadWriteLock lock_;
  std::unordered_map<std::string, std::weak_ptr<platform::Object>> map_ GUARDED_BY(lock_);
  std::unordered_map<std::string, std::string> dictionary_ GUARDED_BY(lock_);
  ZRLogSpmPageStatus pageStatus_;
  ZRLogSpmPageList pageList_;
  mutable platform::Mutex clickMutex_;
  std::optional<std::string> lastClickSpm_ GUARDED_BY(clickMutex_);
};

}  // namespace trelwick
