/*
 * Stores respond times as text, keyed by page object, next to one view id and one action
 * timestamp. A caller builds a key with one of the three key methods, stores a time under it with
 * setRespondTime and reads it back with respondTime. Entries leave through resetWithViewId for one
 * page, or through removeEntriesOfGonePages for owners that no longer exist. One mutex guards the
 * state; building a key needs no lock, as it reads only its argument.
 */
#include "trelwick/Model/ZRLogTrackClickModel.h"

#include <utility>

namespace trelwick {

// Class name plus identity as a signed decimal: class "Home" with identity 4096 gives "Home4096",
// and the key methods append their suffix to that.
std::string ZRLogTrackClickModel::pageIdFromIndex(const host::UIObject& index) {
  return index.className() + std::to_string(static_cast<std::ptrdiff_t>(index.identity()));
}

std::string ZRLogTrackClickModel::actionKeyWithPageId(const host::UIObject& index) {
  return pageIdFromIndex(index) + "_New2_ActionKeyWithPageId";
}

std::string ZRLogTrackClickModel::updateKeyWithPageId(const host::UIObject& index) {
  return pageIdFromIndex(index) + "_New2_UpdateKeyWithPageId";
}

std::string ZRLogTrackClickModel::appearKeyWithPageId(const host::UIObject& index) {
  return pageIdFromIndex(index) + "_New2_AppearKeyWithPageId";
}

std::string ZRLogTrackClickModel::viewId() const {
  platform::MutexLock lock(mutex_);
  return viewId_;
}

void ZRLogTrackClickModel::setViewId(std::string value) {
  platform::MutexLock lock(mutex_);
  viewId_ = std::move(value);
}

std::string ZRLogTrackClickModel::actionTimestamp() const {
  platform::MutexLock lock(mutex_);
  return actionTimestamp_;
}

void ZRLogTrackClickModel::setActionTimestamp(std::string value) {
  platform::MutexLock lock(mutex_);
  actionTimestamp_ = std::move(value);
}

void ZRLogTrackClickModel::setRespondTime(std::string_view time, std::string_view key,
                                          const std::shared_ptr<host::UIObject>& owner) {
  if (time.empty() || key.empty()) return;
  // The flag records whether an owner was given at all. An owner pointer that was never set also
  // counts as expired, so without the flag removeEntriesOfGonePages would drop entries stored
  // without an owner.
  Entry entry{std::string(time), owner, owner != nullptr};
  platform::MutexLock lock(mutex_);
  respondTimeDict_.insert_or_assign(std::string(key), std::move(entry));
}

std::optional<std::string> ZRLogTrackClickModel::respondTime(std::string_view key) const {
  platform::MutexLock lock(mutex_);
  auto found = respondTimeDict_.find(key);
  if (found == respondTimeDict_.end()) return std::nullopt;
  return found->second.time;
}

std::size_t ZRLogTrackClickModel::respondTimeCount() const {
  platform::MutexLock lock(mutex_);
  return respondTimeDict_.size();
}

void ZRLogTrackClickModel::resetWithViewId(const host::UIObject* index) {
  if (!index) return;
  // The keys are computed from the object before the lock is taken; the pointer has to stay valid
  // only for this call.
  const std::string keys[] = {actionKeyWithPageId(*index), updateKeyWithPageId(*index), appearKeyWithPageId(*index)};
  platform::MutexLock lock(mutex_);
  for (const std::string& key : keys) respondTimeDict_.erase(key);
}

std::size_t ZRLogTrackClickModel::removeEntriesOfGonePages() {
  platform::MutexLock lock(mutex_);
  return std::erase_if(respondTimeDict_,
                       [](const auto& item) { return item.second.owned && item.second.owner.expired(); });
}

}  // namespace trelwick
