/*
 * Keeps the RPC configurations and picks the one a call should use. They live in a map keyed by
 * operation type and two shared slots, all under mutex_, and in the dictionary of the current
 * thread. preferredConfig searches from the most specific to the global one and takes one-time
 * entries out as it returns them. The same object holds the table of retryable operation types:
 * changes go to a mutable map, readers get immutable snapshots, and the table is loaded at
 * construction and saved on background and terminate events if it changed.
 */
#include "nembril/RPC/KMRpcConfigManager.h"

#include <utility>

#include "nembril/Base/KMNetworkConsole.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "platform/NoDestructor.h"
#include "platform/Object.h"
#include "platform/Thread.h"

namespace nembril {

namespace {

constexpr std::string_view kLocalRpcConfigKey = "localRpcConfig";
constexpr std::string_view kTemporaryRpcConfigKey = "temporaryRpcConfig";
constexpr std::string_view kRetryableValue = "1";

// A configuration kept in a thread's dictionary, released with the thread.
class ThreadConfigHolder final : public platform::Object {
 public:
  explicit ThreadConfigHolder(std::shared_ptr<KMRpcConfig> held) : config(std::move(held)) {}
  std::string className() const override { return "KMRpcLocalConfig"; }
  std::shared_ptr<KMRpcConfig> config;
};

std::shared_ptr<KMRpcConfig> threadConfig(std::string_view key) {
  const platform::Value* held = platform::Thread::current().threadDictionary().find(key);
  if (held == nullptr) return nullptr;
  const auto holder = held->asObjectOf<ThreadConfigHolder>();
  return holder ? holder->config : nullptr;
}

// A null config removes the entry, so clearing one and never having set one look the same to
// threadConfig.
void setThreadConfig(std::string_view key, std::shared_ptr<KMRpcConfig> config) {
  platform::Dictionary& dictionary = platform::Thread::current().threadDictionary();
  if (!config) {
    dictionary.remove(key);
    return;
  }
  dictionary.set(std::string(key), platform::Value(std::make_shared<ThreadConfigHolder>(std::move(config))));
}

// Reads and removes in one go, which makes the entry good for a single call. Only the current
// thread's own dictionary is touched, so mutex_ is not involved.
std::shared_ptr<KMRpcConfig> takeThreadConfig(std::string_view key) {
  auto config = threadConfig(key);
  if (config) platform::Thread::current().threadDictionary().remove(key);
  return config;
}

}  // namespace

std::shared_ptr<KMRpcConfig> KMRpcLocalConfigOfCurrentThread() { return threadConfig(kLocalRpcConfigKey); }
void KMRpcSetLocalConfigOfCurrentThread(std::shared_ptr<KMRpcConfig> config) {
  setThreadConfig(kLocalRpcConfigKey, std::move(config));
}
std::shared_ptr<KMRpcConfig> KMRpcTemporaryConfigOfCurrentThread() { return threadConfig(kTemporaryRpcConfigKey); }
void KMRpcSetTemporaryConfigOfCurrentThread(std::shared_ptr<KMRpcConfig> config) {
  setThreadConfig(kTemporaryRpcConfigKey, std::move(config));
}

KMRpcConfigManager::KMRpcConfigManager() : resendMap_(std::make_shared<const platform::Dictionary>()) {
  globalConfig_ = std::make_shared<KMRpcConfig>();
  if (const auto gateway = KMRpcInterface::sharedInstance()->gatewayURL()) {
    globalConfig_->gatewayURL = platform::URL::parse(*gateway);
  }
  loadResendRPCData();
}

KMRpcConfigManager& KMRpcConfigManager::defaultManager() {
  static platform::NoDestructor<KMRpcConfigManager> manager;
  // The static initializer registers the observers once, on the first call and after the manager
  // is built; later calls add no further observers.
  static const bool observing = (manager->saveRetryableOnApplicationEvents(), true);
  (void)observing;
  return *manager;
}

// Both observers call back with a raw this, so the manager must stay alive as long as they are
// registered.
void KMRpcConfigManager::saveRetryableOnApplicationEvents() {
  auto& center = platform::NotificationCenter::defaultCenter();
  backgroundObserver_ = center.addObserver(std::string(platform::kApplicationDidEnterBackgroundNotification),
                                           [this](const platform::Notification&) { saveRetryable(); });
  terminateObserver_ = center.addObserver(std::string(platform::kApplicationWillTerminateNotification),
                                          [this](const platform::Notification&) { saveRetryable(); });
}

std::shared_ptr<KMRpcConfig> KMRpcConfigManager::configForScope(int scope) {
  switch (scope) {
    case KMRpcConfigScopeGlobal: {
      std::lock_guard lock(mutex_);
      return globalConfig_;
    }
    case KMRpcConfigScopeThread: return threadConfig(kLocalRpcConfigKey);
    // Unlike the thread scope above, asking for the temporary one consumes it; a second request on
    // this thread gives null until it is set again.
    case KMRpcConfigScopeTemporary: return takeThreadConfig(kTemporaryRpcConfigKey);
    default: return nullptr;
  }
}

void KMRpcConfigManager::setConfig(std::shared_ptr<KMRpcConfig> config, int scope) {
  // A non-empty operation type wins over the scope: the config goes into the map under that type,
  // replacing an earlier one, and scope is ignored.
  if (config && config->operationType && !config->operationType->empty()) {
    std::lock_guard lock(mutex_);
    // std::move is only a cast here, so the key is read from config before the assignment empties
    // it.
    operationTypeConfigs_[*config->operationType] = std::move(config);
    return;
  }
  switch (scope) {
    case KMRpcConfigScopeGlobal: {
      std::lock_guard lock(mutex_);
      globalConfig_ = std::move(config);
      break;
    }
    case KMRpcConfigScopeGlobalOnce: {
      std::lock_guard lock(mutex_);
      globalOnceConfig_ = std::move(config);
      break;
    }
    case KMRpcConfigScopeThread: setThreadConfig(kLocalRpcConfigKey, std::move(config)); break;
    case KMRpcConfigScopeTemporary: setThreadConfig(kTemporaryRpcConfigKey, std::move(config)); break;
    default: break;
  }
}

// The order of choice is operation type, temporary, thread, once, global. The thread entry is
// taken out too, so it serves one call. When a type entry is found, the others stay untouched for
// a later call. With a temporary and a once configuration set and no thread one, the first call
// gets the temporary one and the next gets the once one.
std::shared_ptr<KMRpcConfig> KMRpcConfigManager::preferredConfig(std::optional<std::string_view> operationType) {
  if (operationType && !operationType->empty()) {
    std::lock_guard lock(mutex_);
    if (const auto found = operationTypeConfigs_.find(*operationType); found != operationTypeConfigs_.end()) {
      return found->second;
    }
  }
  if (auto temporary = takeThreadConfig(kTemporaryRpcConfigKey)) return temporary;
  if (auto local = takeThreadConfig(kLocalRpcConfigKey)) return local;
  std::lock_guard lock(mutex_);
  // Taking the once configuration is one step under the lock: exactly one call gets it.
  if (globalOnceConfig_) return std::exchange(globalOnceConfig_, nullptr);
  return globalConfig_;
}

void KMRpcConfigManager::removeCDNConfig() {
  std::lock_guard lock(mutex_);
  std::erase_if(operationTypeConfigs_, [](const auto& entry) { return entry.second && entry.second->isCDN; });
}

void KMRpcConfigManager::removeResendConfig() {
  std::lock_guard lock(mutex_);
  std::erase_if(operationTypeConfigs_, [](const auto& entry) { return entry.second && entry.second->canResend; });
}

// Callers hold mutex_, which guards resendMutableMap_ and fixes the lock order as mutex_ before
// snapshotMutex_. The copy is made before the second lock, which then covers only the pointer
// swap.
void KMRpcConfigManager::publishResendMapLocked() {
  auto snapshot = std::make_shared<const platform::Dictionary>(resendMutableMap_);
  platform::MutexLock lock(snapshotMutex_);
  resendMap_ = std::move(snapshot);
}

std::shared_ptr<const platform::Dictionary> KMRpcConfigManager::resendMap() const {
  platform::MutexLock lock(snapshotMutex_);
  return resendMap_;
}

void KMRpcConfigManager::loadResendRPCData() {
  resendMapChange_.store(false);
  const platform::Value stored =
      KMRpcInterface::sharedInstance()->getPersistentObjectForKey(kKMRpcRetryableMapKey, false);
  {
    std::lock_guard lock(mutex_);
    const auto dictionary = stored.asDictionary();
    // A stored value that is missing or not a dictionary gives an empty table.
    resendMutableMap_ = dictionary ? *dictionary : platform::Dictionary();
    publishResendMapLocked();
  }
  KMConsolePrint("resendMap:%@", platform::Value(platform::Dictionary(*resendMap())));
}

std::optional<std::string> KMRpcConfigManager::retryableValueOfOperationType(
    std::optional<std::string_view> operationType) const {
  if (!operationType) return std::nullopt;
  const auto snapshot = resendMap();
  // value points into the snapshot, which must stay held until the string is copied out.
  const platform::Value* value = snapshot->find(*operationType);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return *value->asString();
}

void KMRpcConfigManager::addRetryableOperationType(std::optional<std::string_view> operationType,
                                                   std::optional<std::string_view> value) {
  if (!operationType || !value) return;
  // The read of the current entry and the change are one step under the lock, so two callers
  // cannot both decide from the same old entry.
  std::lock_guard lock(mutex_);
  const platform::Value* current = resendMutableMap_.find(*operationType);
  // No change: the entry has the value already, or there is none to remove (only "1" is stored).
  if (current != nullptr ? (current->isString() && *current->asString() == *value) : *value != kRetryableValue) {
    return;
  }
  if (*value == kRetryableValue) {
    resendMutableMap_.set(std::string(*operationType), platform::Value(kRetryableValue));
  } else {
    resendMutableMap_.remove(*operationType);
  }
  publishResendMapLocked();
  // Marked after the publish, so a save that sees the mark also finds the new snapshot. With the
  // two swapped, a save in between would clear the mark and write the old table.
  resendMapChange_.store(true);
}

void KMRpcConfigManager::saveRetryable() {
  // Take the mark before the snapshot: a change after this point marks the map again and is
  // saved next time, instead of being cleared unsaved after this save.
  if (!resendMapChange_.exchange(false)) return;
  const auto snapshot = resendMap();
  KMRpcInterface::sharedInstance()->savePersistentObject(platform::Value(platform::Dictionary(*snapshot)),
                                                         kKMRpcRetryableMapKey, false);
}

}  // namespace nembril
