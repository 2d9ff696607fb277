#pragma once
// Chooses the configuration of each remote call from four scopes and a per-operation-type table,
// and keeps the retryable map (the operation types the gateway declared safe to send again).
//
// Scopes: global (until replaced), global once (taken by the next call on any thread), thread
// and temporary (taken by the next call on the thread that set them; kept with the thread and
// released with it). A configuration whose operationType is set goes to the table instead and
// serves every call of that type.
//
// The retryable map is loaded from KMRpcInterface's persistence when the manager is made, read
// by every call as an immutable snapshot, changed under the manager's lock, and saved by
// saveRetryable (on background and terminate) only after a change.
//
// Thread-safe.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nembril/RPC/KMRpcConfig.h"
#include "platform/Locks.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace nembril {

inline constexpr int KMRpcConfigScopeGlobal = 0;
inline constexpr int KMRpcConfigScopeGlobalOnce = 1;
inline constexpr int KMRpcConfigScopeThread = 2;
inline constexpr int KMRpcConfigScopeTemporary = 3;

class KMRpcConfigManager {
 public:
  /// `init`: the global configuration with the gateway of KMRpcInterface, an empty table, and
  /// the retryable map loaded.
  KMRpcConfigManager();
  KMRpcConfigManager(const KMRpcConfigManager&) = delete;
  KMRpcConfigManager& operator=(const KMRpcConfigManager&) = delete;

  /// The manager of the default client, made on first use; lives for the process. It saves the
  /// retryable map when the application enters the background and when it terminates.
  static KMRpcConfigManager& defaultManager();

  /// Saves the retryable map (saveRetryable) on every background and terminate notification of
  /// the default notification center, until the manager goes away.
  void saveRetryableOnApplicationEvents();

  /// `configForScope:`: global; thread (left in place); temporary (taken). Nothing otherwise
  /// (global once included: only a call takes it).
  std::shared_ptr<KMRpcConfig> configForScope(int scope);
  /// `setConfig:forScope:`: a configuration with an operation type goes to the table whatever
  /// the scope; otherwise to the scope (an unknown scope stores nothing).
  void setConfig(std::shared_ptr<KMRpcConfig> config, int scope);
  /// `preferredConfig:`: the table's entry for the type; else the thread's temporary, then its
  /// thread configuration, then the once configuration (each taken); else the global one.
  std::shared_ptr<KMRpcConfig> preferredConfig(std::optional<std::string_view> operationType = std::nullopt);

  void removeCDNConfig();
  void removeResendConfig();

  /// `loadResendRPCData`: reads the persisted map (anything but a dictionary: empty) and clears
  /// the change mark.
  void loadResendRPCData();
  /// `retryableValueOfOperationType:`: "1" or nothing, from the snapshot.
  std::optional<std::string> retryableValueOfOperationType(std::optional<std::string_view> operationType) const;
  /// `addRetryableOperationType:value:`: "1" stores the type, any other value removes it; a
  /// missing type or value, or no change, does nothing. Runs whole under the manager's lock.
  void addRetryableOperationType(std::optional<std::string_view> operationType, std::optional<std::string_view> value);
  /// `saveRetryable`: saves the snapshot when the map changed since the last save. The change
  /// mark is taken (tested and cleared) before the snapshot, so a change made meanwhile is saved
  /// by the next call.
  void saveRetryable();

  /// The retryable map as readers see it (never null).
  std::shared_ptr<const platform::Dictionary> resendMap() const;
  /// True when the map changed since it was loaded or last saved.
  bool resendMapChanged() const { return resendMapChange_.load(); }

 private:
  // Replaces the snapshot with a copy of resendMutableMap_; called holding mutex_.
  void publishResendMapLocked();

  // One lock, re-entrant as the design's, over the four fields below it: the table, the global
  // and once configurations and the mutable retryable map.
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<KMRpcConfig> globalConfig_;
  std::shared_ptr<KMRpcConfig> globalOnceConfig_;
  std::map<std::string, std::shared_ptr<KMRpcConfig>, std::less<>> operationTypeConfigs_;
  platform::Dictionary resendMutableMap_;
  std::atomic<bool> resendMapChange_{false};

  // The published snapshot; readers take it under this small lock only.
  mutable platform::Mutex snapshotMutex_;
  std::shared_ptr<const platform::Dictionary> resendMap_ GUARDED_BY(snapshotMutex_);

  // Last, so they are removed (waiting for a running save) before anything a save uses goes.
  platform::ObserverToken backgroundObserver_;
  platform::ObserverToken terminateObserver_;
};

/// The configurations attached to the calling thread (kept in its thread dictionary, released
/// with the thread): `localRpcConfig` and `temporaryRpcConfig`.
std::shared_ptr<KMRpcConfig> KMRpcLocalConfigOfCurrentThread();
void KMRpcSetLocalConfigOfCurrentThread(std::shared_ptr<KMRpcConfig> config);
std::shared_ptr<KMRpcConfig> KMRpcTemporaryConfigOfCurrentThread();
void KMRpcSetTemporaryConfigOfCurrentThread(std::shared_ptr<KMRpcConfig> config);

}  // namespace nembril
