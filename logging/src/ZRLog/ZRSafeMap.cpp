#include "trelwick/ZRLog/ZRSafeMap.h"

#include <utility>

namespace trelwick {

platform::Value ZRSafeMap::objectForKeyedSubscript(std::string_view key) const {
  return lock_.read([&]() REQUIRES_SHARED(lock_) { return map_.get(key); });
}

void ZRSafeMap::setObject(platform::Value value, std::string_view key) {
  if (value.isNothing()) return;
  lock_.write([&]() REQUIRES(lock_) { map_.set(std::string(key), std::move(value)); });
}

void ZRSafeMap::removeObjectForKey(std::string_view key) {
  lock_.write([&]() REQUIRES(lock_) { map_.remove(key); });
}

std::string ZRSafeMap::description() const {
  // Describe a snapshot, so no description of a stored object runs under the lock.
  platform::Dictionary snapshot = lock_.read([&]() REQUIRES_SHARED(lock_) { return map_; });
  return platform::Value(std::move(snapshot)).description();
}

}  // namespace trelwick
