#pragma once
// ZRLogAutoPageStatus: the one record of where the user is (owned by
// ZRLogAutoContext). Every property is read and replaced as a whole under the
// record's own lock, from any thread.

#include <mutex>
#include <optional>
#include <string>

namespace trelwick {

class ZRLogAutoPageStatus {
 public:
  /// Page id of the last ended page.
  std::string pageId() const;
  void setPageId(std::string value);
  /// Position id of the last ended page.
  std::string pageSpmId() const;
  void setPageSpmId(std::string value);
  /// View id of the last ended page.
  std::string currentViewId() const;
  void setCurrentViewId(std::string value);
  /// Source application of the current page-id page.
  std::string sourceAppId() const;
  void setSourceAppId(std::string value);
  /// Page id of the last started page.
  std::string clickPageId() const;
  void setClickPageId(std::string value);
  /// View id of the last started page.
  std::string clickViewId() const;
  void setClickViewId(std::string value);
  /// Page key of the last started page; nothing initially.
  std::optional<std::string> clickViewKey() const;
  void setClickViewKey(std::optional<std::string> value);
  /// The clickViewId before the last page start.
  std::string lastClickViewId() const;
  void setLastClickViewId(std::string value);

  /// Replaces both halves of `ref` at once (a page end sets them together),
  /// so no reader sees the position id of one page with the page id of another.
  void setPageSpmIdAndPageId(std::string pageSpmId, std::string pageId);

  /// `ref` — pageSpmId + "|" + pageId; "" when that is exactly "|".
  std::string ref() const;

  /// The last ended page: page id, position id and view id.
  struct EndedPage {
    std::string pageId;
    std::string pageSpmId;
    std::string currentViewId;
  };
  /// A page end: makes `page` the last ended page in one step, so that ref
  /// never pairs one page's position id with another one's page id, and
  /// answers the page that was the last ended one before.
  EndedPage replaceEndedPage(EndedPage page);
  /// A page start in one step: clickPageId, clickViewId and clickViewKey take
  /// the new page's values and lastClickViewId the clickViewId before; answers
  /// that clickViewId.
  std::string startClickPage(std::string clickPageId, std::string clickViewId, std::string clickViewKey);

 private:
  mutable std::mutex mutex_;
  std::string pageId_;
  std::string pageSpmId_;
  std::string currentViewId_;
  std::string sourceAppId_;
  std::string clickPageId_;
  std::string clickViewId_;
  std::optional<std::string> clickViewKey_;
  std::string lastClickViewId_;
};

}  // namespace trelwick
