// The log manager's external switches: values the host sets by key, kept in
// the preferences store across launches.

#include <cctype>
#include <utility>

#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "trelwick/ZRLog/ZRLogManager.h"

namespace trelwick {
namespace {

constexpr std::string_view kExternalSwitchDictKey = "zrremotelogger_externalSwitchDict";
constexpr std::string_view kSafeProtocolUploadKey = "trelwick_safe_protocol_upload";
constexpr std::string_view kExternalSwitchValueChange = "kExternalSwitchValueChange";

bool isYes(const platform::Value* value) {
  const std::string* text = value ? value->asString() : nullptr;
  if (!text || text->size() != 3) return false;
  std::string lower;
  for (char c : *text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "yes";
}

}  // namespace

void ZRLogManager::setupExternalSwitch() {
  auto stored = platform::Preferences::standard().dictionaryForKey(kExternalSwitchDictKey);
  std::lock_guard lock(externalSwitchMutex_);
  externalSwitchDict_ = stored ? std::move(*stored) : platform::Dictionary();
  externalSwitchLoaded_ = true;
}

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
    auto& preferences = platform::Preferences::standard();
    preferences.set(std::string(kExternalSwitchDictKey), platform::Value(externalSwitchDict_));
    preferences.synchronize();
    copy = externalSwitchDict_;
  }
  if (key == kSafeProtocolUploadKey) safeURLWithExternalSwitch(copy);
  platform::NotificationCenter::defaultCenter().post(std::string(kExternalSwitchValueChange));
}

std::optional<std::string> ZRLogManager::externalSwitchValueForKey(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(externalSwitchMutex_);
  const platform::Value* value = externalSwitchDict_.find(key);
  const std::string* text = value ? value->asString() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

void ZRLogManager::safeURLWithExternalSwitch(const platform::Dictionary& switches) {
  setUseSafeURL(isYes(switches.find(kSafeProtocolUploadKey)));
}

}  // namespace trelwick
