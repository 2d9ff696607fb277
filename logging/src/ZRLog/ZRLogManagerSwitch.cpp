// The log manager's external switches: values the host sets by key, kept in
// the preferences store across launches.

#include <cctype>
#include <utility>

#include "platform/DispatchQueue.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"

namespace trelwick {
namespace {

constexpr std::string_view kExternalSwitchDictKey = kZRLogExternalSwitchDictKey;
constexpr std::string_view kSafeProtocolUploadKey = kZRLogSafeProtocolUploadKey;
constexpr std::string_view kExternalSwitchValueChange = "kExternalSwitchValueChange";

}  // namespace

bool ZRLogManager::useSafeURL() const { return ZRLogUseSafeURL(); }

void ZRLogManager::setUseSafeURL(bool v) { ZRLogSetUseSafeURL(v); }

double ZRLogManager::profileUpdateTime() const { return ZRLogProfileUpdateTime(); }

void ZRLogManager::setProfileUpdateTime(double v) { ZRLogSetProfileUpdateTime(v); }

// A lookup that throws counts as switched on, so a policy that cannot be read leaves the key
// enabled rather than passing the exception to the caller.
bool ZRLogManager::switchWithKey(std::string_view key) const {
  try {
    return ZRLogSwitchPolicyForName(key)->writeSwitch;
  } catch (...) {
    return true;
  }
}

// The failure default is the opposite of switchWithKey's: an exception here yields false.
bool ZRLogManager::restoreInterface() const {
  try {
    return ZRLogSwitchPolicyForName("restoreInterface")->writeYes;
  } catch (...) {
    return false;
  }
}

// Until this has run, setExternalSwitchValue drops what it is given, so a write cannot replace the
// stored dictionary before it has been read. The preferences are read before the mutex is taken; a
// store with no entry gives an empty dictionary, which still counts as loaded.
void ZRLogManager::setupExternalSwitch() {
  auto stored = platform::Preferences::standard().dictionaryForKey(kExternalSwitchDictKey);
  std::lock_guard lock(externalSwitchMutex_);
  externalSwitchDict_ = stored ? std::move(*stored) : platform::Dictionary();
  externalSwitchLoaded_ = true;
}

// A missing or empty value removes the key instead of storing an empty string. The notification
// goes out for each call that gets past the two early returns, even when the value is the same as
// before.
void ZRLogManager::setExternalSwitchValue(std::optional<std::string> value, std::string_view key) {
  if (key.empty()) return;
  platform::Dictionary copy;
  {
    std::lock_guard lock(externalSwitchMutex_);
    if (!externalSwitchLoaded_) return;
    if (!value || value->empty()) {
      externalSwitchDict_.remove(key);
    } else {
      externalSwitchDict_.set(std::string(key), platform::Value(std::move(*value)));
    }
    // The whole dictionary is written while the mutex is held, so two concurrent setters cannot
    // save their versions in the wrong order.
    auto& preferences = platform::Preferences::standard();
    preferences.set(std::string(kExternalSwitchDictKey), platform::Value(externalSwitchDict_));
    preferences.synchronize();
    copy = externalSwitchDict_;
  }
  // This works on the copy, with the mutex released, so code reached from here or from the
  // notification may call externalSwitchValueForKey, which locks the same mutex.
  if (key == kSafeProtocolUploadKey) safeURLWithExternalSwitch(copy);
  platform::NotificationCenter::defaultCenter().post(std::string(kExternalSwitchValueChange));
}

std::optional<std::string> ZRLogManager::externalSwitchValueForKey(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(externalSwitchMutex_);
  const platform::Value* value = externalSwitchDict_.find(key);
  // A value of another type in the stored dictionary is treated like a missing key. The text is
  // returned as a copy because the pointer is only valid under the lock.
  const std::string* text = value ? value->asString() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

void ZRLogManager::safeURLWithExternalSwitch(const platform::Dictionary& switches) {
  setUseSafeURL(ZRLogSafeURLWithExternalSwitch(switches));
}

void ZRLogManager::setupListenSyncNotification() {
  // The manager lives for the process: the observation is never removed.
  static platform::NoDestructor<platform::ObserverToken> token(
      platform::NotificationCenter::defaultCenter().addObserver(
          std::string(kZRLogSyncNotification),
          [this](const platform::Notification& notification) { fetchMessage(notification.userInfo); }));
  (void)token;
}

// The lambda captures its own userInfo and not the manager. It looks for {"content": {"config":
// X}} and stores X; if either level is missing or is not a dictionary, nothing is stored.
void ZRLogManager::fetchMessage(const platform::Value& userInfo) {
  platform::DispatchQueue::global()->async([userInfo] {
    const auto info = userInfo.asDictionary();
    const platform::Value* content = info ? info->find("content") : nullptr;
    const auto contentDict = content ? content->asDictionary() : nullptr;
    const platform::Value* config = contentDict ? contentDict->find("config") : nullptr;
    if (config) ZRLogStoreSwitchProfileConfig(*config);
  });
}

}  // namespace trelwick
