/*
 * Guards a page record's values with a lock: values() gives a copy, while update() runs a change
 * in place under that lock.
 */
#include "trelwick/Auto/ZRLogAutoPageInfo.h"

namespace trelwick {

bool ZRLogAutoPageInfo::belongsTo(const host::UIObject& object) const {
  // Holding the index for the comparison keeps its address from being reused by another object; a
  // dead index matches nothing.
  const auto index = weakIndex_.lock();
  return index && index.get() == &object;
}

ZRLogAutoPageInfo::Values ZRLogAutoPageInfo::values() const {
  platform::MutexLock lock(mutex_);
  return values_;
}

void ZRLogAutoPageInfo::update(const std::function<void(Values&)>& change) {
  platform::MutexLock lock(mutex_);
  change(values_);
}

void ZRLogAutoPageInfo::filterPageInfo(Values& values) {
  // Texts that are missing are "" already; the three with defaults get theirs.
  if (values.level.empty()) values.level = "2";
  if (values.bizType.empty()) values.bizType = "u";
  if (values.needRpcStr.empty()) values.needRpcStr = "NO";
}

}  // namespace trelwick
