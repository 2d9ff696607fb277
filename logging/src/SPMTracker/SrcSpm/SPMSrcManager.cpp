// The clicked position ids per page object.

#include "trelwick/SPMTracker/SrcSpm/SPMSrcManager.h"

#include "platform/Format.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace trelwick {

// The one instance, built on first use; the static functions of this class reach the two maps
// through it.
SPMSrcManager& SPMSrcManager::shareInstance() {
  static platform::NoDestructor<SPMSrcManager> manager;
  return *manager;
}

// A single mutex guards both maps, so the last and the first click of a page change together.
platform::Mutex& SPMSrcManager::classLock() {
  static platform::NoDestructor<platform::Mutex> mutex;
  return *mutex;
}

std::optional<std::string> SPMSrcManager::hasdCodeKey(const std::shared_ptr<platform::Object>& object) {
  if (!object) return std::nullopt;
  // The hash is printed as a signed number, so one with its top bit set gives a key with a minus
  // sign.
  return platform::stringWithFormat("%zd", static_cast<std::ptrdiff_t>(object->hash()));
}

// Records a click in both maps. After clicks on "a" and then "b" on one page, the last clicked id
// is "b" and the first is still "a".
void SPMSrcManager::updateClickedSpm(std::string_view spmId, const std::shared_ptr<platform::Object>& vc) {
  if (spmId.empty()) return;
  const std::optional<std::string> key = hasdCodeKey(vc);
  if (!key || key->empty()) return;
  SPMSrcManager& self = shareInstance();
  platform::MutexLock lock(classLock());
  self.srcSpmDict_[*key] = std::string(spmId);
  // try_emplace does nothing when the key exists, which is what keeps the first click.
  self.srcFirstSpmDict_.try_emplace(*key, spmId);
}

std::string SPMSrcManager::getClickedSpmInfoWithVC(const std::shared_ptr<platform::Object>& vc) {
  const std::optional<std::string> key = hasdCodeKey(vc);
  if (!key) return {};
  SPMSrcManager& self = shareInstance();
  platform::MutexLock lock(classLock());
  const auto found = self.srcSpmDict_.find(*key);
  return found == self.srcSpmDict_.end() ? std::string() : found->second;
}

std::string SPMSrcManager::getFirstClickedSpmInfoWithVC(const std::shared_ptr<platform::Object>& vc) {
  const std::optional<std::string> key = hasdCodeKey(vc);
  if (!key) return {};
  SPMSrcManager& self = shareInstance();
  platform::MutexLock lock(classLock());
  const auto found = self.srcFirstSpmDict_.find(*key);
  return found == self.srcFirstSpmDict_.end() ? std::string() : found->second;
}

// Forgets both ids, so the next click on this page counts as its first again.
void SPMSrcManager::removeRecordWithVC(const std::shared_ptr<platform::Object>& vc) {
  const std::optional<std::string> key = hasdCodeKey(vc);
  if (!key) return;
  SPMSrcManager& self = shareInstance();
  platform::MutexLock lock(classLock());
  self.srcSpmDict_.erase(*key);
  self.srcFirstSpmDict_.erase(*key);
}

// Asks the logger instead of the maps, so the answer is not tied to a page.
std::string SPMSrcManager::lastClickedSpmId() { return ZRRemoteLogger::lastClickSpm().value_or(std::string()); }

}  // namespace trelwick
