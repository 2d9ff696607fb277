#pragma once
// The network the device is on: a process-wide singleton over the platform's reachability
// monitor for the general internet connection, with the network type name used in requests.
//
//   std::string name = nembril::KMReachability::networkName();   // "WIFI", "LTE", "WWAN", ...
//
// The monitor's changes reach the singleton on the main thread (through ExMainACall_Nembril), as
// the monitor's internal change notification; each change updates `networkStatus` and drops the
// Wi-Fi cache of KMWifiUtils. Everything may be called from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Device.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"

namespace nembril {

/// `networkStatus` values.
inline constexpr std::int32_t kKMNotReachable = 0;
inline constexpr std::int32_t kKMReachableViaWWAN = 1;
inline constexpr std::int32_t kKMReachableViaWiFi = 2;

class KMReachability {
 public:
  /// The singleton, made on first use (thread-safe): it observes the monitor's internal change
  /// notification, makes and starts the monitor and takes its status.
  static KMReachability& sharedKMReachability();

  /// The network type: "WIFI"; on the cellular network the radio technology's name ("LTE",
  /// "HSDPA", ..., "UNKNOWN" for one not in the table) or "WWAN" when the technology is not known;
  /// otherwise "NotReachable".
  static std::string networkName();
  /// The name of a radio access technology constant of the platform ("UNKNOWN" for any other).
  static std::string radioAccessTechnologyName(std::string_view technology);

  /// `reachabilityChanged:`: updateWithReachability with the notification's sender.
  void reachabilityChanged(const platform::Notification& notification);
  /// `updateWithReachability:`: for the singleton's own monitor only, takes its status and drops
  /// the Wi-Fi cache.
  void updateWithReachability(const platform::Reachability* reachability);
  /// Takes the monitor's status again, leaving the Wi-Fi cache alone.
  void refreshReachability();

  bool isReachable() const;
  bool isReachableVia3G() const;
  bool isReachableVia2G() const;

  const platform::Telephony& telephonyInfo() const { return telephonyInfo_; }

  std::int32_t networkStatus() const { return networkStatus_.load(std::memory_order_relaxed); }
  void setNetworkStatus(std::int32_t status) { networkStatus_.store(status, std::memory_order_relaxed); }
  std::shared_ptr<platform::Reachability> internetReach() const;
  void setInternetReach(std::shared_ptr<platform::Reachability> reach);

  KMReachability(const KMReachability&) = delete;
  KMReachability& operator=(const KMReachability&) = delete;

 private:
  friend class platform::NoDestructor<KMReachability>;
  KMReachability();

  std::atomic<std::int32_t> networkStatus_{kKMNotReachable};
  mutable platform::Mutex mutex_;
  std::shared_ptr<platform::Reachability> internetReach_ GUARDED_BY(mutex_);
  platform::ObserverToken observer_;
  platform::Telephony telephonyInfo_;
};

}  // namespace nembril
