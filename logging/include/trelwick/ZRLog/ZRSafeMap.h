#pragma once
// ZRSafeMap: a string-keyed dictionary guarded by a read-write lock; any
// number of readers at once, or one writer. The facade configuration that
// carries the current page context is one.
//
// Values are platform::Value; containers inside them are shared, not copied,
// so a reader that changes a container it got changes the stored one too.

#include <string>
#include <string_view>

#include "platform/Locks.h"
#include "platform/Value.h"

namespace trelwick {

class ZRSafeMap {
 public:
  ZRSafeMap() = default;
  ZRSafeMap(const ZRSafeMap&) = delete;
  ZRSafeMap& operator=(const ZRSafeMap&) = delete;

  /// `objectForKeyedSubscript:` — the value under `key`, or nothing. Read lock.
  platform::Value objectForKeyedSubscript(std::string_view key) const;

  /// `setObject:forKeyedSubscript:` — stores `value` under `key`. A missing
  /// value (nothing) changes nothing: it does not remove the key. Write lock.
  void setObject(platform::Value value, std::string_view key);

  /// `removeObjectForKey:` — write lock.
  void removeObjectForKey(std::string_view key);

  /// Runs `reader` on the inner map under one read lock and answers what it
  /// answers: several values read as one snapshot. `reader` only copies
  /// values out; it must not call back into this map.
  template <class Reader>
  auto read(Reader&& reader) const {
    return lock_.read([&]() REQUIRES_SHARED(lock_) { return reader(static_cast<const platform::Dictionary&>(map_)); });
  }

  /// The inner map's description ("{\n    key = value;\n}", insertion order).
  std::string description() const;

 private:
  mutable platform::ReadWriteLock lock_;
  platform::Dictionary map_ GUARDED_BY(lock_);
};

}  // namespace trelwick
