/*
 * Stores the ids of the current page and of the current click page for use from several threads.
 * Each accessor takes mutex_ and returns or stores a whole string, so no reference to guarded text
 * gets out. Fields that belong together are changed by setPageSpmIdAndPageId, replaceEndedPage and
 * startClickPage under a single lock; the same change through the single setters could be seen
 * half done.
 */
#include "trelwick/Auto/ZRLogAutoPageStatus.h"

#include <utility>

namespace trelwick {

std::string ZRLogAutoPageStatus::pageId() const {
  std::lock_guard lock(mutex_);
  return pageId_;
}
void ZRLogAutoPageStatus::setPageId(std::string value) {
  std::lock_guard lock(mutex_);
  pageId_ = std::move(value);
}

std::string ZRLogAutoPageStatus::pageSpmId() const {
  std::lock_guard lock(mutex_);
  return pageSpmId_;
}
void ZRLogAutoPageStatus::setPageSpmId(std::string value) {
  std::lock_guard lock(mutex_);
  pageSpmId_ = std::move(value);
}

std::string ZRLogAutoPageStatus::currentViewId() const {
  std::lock_guard lock(mutex_);
  return currentViewId_;
}
void ZRLogAutoPageStatus::setCurrentViewId(std::string value) {
  std::lock_guard lock(mutex_);
  currentViewId_ = std::move(value);
}

std::string ZRLogAutoPageStatus::sourceAppId() const {
  std::lock_guard lock(mutex_);
  return sourceAppId_;
}
void ZRLogAutoPageStatus::setSourceAppId(std::string value) {
  std::lock_guard lock(mutex_);
  sourceAppId_ = std::move(value);
}

std::string ZRLogAutoPageStatus::clickPageId() const {
  std::lock_guard lock(mutex_);
  return clickPageId_;
}
void ZRLogAutoPageStatus::setClickPageId(std::string value) {
  std::lock_guard lock(mutex_);
  clickPageId_ = std::move(value);
}

std::string ZRLogAutoPageStatus::clickViewId() const {
  std::lock_guard lock(mutex_);
  return clickViewId_;
}
void ZRLogAutoPageStatus::setClickViewId(std::string value) {
  std::lock_guard lock(mutex_);
  clickViewId_ = std::move(value);
}

std::optional<std::string> ZRLogAutoPageStatus::clickViewKey() const {
  std::lock_guard lock(mutex_);
  return clickViewKey_;
}
void ZRLogAutoPageStatus::setClickViewKey(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  clickViewKey_ = std::move(value);
}

std::string ZRLogAutoPageStatus::lastClickViewId() const {
  std::lock_guard lock(mutex_);
  return lastClickViewId_;
}
void ZRLogAutoPageStatus::setLastClickViewId(std::string value) {
  std::lock_guard lock(mutex_);
  lastClickViewId_ = std::move(value);
}

// A concurrent ref() sees both old or both new ids, never a mix of the two.
void ZRLogAutoPageStatus::setPageSpmIdAndPageId(std::string pageSpmId, std::string pageId) {
  std::lock_guard lock(mutex_);
  pageSpmId_ = std::move(pageSpmId);
  pageId_ = std::move(pageId);
}

std::string ZRLogAutoPageStatus::ref() const {
  std::lock_guard lock(mutex_);
  if (pageSpmId_.empty() && pageId_.empty()) return {};  // would be exactly "|"
  std::string text;
  text.reserve(pageSpmId_.size() + 1 + pageId_.size());
  text += pageSpmId_;
  // The separator is written even when one side is empty: "a.b" and "p1" give "a.b|p1", and "a.b"
  // alone gives "a.b|".
  text += '|';
  text += pageId_;
  return text;
}

ZRLogAutoPageStatus::EndedPage ZRLogAutoPageStatus::replaceEndedPage(EndedPage page) {
  std::lock_guard lock(mutex_);
  // Each exchange stores the new id and yields the old one, so the three previous ids come from
  // one moment. The initializers must follow the order of EndedPage's fields; being strings,
  // swapped ones would still compile.
  EndedPage previous{std::exchange(pageId_, std::move(page.pageId)),
                     std::exchange(pageSpmId_, std::move(page.pageSpmId)),
                     std::exchange(currentViewId_, std::move(page.currentViewId))};
  return previous;
}

std::string ZRLogAutoPageStatus::startClickPage(std::string clickPageId, std::string clickViewId,
                                                std::string clickViewKey) {
  std::lock_guard lock(mutex_);
  // The outgoing view id becomes the last one: with "A" current, starting "B" leaves "B" current
  // and returns "A". setClickViewId alone does not carry the old id over.
  lastClickViewId_ = std::exchange(clickViewId_, std::move(clickViewId));
  clickPageId_ = std::move(clickPageId);
  clickViewKey_ = std::move(clickViewKey);
  return lastClickViewId_;
}

}  // namespace trelwick
