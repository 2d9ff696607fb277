#include "trelwick/ZRLog/ZRLogSetting.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "host/ZRLogToFile.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/NoDestructor.h"
#include "platform/Preferences.h"
#include "platform/Value.h"
#include "trelwick/ZRLog/ZRLogAdditions.h"
#include "trelwick/ZRLog/ZRLogReachability.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"

namespace trelwick {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, the origin of the absolute time scale.
constexpr double kAbsoluteTimeOffset = 978307200.0;

double absoluteNow() { return platform::wallTime() - kAbsoluteTimeOffset; }

// One cached text, read and replaced as one whole reference under a small
// lock of its own (held only to copy or swap the reference). A value counts
// as set only when it is there and non-empty. (std::atomic<std::shared_ptr>
// of libstdc++ 12 releases its internal lock with relaxed order after a load,
// which ThreadSanitizer rightly reports against a concurrent store.)
class CachedString {
 public:
  // The cached text when set; nothing otherwise.
  std::shared_ptr<const std::string> setValue() const {
    std::shared_ptr<const std::string> value;
    {
      std::lock_guard lock(mutex_);
      value = value_;
    }
    if (value && !value->empty()) return value;
    return nullptr;
  }

  void store(std::optional<std::string> value) {
    auto fresh = value ? std::make_shared<const std::string>(std::move(*value)) : nullptr;
    std::lock_guard lock(mutex_);
    value_.swap(fresh);
    // The replaced value is released after the lock, with `fresh`.
  }

  // Stores `value` unless a set value is there already; answers the value in force.
  std::shared_ptr<const std::string> storeIfUnset(std::string value) {
    auto fresh = std::make_shared<const std::string>(std::move(value));
    std::lock_guard lock(mutex_);
    if (!value_ || value_->empty()) value_ = fresh;
    return value_;
  }

  // Replaces the value; answers the one it replaced.
  std::shared_ptr<const std::string> exchange(std::string value) {
    auto fresh = std::make_shared<const std::string>(std::move(value));
    std::lock_guard lock(mutex_);
    value_.swap(fresh);
    return fresh;
  }

  std::mutex& lockForTesting() { return mutex_; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> value_;
};

struct SettingCaches {
  CachedString uuid;
  CachedString wqdid;
  CachedString clientID;
  CachedString userID;
  CachedString systemType;
  CachedString systemVersion;
  CachedString deviceModel;
  CachedString clientVersion;
  CachedString platformID;
  CachedString configServerURL;
  CachedString logServerURL;
  CachedString language;
  // Absolute time of the last UUID made or renewed; 0 until the first.
  std::atomic<double> uuidRenewalTime{0.0};
  // The signed-in user: told apart from the caches, since nothing and "" are
  // both values here.
  std::mutex signedInMutex;
  std::optional<std::string> signedInUserID;  // under signedInMutex
  std::atomic<bool> signedInAuthenticated{false};
};

// Never destroyed: formatters may still read it while the process exits.
SettingCaches& caches() {
  static platform::NoDestructor<SettingCaches> instance;
  return *instance;
}

// The cached getter's rule: a set value is answered at once; otherwise the
// source's answer (even an empty one) replaces the cached value and is answered.
template <class Source>
std::optional<std::string> cachedOr(CachedString& cache, Source&& source) {
  if (auto hit = cache.setValue()) return *hit;
  std::optional<std::string> answer = source();
  cache.store(answer);
  return answer;
}

template <class Source>
std::string cachedText(CachedString& cache, Source&& source) {
  if (auto hit = cache.setValue()) return *hit;
  return cachedOr(cache, std::forward<Source>(source)).value_or(std::string());
}

std::optional<std::string> persistedString(std::string_view key) {
  return platform::Preferences::standard().stringForKey(key);
}

void persistString(std::string_view key, std::string value) {
  auto& prefs = platform::Preferences::standard();
  prefs.set(std::string(key), platform::Value(std::move(value)));
  prefs.synchronize();
}

bool nonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

std::string ZRLogGetUUID() {
  auto& c = caches();
  if (auto hit = c.uuid.setValue()) return *hit;
  auto made = c.uuid.storeIfUnset(ZRLogAdditions::sharedInstance().getBrandNewUUID());
  // Only the caller whose UUID went in sets the renewal time; a concurrent
  // first call that lost answers the winner's UUID.
  double expected = 0.0;
  c.uuidRenewalTime.compare_exchange_strong(expected, absoluteNow());
  return *made;
}

std::string ZRLogGetWQDID() {
  return cachedText(caches().wqdid, [] { return ZRLogAdditions::sharedInstance().WQDID(); });
}

std::optional<std::string> ZRLogGetClientID() {
  auto& cache = caches().clientID;
  if (auto hit = cache.setValue()) return *hit;
  std::optional<std::string> fromHost = ZRLogAdditions::sharedInstance().clientID();
  cache.store(fromHost);
  if (nonEmpty(fromHost)) {
    persistString(kZRLogSettingClientIDKey, *fromHost);
    return fromHost;
  }
  return persistedString(kZRLogSettingClientIDKey);
}

std::string ZRLogGetSystemType() {
  return cachedText(caches().systemType, []() -> std::optional<std::string> { return platform::Device::systemName(); });
}

std::string ZRLogGetSystemVersion() {
  return cachedText(caches().systemVersion,
                    []() -> std::optional<std::string> { return platform::Device::systemVersion(); });
}

std::string ZRLogGetDeviceMode() {
  return cachedText(caches().deviceModel, [] { return ZRLogAdditions::sharedInstance().deviceModel(); });
}

std::optional<std::string> ZRLogGetUserID() {
  std::optional<std::string> candidate = ZRLogAdditions::sharedInstance().userID();
  if (!nonEmpty(candidate)) {
    candidate =
        ZRLogGetSignedInUserAuthenticated() ? ZRLogGetSignedInUserID() : std::optional<std::string>(std::string());
  }
  if (nonEmpty(candidate)) {
    auto& cache = caches().userID;
    auto cached = cache.setValue();
    if (!cached || *cached != *candidate) {
      cache.store(candidate);
      persistString(kZRLogSettingUserIDKey, *candidate);
    }
    return candidate;
  }
  return persistedString(kZRLogSettingUserIDKey);
}

std::optional<std::string> ZRLogGetSignedInUserID() {
  auto& c = caches();
  std::lock_guard lock(c.signedInMutex);
  return c.signedInUserID;
}

void ZRLogSetSignedInUserID(std::optional<std::string> value) {
  auto& c = caches();
  std::lock_guard lock(c.signedInMutex);
  c.signedInUserID.swap(value);
  // The replaced id is released after the lock, with `value`.
}

bool ZRLogExchangeSignedInUserID(std::optional<std::string> value) {
  auto& c = caches();
  std::lock_guard lock(c.signedInMutex);
  if (c.signedInUserID == value) return false;
  c.signedInUserID.swap(value);
  return true;
}

bool ZRLogGetSignedInUserAuthenticated() { return caches().signedInAuthenticated.load(); }

void ZRLogSetSignedInUserAuthenticated(bool value) { caches().signedInAuthenticated.store(value); }

std::mutex& ZRLogSettingCacheLockForTesting() { return caches().clientVersion.lockForTesting(); }

std::string ZRLogGetClientVersion() {
  return cachedText(caches().clientVersion, [] { return ZRLogAdditions::sharedInstance().clientVersion(); });
}

std::string ZRLogGetPlatformID() {
  return cachedText(caches().platformID, [] { return ZRLogAdditions::sharedInstance().platformID(); });
}

std::string ZRLogGetLogServerURL() {
  return cachedText(caches().logServerURL, [] { return ZRLogAdditions::sharedInstance().logServerURL(); });
}

std::string ZRLogGetConfigServerURL() {
  return cachedText(caches().configServerURL, [] { return ZRLogAdditions::sharedInstance().configServerURL(); });
}

std::string ZRLogGetNetwork() {
  std::string name = ZRLogGetNetworkName();
  return name.empty() ? std::string("unkown") : name;
}

std::string ZRLogGetLanguage() {
  std::string language = cachedText(caches().language, [] { return ZRLogAdditions::sharedInstance().language(); });
  return language.empty() ? std::string("unknown") : language;
}

std::string ZRLogGetVoiceOver() { return platform::Accessibility::isVoiceOverRunning() ? "1" : "0"; }

std::string ZRLogGetCarrier() { return ZRLogGetCarrierName(); }

std::string ZRLogGetTimeZone() { return platform::Locale::timeZoneName(); }

void ZRLogSetClientVersion(std::optional<std::string> value) { caches().clientVersion.store(std::move(value)); }

void ZRLogSetPlatformID(std::optional<std::string> value) { caches().platformID.store(std::move(value)); }

void ZRLogSetClientID(std::optional<std::string> value) { caches().clientID.store(std::move(value)); }

void ZRLogSetLanguage(std::optional<std::string> value) { caches().language.store(std::move(value)); }

void ZRLogSetLogServerURL(std::optional<std::string> value) {
  std::string persisted = value.value_or(std::string());
  caches().logServerURL.store(std::move(value));
  persistString(kSettingZRMonitorURL, std::move(persisted));
}

void ZRLogSetConfigServerURL(std::optional<std::string> value) {
  std::string persisted = value.value_or(std::string());
  caches().configServerURL.store(std::move(value));
  persistString(kSettingLogSwitchProfileURL, std::move(persisted));
}

void ZRLogRefreshUUIDIfNeeded() {
  auto& c = caches();
  const double now = absoluteNow();
  const double renewal = c.uuidRenewalTime.load();
  if (renewal > 0.5 && now - renewal < kZRLogUUIDRenewalInterval) return;
  std::string fresh = ZRLogAdditions::sharedInstance().getBrandNewUUID();
  const std::string freshCopy = fresh;
  auto old = c.uuid.exchange(std::move(fresh));
  if (old) {
    internal::ZRLogDiagnosticLine("Update UUID for 30min. UUID_Old = %@, UUID_New = %@", *old, freshCopy);
  } else {
    internal::ZRLogDiagnosticLine("Update UUID for 30min. UUID_Old = %@, UUID_New = %@", nullptr, freshCopy);
  }
  c.uuidRenewalTime.store(now);
}

}  // namespace trelwick
