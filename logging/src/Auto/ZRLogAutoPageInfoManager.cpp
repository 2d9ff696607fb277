/*
 * Runs a repeating sweep on its own serial queue that makes the automatic and the manual page
 * context drop what belongs to vanished pages; a switch decides whether startCleanUpPageInfos
 * starts it.
 */
#include "trelwick/Auto/ZRLogAutoPageInfoManager.h"

#include <atomic>
#include <memory>

#include "platform/DispatchQueue.h"
#include "platform/DispatchTimer.h"
#include "trelwick/Auto/ZRLogAutoContext.h"
#include "trelwick/SPM/ZRLogManualContext.h"
#include "trelwick/ZRLog/ZRLogManager.h"

namespace trelwick {
namespace {

constexpr double kCleanUpInterval = 30;
constexpr double kCleanUpLeeway = 1;

std::atomic<bool> gStarted{false};

}  // namespace

void ZRLogAutoPageInfoManager::startCleanUpPageInfos() {
  if (ZRLogManager::sharedInstance().switchWithKey("closeStartCleanUpPageInfos")) start();
}

void ZRLogAutoPageInfoManager::start() {
  // Queue and timer are kept for the process and never cancelled.
  static const std::shared_ptr<platform::DispatchTimer>* timer = [] {
    auto queue = platform::DispatchQueue::createSerial("com.orsalo.auto.CleanPageInfo");
    auto* made =
        new std::shared_ptr<platform::DispatchTimer>(platform::DispatchTimer::create(queue, [] { doCleanUp(); }));
    (*made)->start(kCleanUpInterval, kCleanUpInterval, kCleanUpLeeway);
    // Set only after the timer has started. If an earlier step throws, the flag stays false and
    // the next call of start tries again.
    gStarted.store(true);
    return made;
  }();
  (void)timer;
}

void ZRLogAutoPageInfoManager::doCleanUp() {
  ZRLogAutoContext::sharedInstance().checkWeakPageInfo();
  ZRLogManualContext::sharedInstance().checkWeakPageInfo();
}

bool ZRLogAutoPageInfoManager::isStarted() { return gStarted.load(); }

}  // namespace trelwick
