// The log manager's life cycle after creation: the background task that lets
// pending records leave when the application goes to the background, and the
// host's diagnosis hook. (Creation: ZRLogManager.cpp; start-up checks and
// size housekeeping: ZRLogHousekeeping.h.)

#include "host/ZRLogMgr.h"
#include "host/ZRLogToFile.h"
#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "trelwick/Auto/ZRLogAutoContext.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"

namespace trelwick {
namespace {

constexpr std::string_view kTag = internal::kZRLogDiagnosticTag;
constexpr int kLevel = internal::kZRLogDiagnosticLevel;

/// Seconds of background time kept back from the system's limit.
constexpr double kBgTaskKillMargin = 30;
/// The background task is kept only when more than this is left after the margin.
constexpr double kBgTaskMinimumTime = 10;

/// The observations of the life-cycle notifications: made once, kept for the process.
struct LifecycleObservers {
  platform::ObserverToken didEnterBackground;
  platform::ObserverToken willEnterForeground;
};

}  // namespace

// --- Background running ---------------------------------------------------------

void ZRLogManager::setupBackgroundRunning() {
  static LifecycleObservers* observers = [this] {
    static platform::NoDestructor<LifecycleObservers> storage;  // never destroyed, like the manager
    auto* made = storage.get();
    auto& center = platform::NotificationCenter::defaultCenter();
    const auto main = platform::DispatchQueue::main();
    made->didEnterBackground = center.addObserver(
        std::string(platform::kApplicationDidEnterBackgroundNotification),
        [this](const platform::Notification&) {
          host::ZRLogToFile(kTag, kLevel, "UIApplicationDidEnterBackgroundNotification");
          if (beginBgTask() && startBgTaskKillTimer()) {
            host::ZRLogToFile(kTag, kLevel, "beginBgTask success.");
            flushLogsWhenEnterBg();
          } else {
            host::ZRLogToFile(kTag, kLevel, "beginBgTask fail.");
          }
          ZRLogAutoContext::sharedInstance().applicationEnterBackground();
        },
        main);
    made->willEnterForeground = center.addObserver(
        std::string(platform::kApplicationWillEnterForegroundNotification),
        [this](const platform::Notification&) {
          clearBgTaskKillTimer();
          endBgTask();
          ZRLogAutoContext::sharedInstance().applicationEnterForeground();
        },
        main);
    return made;
  }();
  (void)observers;
}

bool ZRLogManager::beginBgTask() {
  endBgTask();
  bgTask_ = platform::Application::shared().beginBackgroundTask([this] { endBgTask(); }, "ZRLogManager");
  return bgTask_ != platform::Application::kInvalidBackgroundTask;
}

bool ZRLogManager::startBgTaskKillTimer() {
  clearBgTaskKillTimer();
  const double remaining = platform::Application::shared().backgroundTimeRemaining();
  if (remaining - kBgTaskKillMargin > kBgTaskMinimumTime) {
    bgTaskKillTimer_ = platform::RunLoopTimer::create(remaining - kBgTaskKillMargin, false,
                                                      [this](platform::RunLoopTimer&) { onBgTaskKill(); });
    platform::RunLoop::main()->addTimer(bgTaskKillTimer_, {std::string(platform::kRunLoopDefaultMode)});
    return true;
  }
  endBgTask();
  return false;
}

void ZRLogManager::endBgTask() {
  if (bgTask_ == platform::Application::kInvalidBackgroundTask) return;
  platform::Application::shared().endBackgroundTask(bgTask_);
  bgTask_ = platform::Application::kInvalidBackgroundTask;
}

void ZRLogManager::clearBgTaskKillTimer() {
  if (!bgTaskKillTimer_) return;
  bgTaskKillTimer_->invalidate();
  bgTaskKillTimer_.reset();
}

void ZRLogManager::onBgTaskKill() { endBgTask(); }

// --- Diagnosis uploads ----------------------------------------------------------

void ZRLogManager::setupDiagnosisUpload() {
  const std::shared_ptr<host::ZRLogMgr> logMgr = host::ZRLogMgr::sharedInstance();
  if (!logMgr) return;
  logMgr->addExcuteBlockAfterUpload([this] {
    host::ZRLogToFile(kTag, kLevel, "trigger flush all log for diagnosis.");
    flushAllLog();
  });
}

}  // namespace trelwick
