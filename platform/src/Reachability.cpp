/*
 * Works out whether the network can be reached and tells started monitors when the answer changes.
 * Flags set by the host come first, then fixed flags for a loopback host, then a look at the
 * system's interfaces. Setting, clearing or refreshing the flags compares each started monitor
 * with what it last announced and hands a delivery to its dispatcher, or to the main queue. The
 * delivery checks that the monitor is still in the same run before it calls the callback and posts
 * two notifications.
 */
#include "platform/Reachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace platform {
namespace {

// announceMutex is taken before the other locks. The mutex here and a monitor's own mutex_ are
// held one after the other, never together, so they need no order between them.
struct ReachabilityState {
  Mutex mutex;  // guards hostFlags and started
  std::optional<ReachabilityFlags> hostFlags GUARDED_BY(mutex);
  std::vector<std::weak_ptr<Reachability>> started GUARDED_BY(mutex);
  // Serialises "set the flags and hand out the announcements", so that two
  // changes made at once are delivered in the order their flags took effect.
  // Recursive: a dispatcher that delivers inline may change the flags again.
  std::recursive_mutex announceMutex;
};

ReachabilityState& state() {
  static NoDestructor<ReachabilityState> value;  // never destroyed
  return *value;
}

// One running IPv4 or IPv6 interface other than loopback is enough for Reachable; this does not
// test whether any host answers. If the interfaces cannot be listed, the result is None.
ReachabilityFlags systemFlags() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ReachabilityFlags::None;
  bool up = false;
  for (auto* entry = list; entry && !up; entry = entry->ifa_next) {
    // An interface without an address has a null pointer here.
    if (!entry->ifa_addr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const unsigned flags = entry->ifa_flags;
    up = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
  }
  ::freeifaddrs(list);
  return up ? ReachabilityFlags::Reachable : ReachabilityFlags::None;
}

bool isLoopbackHost(std::string_view host) {
  // Strips the brackets of a literal such as "[::1]"; the size test leaves "[]" as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "localhost." || host == "::1") return true;
  const std::string text(host);
  struct in_addr v4 {};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  struct in6_addr v6 {};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  return false;
}

constexpr ReachabilityFlags kLoopbackFlags =
    ReachabilityFlags::Reachable | ReachabilityFlags::IsLocalAddress | ReachabilityFlags::IsDirect;

}  // namespace

struct Reachability::Internal {
  static ReachabilityFlags currentFlags(const Reachability& reachability) {
    {
      auto& s = state();
      MutexLock lock(s.mutex);
      // Host flags win over everything, loopback monitors included.
      if (s.hostFlags) return *s.hostFlags;
    }
    return reachability.loopback_ ? kLoopbackFlags : systemFlags();
  }

  // Runs on the delivery thread.
  static void deliver(const std::weak_ptr<Reachability>& weak, std::uint64_t generation, ReachabilityFlags flags) {
    auto reachability = weak.lock();
    if (!reachability) return;
    Callback callback;
    {
      MutexLock lock(reachability->mutex_);
      // Each start and stop raises the generation. An announcement queued in run 1 is dropped
      // after a stop (2) and a new start (3), although the monitor is notifying again.
      if (!reachability->notifying_ || reachability->generation_ != generation) return;
      // Copied so that it runs without the lock; it may then stop the monitor or replace the
      // callback without deadlock.
      callback = reachability->callback_;
    }
    if (callback) callback(*reachability, flags);
    auto info = [flags] { return Value(Dictionary{{std::string(kReachabilityFlagsKey), Value(rawValue(flags))}}); };
    auto& center = NotificationCenter::defaultCenter();
    center.post(std::string(kReachabilityChangedNotification), reachability, info());
    center.post(std::string(kReachabilityChangedInternalNotification), reachability, info());
  }

  // Compares each started monitor's flags with what it announced last and
  // hands out an announcement for each one that changed. Called with
  // announceMutex held.
  static void announceChanges() {
    // Strong references keep the monitors alive through the loop, and s.mutex is free again by the
    // time currentFlags takes it.
    std::vector<std::shared_ptr<Reachability>> monitors;
    {
      auto& s = state();
      MutexLock lock(s.mutex);
      std::erase_if(s.started, [](const std::weak_ptr<Reachability>& weak) { return weak.expired(); });
      for (const auto& weak : s.started) {
        if (auto monitor = weak.lock()) monitors.push_back(std::move(monitor));
      }
    }
    for (const auto& monitor : monitors) {
      const ReachabilityFlags flags = currentFlags(*monitor);
      Dispatcher dispatcher;
      std::uint64_t generation = 0;
      {
        MutexLock lock(monitor->mutex_);
        if (!monitor->notifying_ || monitor->lastFlags_ == flags) continue;
        monitor->lastFlags_ = flags;
        generation = monitor->generation_;
        dispatcher = monitor->dispatcher_;
      }
      // Holds the monitor weakly, so a waiting delivery does not prolong its life.
      std::function<void()> delivery = [weak = std::weak_ptr<Reachability>(monitor), generation, flags] {
        deliver(weak, generation, flags);
      };
      if (dispatcher) {
        dispatcher(std::move(delivery));
      } else {
        DispatchQueue::main()->async(std::move(delivery));
      }
    }
  }
};

// Later tests override earlier ones. Reachable with ConnectionRequired is NotReachable; adding
// ConnectionOnDemand makes it WiFi; adding InterventionRequired undoes that. IsWWAN comes last and
// wins over all of these.
NetworkStatus networkStatusForFlags(ReachabilityFlags flags) {
  if (!hasFlags(flags, ReachabilityFlags::Reachable)) return NetworkStatus::NotReachable;
  NetworkStatus status = NetworkStatus::NotReachable;
  if (!hasFlags(flags, ReachabilityFlags::ConnectionRequired)) status = NetworkStatus::ReachableViaWiFi;
  const bool automatic =
      hasFlags(flags, ReachabilityFlags::ConnectionOnDemand) || hasFlags(flags, ReachabilityFlags::ConnectionOnTraffic);
  if (automatic && !hasFlags(flags, ReachabilityFlags::InterventionRequired)) {
    status = NetworkStatus::ReachableViaWiFi;
  }
  if (hasFlags(flags, ReachabilityFlags::IsWWAN)) status = NetworkStatus::ReachableViaWWAN;
  return status;
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
  return std::shared_ptr<Reachability>(new Reachability(std::string(), false));
}

std::shared_ptr<Reachability> Reachability::reachabilityWithHostName(std::string hostName) {
  // Worked out first, because the next line moves hostName away.
  const bool loopback = isLoopbackHost(hostName);
  return std::shared_ptr<Reachability>(new Reachability(std::move(hostName), loopback));
}

Reachability::Reachability(std::string hostName, bool loopback) : hostName_(std::move(hostName)), loopback_(loopback) {}

// A started monitor stays in the started list as an expired weak reference
// until the next announcement drops it.
Reachability::~Reachability() = default;

ReachabilityFlags Reachability::flags() const { return Internal::currentFlags(*this); }

bool Reachability::isReachableVia2G() const {
  if (!isReachableViaWWAN()) return false;
  auto technology = Telephony::currentRadioAccessTechnology();
  return technology && radioAccessTechnologyGeneration(*technology) == 2;
}

bool Reachability::isReachableVia3G() const {
  if (!isReachableViaWWAN()) return false;
  auto technology = Telephony::currentRadioAccessTechnology();
  return technology && radioAccessTechnologyGeneration(*technology) == 3;
}

void Reachability::setCallback(Callback callback) {
  // Declared before the lock, so the old callback is destroyed after the unlock. Destroying what
  // it captured may run code that calls back into this monitor.
  Callback old;
  MutexLock lock(mutex_);
  old = std::exchange(callback_, std::move(callback));
}

void Reachability::setDispatcher(Dispatcher dispatcher) {
  // Outlives the lock for the same reason as in setCallback.
  Dispatcher old;
  MutexLock lock(mutex_);
  old = std::exchange(dispatcher_, std::move(dispatcher));
}

bool Reachability::startNotifier() {
  auto& s = state();
  // Held from reading the flags to joining the list; a change made in between would otherwise
  // reach neither.
  std::lock_guard announce(s.announceMutex);
  const ReachabilityFlags current = Internal::currentFlags(*this);
  {
    MutexLock lock(mutex_);
    if (notifying_) return true;
    notifying_ = true;
    ++generation_;
    // The current flags count as already announced, so starting delivers nothing until they
    // change.
    lastFlags_ = current;
  }
  MutexLock lock(s.mutex);
  s.started.push_back(weak_from_this());
  return true;
}

void Reachability::stopNotifier() {
  {
    MutexLock lock(mutex_);
    if (!notifying_) return;
    notifying_ = false;
    ++generation_;  // drops announcements already handed out
  }
  auto& s = state();
  MutexLock lock(s.mutex);
  std::erase_if(s.started, [this](const std::weak_ptr<Reachability>& weak) {
    auto monitor = weak.lock();
    // Drops expired entries along with this one.
    return !monitor || monitor.get() == this;
  });
}

bool Reachability::isNotifying() const {
  MutexLock lock(mutex_);
  return notifying_;
}

void setHostReachabilityFlags(ReachabilityFlags flags) {
  auto& s = state();
  std::lock_guard announce(s.announceMutex);
  {
    MutexLock lock(s.mutex);
    s.hostFlags = flags;
  }
  Reachability::Internal::announceChanges();
}

void setReachabilityFlagsForTesting(ReachabilityFlags flags) { setHostReachabilityFlags(flags); }

// Each monitor falls back to its own flags, so a loopback monitor and an internet monitor may
// announce different values.
void clearHostReachabilityFlags() {
  auto& s = state();
  std::lock_guard announce(s.announceMutex);
  {
    MutexLock lock(s.mutex);
    s.hostFlags.reset();
  }
  Reachability::Internal::announceChanges();
}

std::optional<ReachabilityFlags> hostReachabilityFlags() {
  auto& s = state();
  MutexLock lock(s.mutex);
  return s.hostFlags;
}

// Interfaces are not watched here, so a change in them is announced when this is called or when
// the host flags are set or cleared.
void refreshReachability() {
  auto& s = state();
  std::lock_guard announce(s.announceMutex);
  Reachability::Internal::announceChanges();
}

}  // namespace platform
