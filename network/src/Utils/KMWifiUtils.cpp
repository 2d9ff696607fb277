/*
 * Caches the information of the first Wi-Fi interface that has any, process-wide and under one
 * lock. A cached dictionary is returned until refreshSSIDInfo drops it; a result that is no
 * dictionary doesn't count as cached, so the next call reads the interfaces again.
 */
#include "nembril/Utils/KMWifiUtils.h"

#include "platform/Device.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"

namespace nembril {

namespace {

struct WifiCache {
  platform::Mutex mutex;
  platform::Value info GUARDED_BY(mutex);
};

WifiCache& wifiCache() {
  static platform::NoDestructor<WifiCache> cache;
  return *cache;
}

bool isNonEmptyDictionary(const platform::Value& value) {
  const auto dictionary = value.asDictionary();
  return dictionary && !dictionary->empty();
}

}  // namespace

platform::Value KMWifiUtils::fetchSSIDInfo() {
  WifiCache& cache = wifiCache();
  platform::MutexLock lock(cache.mutex);
  if (cache.info.isDictionary()) return cache.info;
  for (const std::string& interfaceName : platform::WiFi::supportedInterfaces()) {
    cache.info = platform::WiFi::currentNetworkInfo(interfaceName);
    // An empty dictionary doesn't end the search; it is kept only when the last interface gave it.
    if (isNonEmptyDictionary(cache.info)) return cache.info;
  }
  return cache.info;
}

bool KMWifiUtils::isWifiConnected() { return fetchSSIDInfo().isDictionary(); }

void KMWifiUtils::refreshSSIDInfo() {
  WifiCache& cache = wifiCache();
  platform::MutexLock lock(cache.mutex);
  cache.info = platform::Value();
}

}  // namespace nembril
