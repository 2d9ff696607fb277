#include "trelwick/ZRLog/ZRLogSwitch.h"

#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>
#include <utility>

#include "host/ZRLogToFile.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/URL.h"
#include "platform/URLSession.h"
#include "trelwick/Interface/ZRMonitorPointManager.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogReachability.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogUploadSettings.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {

namespace {

using DictionaryPtr = std::shared_ptr<const platform::Dictionary>;

constexpr std::string_view kProfileQueryEscapes = "!*'();:@&=+$,/?%#[]";
// Seconds between 1970 and the absolute time scale's reference date (2001).
constexpr double kAbsoluteTimeOffset = 978307200.0;

struct SwitchState {
  bool loaded = false;
  DictionaryPtr stored;  // empty until a profile is stored or loaded
};

// Touched only inside synchronized(kZRLogSwitchMutex). Never destroyed.
SwitchState& switchState() {
  static platform::NoDestructor<SwitchState> state;
  return *state;
}

DictionaryPtr loadedLocked() {
  SwitchState& state = switchState();
  if (!state.loaded) {
    state.loaded = true;
    if (auto persisted = platform::Preferences::standard().dictionaryForKey(kZRLogUploadSwitchConfigKey)) {
      state.stored = std::make_shared<const platform::Dictionary>(std::move(*persisted));
    }
  }
  return state.stored;
}

const platform::Value* entryFor(const DictionaryPtr& stored, std::string_view name) {
  if (!stored) return nullptr;
  const platform::Value* entry = stored->find(name);
  return entry && !entry->isNothing() ? entry : nullptr;
}

std::string lowerCase(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return false;
  return lowerCase(haystack).find(lowerCase(needle)) != std::string::npos;
}

bool isDefaultSendName(std::string_view name) {
  return name == "behavior" || name == "crash" || name == "automation" || name == "monitor" || name == "keybiztrace";
}

bool isWalletSettingsBuild() {
  const platform::Bundle& bundle = platform::Bundle::main();
  if (!bundle.pathForResource("Settings", "bundle")) return false;
  const platform::Value name = bundle.objectForInfoDictionaryKey("CFBundleName");
  const std::string* text = name.asString();
  return text && *text == "OrsaloWallet";
}

void appendQueryPair(std::string& query, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  query += platform::percentEscape(key, kProfileQueryEscapes);
  query += '=';
  query += platform::percentEscape(value, kProfileQueryEscapes);
  query += '&';
}

}  // namespace

// --- Stored dictionary -----------------------------------------------------------

std::shared_ptr<const platform::Dictionary> ZRLogStoredSwitch() {
  return platform::synchronized(kZRLogSwitchMutex, [] { return loadedLocked(); });
}

void ZRLogUpdateStoredSwitch(const platform::Dictionary& switches) {
  auto copy = std::make_shared<const platform::Dictionary>(switches);
  platform::synchronized(kZRLogSwitchMutex, [&] {
    SwitchState& state = switchState();
    state.loaded = true;
    state.stored = std::move(copy);
  });
}

void ZRLogSetStoredSwitchForTesting(platform::Dictionary switches) { ZRLogUpdateStoredSwitch(switches); }

// --- Policy -------------------------------------------------------------------------

std::string ZRLogCurrentNetworkClass() {
  switch (ZRLogGetCurrentReachabilityStatus()) {
    case 1: return "WIFI";
    case 2: {
      const auto technology = platform::Telephony::currentRadioAccessTechnology();
      switch (technology ? platform::radioAccessTechnologyGeneration(*technology) : 0) {
        case 2: return "2G";
        case 3: return "3G";
        case 4: return "4G";
        default: return "mobile";
      }
    }
    default: return "";
  }
}

bool ZRLogSendStatusForType(std::string_view name) {
  try {
    const DictionaryPtr stored = ZRLogStoredSwitch();
    const platform::Value* entry = entryFor(stored, name);
    if (!entry) return true;
    const auto dict = entry->asDictionary();
    const platform::Value* send = dict ? dict->find("send") : nullptr;
    const auto list = send ? send->asArray() : nullptr;
    if (!list) return isDefaultSendName(name);
    const std::string networkClass = ZRLogCurrentNetworkClass();
    for (const platform::Value& element : *list) {
      const std::string* text = element.asString();
      if (!text) continue;
      if (containsIgnoringCase(*text, "any") || containsIgnoringCase(*text, networkClass)) return true;
      if (networkClass == "mobile" && (containsIgnoringCase(*text, "2G") || containsIgnoringCase(*text, "3G") ||
                                       containsIgnoringCase(*text, "4G"))) {
        return true;
      }
    }
    return false;
  } catch (...) {
    return isDefaultSendName(name);
  }
}

std::uint64_t ZRLogTriggerCountForType(std::string_view name) {
  const DictionaryPtr stored = ZRLogStoredSwitch();
  const platform::Value* entry = entryFor(stored, name);
  const auto dict = entry ? entry->asDictionary() : nullptr;
  const platform::Value* count = dict ? dict->find("maxLogCount") : nullptr;
  if (!count || !(count->isNumber() || count->isString())) return 0;
  // A negative count, or a text that is not a number, is no count.
  const std::int64_t value = count->integerValue();
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

std::pair<double, double> ZRLogTimeFilterForFile(std::string_view name) {
  const DictionaryPtr stored = ZRLogStoredSwitch();
  const platform::Value* entry = entryFor(stored, name);
  const auto dict = entry ? entry->asDictionary() : nullptr;
  const platform::Value* filter = dict ? dict->find("timeFilter") : nullptr;
  const auto list = filter ? filter->asArray() : nullptr;
  if (!list || list->size() != 2) return {0, 0};
  return {(*list)[0].doubleValue() / 1000, (*list)[1].doubleValue() / 1000};
}

// --- Configuration server -----------------------------------------------------------

std::string ZRLogConfigServerURL() {
  static const std::string* url = [] {
    std::string address;
    if (isWalletSettingsBuild()) {
      address = platform::Preferences::standard().stringForKey("kConfigServiceSelected").value_or("");
    } else {
      address = ZRLogGetConfigServerURL();
    }
    if (address.empty()) address = ZRLogDefaultConfigServerURL();
    return new std::string(std::move(address));
  }();
  return *url;
}

std::string ZRLogProfileFetchURL() {
  std::string address = ZRLogConfigServerURL();
  if (address.empty()) return address;
  const std::string marker = ZRLogTestEnvironmentHostMarker();
  if (ZRLogManager::sharedInstance().useSafeURL() && (marker.empty() || address.find(marker) == std::string::npos)) {
    address = ZRLogDefaultSecureConfigServerURL();
  }
  return address;
}

std::string ZRLogSwitchProfileQuery() {
  std::string query;
  appendQueryPair(query, "userId", ZRMonitorPointManager::sharedInstance().userID().value_or(""));
  appendQueryPair(query, "productId", ZRLogGetPlatformID());
  appendQueryPair(query, "productVersion", ZRLogGetClientVersion());
  if (!query.empty()) query.pop_back();
  return query;
}

void ZRLogCheckSwitchProfile(std::string_view /*reason*/,
                             std::function<void(const platform::Value& message)> callback) {
  try {
    std::string address = ZRLogProfileFetchURL();
    if (address.empty()) return;
    const std::string query = ZRLogSwitchProfileQuery();
    if (!query.empty()) address += "?" + query;
    auto url = platform::URL::parse(address);
    if (!url) return;
    platform::URLRequest request(std::move(*url));
    request.cachePolicy = platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
    request.timeoutInterval = 20;
    // One loader per fetch; the running task keeps what it needs.
    auto session = platform::URLSession::create(platform::URLSessionConfiguration::defaultSessionConfiguration());
    auto task = session->dataTaskWithRequest(
        std::move(request),
        [callback = std::move(callback)](const platform::Bytes& data, const std::optional<platform::URLResponse>&,
                                         const std::optional<platform::Error>& error) {
          if (error || data.empty() || !callback) return;
          auto decoded = platform::Value::fromJson(data);
          if (!decoded) return;
          const auto message = decoded.value().asDictionary();
          const platform::Value* code = message ? message->find("code") : nullptr;
          const std::string* text = code ? code->asString() : nullptr;
          if (!text || *text != "200") return;
          callback(decoded.value());
        });
    task->resume();
  } catch (...) {
    internal::reportFailure("ZRLogCheckSwitchProfile");
    // A fetch that cannot be started changes nothing.
  }
}

void ZRLogUpdateSwitchProfile(std::optional<std::string> reason) {
  if (!reason) return;
  platform::DispatchQueue::global()->async([reason = std::move(*reason)] {
    ZRLogCheckSwitchProfile(reason, [](const platform::Value& message) { ZRLogApplySwitchProfileMessage(message); });
  });
}

void updateSwitchProfile(std::optional<std::string> reason) { ZRLogUpdateSwitchProfile(std::move(reason)); }

void ZRLogStoreSwitchProfileConfig(const platform::Value& config) {
  const auto groups = config.asDictionary();
  if (!groups) return;
  platform::Dictionary flat;
  try {
    for (const auto& [groupName, group] : *groups) {
      const auto entries = group.asDictionary();
      if (!entries) continue;
      for (const auto& [key, entry] : *entries) {
        if (!entry.isNothing()) flat.set(key, entry.deepCopy());
      }
    }
  } catch (...) {
    internal::reportFailure("ZRLogStoreSwitchProfileConfig");
    // What was collected so far is stored.
  }
  platform::synchronized(kZRLogSwitchMutex, [&] {
    ZRLogUpdateStoredSwitch(flat);
    auto& preferences = platform::Preferences::standard();
    preferences.set(std::string(kZRLogUploadSwitchConfigKey), platform::Value(flat));
    preferences.synchronize();
  });
  ZRLogManager::sharedInstance().setProfileUpdateTime(platform::wallTime() - kAbsoluteTimeOffset);
}

void ZRLogApplySwitchProfileMessage(const platform::Value& message) {
  try {
    const auto dict = message.asDictionary();
    const platform::Value* content = dict ? dict->find("content") : nullptr;
    if (!content || content->isNothing() || content->isNull()) return;
    const auto contentDict = content->asDictionary();
    if (contentDict) {
      if (const platform::Value* config = contentDict->find("config")) ZRLogStoreSwitchProfileConfig(*config);
    }
    platform::Dictionary forward;
    if (const platform::Value* diagnose = dict->find("diagnose"); diagnose && !diagnose->isNothing()) {
      forward.set("diagnose", *diagnose);
    }
    if (contentDict) {
      if (const platform::Value* positive = contentDict->find("positiveDiagnoseLog")) {
        forward.set("config", platform::Dictionary{{"positiveDiagnoseLog", *positive}});
      }
    }
    ZRLogForwardDiagnoseProfile(forward);
  } catch (...) {
    host::ZRLogToFile("LogMonitor", 20000, "switch profile, apply failed");
  }
}

void ZRLogForwardDiagnoseProfile(const platform::Dictionary& forward) {
  auto& center = platform::NotificationCenter::defaultCenter();
  center.post(std::string(kNotifiactionForwardDiagnoseProfile), nullptr, forward.get("diagnose"));
  if (const platform::Value* config = forward.find("config")) {
    const auto configDict = config->asDictionary();
    center.post(std::string(kNotifiactionForwardPositiveDiagnoseProfile), nullptr,
                configDict ? configDict->get("positiveDiagnoseLog") : platform::Value());
  }
}

bool performanceDebugSdkMonitorSwitch() { return platform::Preferences::standard().boolForKey("ZRMonitorSwitch"); }

}  // namespace trelwick
