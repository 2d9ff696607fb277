#pragma once
// Network reachability: whether the network can be reached, over which kind
// of link, and a monitor that announces changes.
//
//   auto reach = platform::Reachability::reachabilityForInternetConnection();
//   reach->setCallback([](platform::Reachability&, platform::ReachabilityFlags flags) { ... });
//   reach->startNotifier();
//   ... reach->currentReachabilityStatus() ...
//
// A change reaches a started monitor, on the main queue, first through its
// callback, then as the notifications kReachabilityChangedNotification and
// kReachabilityChangedInternalNotification on the default NotificationCenter,
// each with the monitor as sender and the user information
// {"flags": <the raw flags as an unsigned number>}.
//
// Where the flags come from: the host application (or a test) sets them with
// setHostReachabilityFlags, which announces the change to every started
// monitor whose flags it changes. Until it does, the flags are read from the
// system at every call: Reachable when some interface other than loopback is
// up and running with an IPv4 or IPv6 address, otherwise none; a monitor for
// a loopback host ("localhost", 127.x.x.x, ::1) is Reachable, IsLocalAddress
// and IsDirect. No network address is contacted and no host name is
// resolved. System changes are not watched; refreshReachability() re-reads
// the system and announces what changed.
//
// All functions are thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Locks.h"

namespace platform {

/// The reachability flags as the platform reports them (its usual bit values).
enum class ReachabilityFlags : std::uint32_t {
  None = 0,
  TransientConnection = 1u << 0,
  Reachable = 1u << 1,
  ConnectionRequired = 1u << 2,
  ConnectionOnTraffic = 1u << 3,
  InterventionRequired = 1u << 4,
  ConnectionOnDemand = 1u << 5,
  IsLocalAddress = 1u << 16,
  IsDirect = 1u << 17,
  /// The route goes over the cellular network.
  IsWWAN = 1u << 18,
};

constexpr ReachabilityFlags operator|(ReachabilityFlags a, ReachabilityFlags b) {
  return static_cast<ReachabilityFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr ReachabilityFlags operator&(ReachabilityFlags a, ReachabilityFlags b) {
  return static_cast<ReachabilityFlags>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr ReachabilityFlags operator~(ReachabilityFlags a) {
  return static_cast<ReachabilityFlags>(~static_cast<std::uint32_t>(a));
}
constexpr ReachabilityFlags& operator|=(ReachabilityFlags& a, ReachabilityFlags b) { return a = a | b; }
constexpr ReachabilityFlags& operator&=(ReachabilityFlags& a, ReachabilityFlags b) { return a = a & b; }
/// True when every bit of `test` is set in `flags`.
constexpr bool hasFlags(ReachabilityFlags flags, ReachabilityFlags test) { return (flags & test) == test; }
constexpr std::uint32_t rawValue(ReachabilityFlags flags) { return static_cast<std::uint32_t>(flags); }

enum class NetworkStatus : std::int32_t {
  NotReachable = 0,
  /// Over the cellular network.
  ReachableViaWWAN = 1,
  ReachableViaWiFi = 2,
};

/// The status the flags describe: not reachable without Reachable; otherwise
/// Wi-Fi when no connection is required, or when one would be made on demand
/// or on traffic without user intervention; WWAN whenever IsWWAN is set
/// (overriding the above); otherwise not reachable.
NetworkStatus networkStatusForFlags(ReachabilityFlags flags);

inline constexpr std::string_view kReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";
inline constexpr std::string_view kReachabilityChangedInternalNotification =
    "kNetworkReachabilityChangedNotification_INTERNAL";
/// The user-information key of both notifications.
inline constexpr std::string_view kReachabilityFlagsKey = "flags";

class Reachability : public std::enable_shared_from_this<Reachability> {
 public:
  using Callback = std::function<void(Reachability& reachability, ReachabilityFlags flags)>;
  /// Hands an announcement to the thread that delivers it; by default the
  /// main queue (asynchronously).
  using Dispatcher = std::function<void(std::function<void()> delivery)>;

  /// A monitor for the default route (the zeroed IPv4 any-address).
  static std::shared_ptr<Reachability> reachabilityForInternetConnection();
  /// A monitor for a host name (or address literal); the name is not resolved.
  static std::shared_ptr<Reachability> reachabilityWithHostName(std::string hostName);

  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  /// The host name; empty for the default route.
  const std::string& hostName() const { return hostName_; }

  ReachabilityFlags flags() const;
  NetworkStatus currentReachabilityStatus() const { return networkStatusForFlags(flags()); }
  bool isReachable() const { return currentReachabilityStatus() != NetworkStatus::NotReachable; }
  bool isReachableViaWWAN() const { return currentReachabilityStatus() == NetworkStatus::ReachableViaWWAN; }
  bool isReachableViaWiFi() const { return currentReachabilityStatus() == NetworkStatus::ReachableViaWiFi; }
  /// Over the cellular network on a 2G / 3G radio technology (Device.h Telephony).
  bool isReachableVia2G() const;
  bool isReachableVia3G() const;
  bool connectionRequired() const { return hasFlags(flags(), ReachabilityFlags::ConnectionRequired); }

  /// The callback runs on the delivery thread (the main queue) for each change.
  void setCallback(Callback callback);
  /// Replaces the delivery thread (an empty dispatcher restores the main queue).
  void setDispatcher(Dispatcher dispatcher);

  /// Starts announcing changes; true when the monitor is (now) started.
  bool startNotifier();
  /// Stops announcing. An announcement not yet delivered when this returns is dropped.
  void stopNotifier();
  bool isNotifying() const;

  struct Internal;

 private:
  explicit Reachability(std::string hostName, bool loopback);

  friend struct Internal;
  const std::string hostName_;
  const bool loopback_;

  mutable Mutex mutex_;
  Callback callback_ GUARDED_BY(mutex_);
  Dispatcher dispatcher_ GUARDED_BY(mutex_);
  bool notifying_ GUARDED_BY(mutex_) = false;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  ReachabilityFlags lastFlags_ GUARDED_BY(mutex_) = ReachabilityFlags::None;
};

/// Sets the flags every monitor reports (the host's view of the network) and
/// announces the change to every started monitor whose flags change.
void setHostReachabilityFlags(ReachabilityFlags flags);
/// The same, for tests.
void setReachabilityFlagsForTesting(ReachabilityFlags flags);
/// Goes back to reading the system, announcing what changes.
void clearHostReachabilityFlags();
/// The flags set with setHostReachabilityFlags, if any.
std::optional<ReachabilityFlags> hostReachabilityFlags();
/// Re-reads the flags and announces them to every started monitor whose flags changed.
void refreshReachability();

}  // namespace platform
