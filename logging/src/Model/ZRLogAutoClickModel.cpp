// The business respond model of the page-id page API.

#include "trelwick/Model/ZRLogAutoClickModel.h"

#include "platform/Format.h"
#include "trelwick/SPM/ZRLogSpmUtils.h"

namespace trelwick {
namespace {

// The page id is the only part that varies: "p1" gives "p1_AppearAuto" for the appear key.
// resetWithPageId rebuilds the same keys, so a suffix must be changed in one place only, its key
// method.
std::string keyOf(std::string_view pageId, std::string_view suffix) {
  std::string key;
  key.reserve(pageId.size() + suffix.size());
  key.append(pageId).append(suffix);
  return key;
}

}  // namespace

std::string ZRLogAutoClickModel::actionKeyWithPageId(std::string_view pageId) {
  return keyOf(pageId, "_ActionClickAuto");
}
std::string ZRLogAutoClickModel::updateKeyWithPageId(std::string_view pageId) {
  return keyOf(pageId, "_UpdateResponseAuto");
}
std::string ZRLogAutoClickModel::appearKeyWithPageId(std::string_view pageId) { return keyOf(pageId, "_AppearAuto"); }

// The key is taken as given, not built from a page id, so the caller passes the result of one of
// the key methods if resetWithPageId is to find the entry. A second time for the same key replaces
// the first.
void ZRLogAutoClickModel::setAutoBizRespondTime(std::string_view time, std::string_view key) {
  if (time.empty() || key.empty()) return;
  platform::MutexLock lock(mutex_);
  bizRespondTimeDict_[std::string(key)] = std::string(time);
}

// Takes over a click only when it is complete. Every test runs before the first assignment, so bad
// input leaves the previous click untouched, and one lock makes the three fields change together.
void ZRLogAutoClickModel::setValuesWithDictionary(const platform::Value& userInfo) {
  const auto entries = userInfo.asDictionary();
  if (!entries) return;
  // Kept in named locals because asString gives a pointer, which is used until the end of the
  // method.
  const platform::Value controlValue = entries->get("ActionControlID");
  const platform::Value timestampValue = entries->get("ActionClickTimestamp");
  const std::string* controlId = controlValue.asString();
  const std::string* timestamp = timestampValue.asString();
  if (!controlId || !timestamp || timestamp->empty()) return;
  // Exactly one bar is accepted: "p1|buy" splits into page "p1" and action "buy", while "p1",
  // "p1|buy|x", "|buy" and "p1|" are refused.
  const std::size_t bar = controlId->find('|');
  if (bar == std::string::npos || controlId->find('|', bar + 1) != std::string::npos) return;
  std::string page = controlId->substr(0, bar);
  std::string action = controlId->substr(bar + 1);
  if (page.empty() || action.empty()) return;
  platform::MutexLock lock(mutex_);
  pageId_ = std::move(page);
  actionName_ = std::move(action);
  actionClickTimestamp_ = *timestamp;
}

// The time is read and formatted before the lock is taken, which keeps the locked part down to the
// store itself.
void ZRLogAutoClickModel::stampNow(std::string key) {
  std::string now = platform::stringWithFormat("%f", ZRLogAbsoluteTimeNow());
  platform::MutexLock lock(mutex_);
  bizRespondTimeDict_[std::move(key)] = std::move(now);
}

void ZRLogAutoClickModel::updateRespondTimeWithPageId(std::string_view pageId) {
  if (!pageId.empty()) stampNow(updateKeyWithPageId(pageId));
}

void ZRLogAutoClickModel::appearWithPageId(std::string_view pageId) {
  if (!pageId.empty()) stampNow(appearKeyWithPageId(pageId));
}

// All three keys go under one lock, so no reader finds a page half reset. A key that was not
// stored is no error, and the click fields stay as they are.
void ZRLogAutoClickModel::resetWithPageId(std::string_view pageId) {
  if (pageId.empty()) return;
  platform::MutexLock lock(mutex_);
  bizRespondTimeDict_.erase(actionKeyWithPageId(pageId));
  bizRespondTimeDict_.erase(updateKeyWithPageId(pageId));
  bizRespondTimeDict_.erase(appearKeyWithPageId(pageId));
}

// nullopt means that nothing is stored under the key; an empty time cannot be the reason, since
// setAutoBizRespondTime refuses one.
std::optional<std::string> ZRLogAutoClickModel::bizRespondTime(std::string_view key) const {
  platform::MutexLock lock(mutex_);
  const auto found = bizRespondTimeDict_.find(std::string(key));
  if (found == bizRespondTimeDict_.end()) return std::nullopt;
  return found->second;
}

std::size_t ZRLogAutoClickModel::bizRespondTimeCount() const {
  platform::MutexLock lock(mutex_);
  return bizRespondTimeDict_.size();
}

// Each getter locks for itself, so values read by separate calls can belong to different clicks.
std::optional<std::string> ZRLogAutoClickModel::pageId() const {
  platform::MutexLock lock(mutex_);
  return pageId_;
}

std::optional<std::string> ZRLogAutoClickModel::actionName() const {
  platform::MutexLock lock(mutex_);
  return actionName_;
}

std::optional<std::string> ZRLogAutoClickModel::actionClickTimestamp() const {
  platform::MutexLock lock(mutex_);
  return actionClickTimestamp_;
}

std::string ZRLogAutoClickModel::spmInfo() const {
  platform::MutexLock lock(mutex_);
  return spmInfo_;
}

void ZRLogAutoClickModel::setSpmInfo(std::string value) {
  platform::MutexLock lock(mutex_);
  spmInfo_ = std::move(value);
}

}  // namespace trelwick
