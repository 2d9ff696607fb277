/*
 * Checks how reachability flags become a network status, how flags supplied by the host replace
 * the system defaults, and how monitors announce changes. The host's flags are shared by the whole
 * process. A started monitor compares new flags with the last ones it knew and hands a change to
 * the main queue, or to its dispatcher, as one delivery that makes the callback and posts both
 * notifications. Within one process the defaults test must run before the notifier tests, since it
 * expects no host flags and they leave some set.
 */
#include "platform/Reachability.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Sync.h"

namespace platform {
namespace {

using F = ReachabilityFlags;

TEST(ReachabilityStatusTest, DerivedFromFlags) {
  struct Case {
    ReachabilityFlags flags;
    NetworkStatus status;
  };
  // Without Reachable nothing else counts, and with it IsWWAN decides at once. Otherwise
  // ConnectionRequired blocks the route unless the connection can come up by itself: 2 + 4 + 8
  // gives WiFi, but adding InterventionRequired (0x10) makes it not reachable.
  const Case cases[] = {
      {F::None, NetworkStatus::NotReachable},
      {F::IsWWAN, NetworkStatus::NotReachable},  // not reachable at all
      {F::ConnectionRequired | F::ConnectionOnDemand, NetworkStatus::NotReachable},
      {F::Reachable, NetworkStatus::ReachableViaWiFi},
      {F::Reachable | F::IsDirect | F::IsLocalAddress, NetworkStatus::ReachableViaWiFi},
      {F::Reachable | F::ConnectionRequired, NetworkStatus::NotReachable},
      {F::Reachable | F::ConnectionRequired | F::ConnectionOnDemand, NetworkStatus::ReachableViaWiFi},
      {F::Reachable | F::ConnectionRequired | F::ConnectionOnTraffic, NetworkStatus::ReachableViaWiFi},
      {F::Reachable | F::ConnectionRequired | F::ConnectionOnTraffic | F::InterventionRequired,
       NetworkStatus::NotReachable},
      {F::Reachable | F::ConnectionOnDemand | F::InterventionRequired, NetworkStatus::ReachableViaWiFi},
      {F::Reachable | F::IsWWAN, NetworkStatus::ReachableViaWWAN},
      {F::Reachable | F::IsWWAN | F::ConnectionRequired, NetworkStatus::ReachableViaWWAN},
      {F::Reachable | F::IsWWAN | F::TransientConnection, NetworkStatus::ReachableViaWWAN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(networkStatusForFlags(c.flags), c.status) << "flags 0x" << std::hex << rawValue(c.flags);
  }
}

// Notifications carry the flags as a plain number, so changing a bit would change what observers
// receive.
TEST(ReachabilityStatusTest, FlagsKeepThePlatformsBitValues) {
  EXPECT_EQ(rawValue(F::TransientConnection), 1u);
  EXPECT_EQ(rawValue(F::Reachable), 2u);
  EXPECT_EQ(rawValue(F::ConnectionRequired), 4u);
  EXPECT_EQ(rawValue(F::ConnectionOnTraffic), 8u);
  EXPECT_EQ(rawValue(F::InterventionRequired), 0x10u);
  EXPECT_EQ(rawValue(F::ConnectionOnDemand), 0x20u);
  EXPECT_EQ(rawValue(F::IsLocalAddress), 0x10000u);
  EXPECT_EQ(rawValue(F::IsDirect), 0x20000u);
  EXPECT_EQ(rawValue(F::IsWWAN), 0x40000u);
}

TEST(ReachabilityTest, SystemDefaultsNeverClaimACellularRoute) {
  auto internet = Reachability::reachabilityForInternetConnection();
  EXPECT_TRUE(internet->hostName().empty());
  // Masks out Reachable, so the test passes on a machine with or without a network, but no other
  // flag may be set.
  EXPECT_EQ(internet->flags() & ~F::Reachable, F::None);
  EXPECT_NE(internet->currentReachabilityStatus(), NetworkStatus::ReachableViaWWAN);

  // The whole 127.x.x.x range counts as loopback, as does the IPv6 form with or without brackets.
  // These results do not depend on the machine's network.
  for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1", "[::1]"}) {
    auto loopback = Reachability::reachabilityWithHostName(host);
    EXPECT_EQ(loopback->flags(), F::Reachable | F::IsLocalAddress | F::IsDirect) << host;
    EXPECT_EQ(loopback->currentReachabilityStatus(), NetworkStatus::ReachableViaWiFi) << host;
  }
  auto named = Reachability::reachabilityWithHostName("gateway.example.invalid");
  EXPECT_EQ(named->hostName(), "gateway.example.invalid");
  // Names under .invalid never resolve, yet this host gets the same flags as the general
  // connection: the name itself does not affect the result.
  EXPECT_EQ(named->flags(), internet->flags());
  EXPECT_EQ(hostReachabilityFlags(), std::nullopt);
}

TEST(ReachabilityTest, HostFlagsAndRadioTechnologyGiveTheKindOfNetwork) {
  struct Case {
    ReachabilityFlags flags;
    std::optional<std::string_view> technology;
    bool reachable, viaWWAN, viaWiFi, via2G, via3G;
  };
  // The radio technology matters only together with IsWWAN: Edge over plain Reachable is WiFi, not
  // 2G. LTE is neither 2G nor 3G, and with no technology known both answers are false.
  const Case cases[] = {
      {F::None, std::nullopt, false, false, false, false, false},
      {F::Reachable, kRadioAccessTechnologyEdge, true, false, true, false, false},
      {F::Reachable | F::IsWWAN, kRadioAccessTechnologyEdge, true, true, false, true, false},
      {F::Reachable | F::IsWWAN, kRadioAccessTechnologyHSDPA, true, true, false, false, true},
      {F::Reachable | F::IsWWAN, kRadioAccessTechnologyLTE, true, true, false, false, false},
      {F::Reachable | F::IsWWAN, std::nullopt, true, true, false, false, false},
  };
  auto reach = Reachability::reachabilityForInternetConnection();
  auto loopback = Reachability::reachabilityWithHostName("localhost");
  for (const auto& c : cases) {
    setHostReachabilityFlags(c.flags);
    // Set in each round because the value outlives it; an empty one clears what the previous row
    // left, and the last row leaves it cleared.
    Telephony::setCurrentRadioAccessTechnology(c.technology ? std::optional<std::string>(*c.technology) : std::nullopt);
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << rawValue(c.flags));
    EXPECT_EQ(reach->flags(), c.flags);
    EXPECT_EQ(loopback->flags(), c.flags);  // the host's view applies to every monitor
    EXPECT_EQ(reach->isReachable(), c.reachable);
    EXPECT_EQ(reach->isReachableViaWWAN(), c.viaWWAN);
    EXPECT_EQ(reach->isReachableViaWiFi(), c.viaWiFi);
    EXPECT_EQ(reach->isReachableVia2G(), c.via2G);
    EXPECT_EQ(reach->isReachableVia3G(), c.via3G);
  }
  EXPECT_EQ(hostReachabilityFlags(), F::Reachable | F::IsWWAN);
  clearHostReachabilityFlags();
  EXPECT_EQ(hostReachabilityFlags(), std::nullopt);
  // The loopback monitor's own flags are back, so the host's flags had only covered them.
  EXPECT_EQ(loopback->flags(), F::Reachable | F::IsLocalAddress | F::IsDirect);
}

// Records what a monitor announces: its callback and both notifications.
class AnnouncementLog {
 public:
  // The callback captures this, so no flags may change between the end of the log and the end of a
  // started monitor.
  explicit AnnouncementLog(const std::shared_ptr<Reachability>& reach) {
    reach->setCallback([this](Reachability& r, ReachabilityFlags flags) {
      std::lock_guard lock(mutex_);
      entries_.push_back("callback " + std::to_string(rawValue(flags)) + (isMainThread() ? " main" : " other") +
                         (&r == sender_ ? "" : " wrong-monitor"));
    });
    sender_ = reach.get();
    for (auto name : {kReachabilityChangedNotification, kReachabilityChangedInternalNotification}) {
      // Passing the monitor as the last argument limits the observer to that sender; without it
      // the idle monitor's log would fill up too.
      tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
          std::string(name),
          [this](const Notification& n) {
            std::lock_guard lock(mutex_);
            // A notification without a dictionary is logged with an empty value, so it shows up as
            // a mismatch in the comparison.
            const Value flags =
                n.userInfo.isDictionary() ? n.userInfo.asDictionary()->get(kReachabilityFlagsKey) : Value();
            entries_.push_back(n.name + " " + flags.description() + (isMainThread() ? " main" : " other"));
          },
          nullptr, reach));
    }
  }

  std::vector<std::string> take() {
    DispatchQueue::main()->sync([] {});  // everything queued on the main queue so far has run
    std::lock_guard lock(mutex_);
    // Empties the log, so each call returns only what was announced since the previous one.
    return std::exchange(entries_, {});
  }

  // Fixes the order as well: callback first, then the two notifications. Reachable with IsWWAN is
  // 2 + 262144, so the first entry is "callback 262146 main".
  static std::vector<std::string> expectedFor(ReachabilityFlags flags) {
    const std::string value = std::to_string(rawValue(flags));
    return {"callback " + value + " main", std::string(kReachabilityChangedNotification) + " " + value + " main",
            std::string(kReachabilityChangedInternalNotification) + " " + value + " main"};
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
  const Reachability* sender_ = nullptr;
  std::vector<ObserverToken> tokens_;
};

TEST(ReachabilityNotifierTest, AnnouncesEachChangeOnTheMainQueueUntilStopped) {
  setHostReachabilityFlags(F::Reachable);
  auto reach = Reachability::reachabilityForInternetConnection();
  auto idle = Reachability::reachabilityForInternetConnection();  // never started
  AnnouncementLog log(reach);
  AnnouncementLog idleLog(idle);

  EXPECT_FALSE(reach->isNotifying());
  ASSERT_TRUE(reach->startNotifier());
  EXPECT_TRUE(reach->startNotifier());  // a second start changes nothing
  EXPECT_TRUE(reach->isNotifying());
  EXPECT_TRUE(log.take().empty());  // starting announces nothing

  setReachabilityFlagsForTesting(F::Reachable | F::IsWWAN);
  // Exactly three entries, so the second startNotifier() did not register the monitor twice.
  EXPECT_EQ(log.take(), AnnouncementLog::expectedFor(F::Reachable | F::IsWWAN));

  setHostReachabilityFlags(F::Reachable | F::IsWWAN);  // the same flags again: no change
  EXPECT_TRUE(log.take().empty());

  setHostReachabilityFlags(F::None);
  EXPECT_EQ(log.take(), AnnouncementLog::expectedFor(F::None));

  reach->stopNotifier();
  EXPECT_FALSE(reach->isNotifying());
  setHostReachabilityFlags(F::Reachable);
  EXPECT_TRUE(log.take().empty());
  EXPECT_TRUE(idleLog.take().empty());

  // Started again, it compares with the flags at the new start.
  reach->startNotifier();
  // The last announced flags were None. Had they stayed the basis of comparison, this call would
  // be announced.
  setHostReachabilityFlags(F::Reachable);
  EXPECT_TRUE(log.take().empty());
  setHostReachabilityFlags(F::Reachable | F::ConnectionRequired);
  EXPECT_EQ(log.take(), AnnouncementLog::expectedFor(F::Reachable | F::ConnectionRequired));
}

// An announcement queued behind other main-queue work is dropped when the
// monitor stops (or goes away) before it is delivered.
TEST(ReachabilityNotifierTest, AnnouncementQueuedBeforeStopIsDropped) {
  setHostReachabilityFlags(F::Reachable);
  auto stopped = Reachability::reachabilityForInternetConnection();
  auto released = Reachability::reachabilityForInternetConnection();
  AnnouncementLog log(stopped);
  int releasedCalls = 0;  // touched on the main thread only
  released->setCallback([&](Reachability&, ReachabilityFlags) { ++releasedCalls; });
  stopped->startNotifier();
  released->startNotifier();

  Event gate;
  // Holds up the main queue, so the deliveries caused by the next change are still waiting when
  // one monitor is stopped and the other released.
  DispatchQueue::main()->async([&] { gate.wait(); });
  setHostReachabilityFlags(F::Reachable | F::IsWWAN);  // both announcements wait behind the gate
  stopped->stopNotifier();
  // Drops the test's only reference. If the queued delivery kept the monitor alive, its callback
  // would still run.
  released.reset();
  gate.signal();

  // take() waits for the main queue, so both deliveries have had their turn before releasedCalls
  // is read.
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(releasedCalls, 0);
}

TEST(ReachabilityNotifierTest, ADispatcherReplacesTheMainQueue) {
  setHostReachabilityFlags(F::Reachable);
  auto reach = Reachability::reachabilityWithHostName("rpc.example.invalid");
  std::vector<std::function<void()>> handedOver;
  std::vector<ReachabilityFlags> seen;
  // Only stores the deliveries, which leaves the test to decide when and on which thread they run.
  reach->setDispatcher([&](std::function<void()> delivery) { handedOver.push_back(std::move(delivery)); });
  reach->setCallback([&](Reachability&, ReachabilityFlags flags) { seen.push_back(flags); });
  ObserverToken internal = NotificationCenter::defaultCenter().addObserver(
      std::string(kReachabilityChangedInternalNotification),
      [&](const Notification& n) {
        seen.push_back(
            static_cast<ReachabilityFlags>(n.userInfo.asDictionary()->get(kReachabilityFlagsKey).integerValue()));
      },
      nullptr, reach);
  reach->startNotifier();

  setHostReachabilityFlags(F::Reachable | F::IsWWAN);
  setHostReachabilityFlags(F::None);
  ASSERT_EQ(handedOver.size(), 2u);
  EXPECT_TRUE(seen.empty());  // nothing runs until the dispatcher runs it

  for (auto& delivery : handedOver) delivery();
  // Each delivery adds two entries, one from the callback and one from the internal notification.
  // The first still reports IsWWAN although the flags are None by now: a delivery carries the
  // flags of its own change.
  EXPECT_EQ(seen,
            (std::vector<ReachabilityFlags>{F::Reachable | F::IsWWAN, F::Reachable | F::IsWWAN, F::None, F::None}));
}

}  // namespace
}  // namespace platform
