// The facade's start-up hook and the application event handlers it installs.
//
// load() runs once per process, from the host's set-up or on the first use of
// the facade (every accessor of a shared object runs it first): the
// subscriptions, the one-time clean-up of an earlier installation's log
// directory, the language subscription, then the shared objects in their
// order. Nothing of it runs from a static initialiser. The handlers run on the
// main queue, one at a time; each reads the shared objects through the
// accessors, so a handler that fires while load is still making them waits
// for it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ZRRemoteLoggerSupport.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "trelwick/Formatter/SLMonitorLogFormater.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Formatter/ZRLogFormatterCrash.h"
#include "trelwick/Formatter/ZRLogFormatterPerformance.h"
#include "trelwick/Formatter/ZRNetFormater.h"
#include "trelwick/Model/ZRLogAutoClickModel.h"
#include "trelwick/SPM/ZRLogSpmUtils.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"
#include "trelwick/ZRLog/internal/ZRRemoteLoggerInternal.h"

namespace trelwick {
namespace {

using internal::kFoundationExtended;
using internal::kLastPageTitleKey;
using internal::kLogLastViewID;
using internal::kSourceAppIdKey;

// The preferences key that marks the one-time clean-up as done.
constexpr std::string_view kCleanUpDoneKey = "is_9.0client";
// The pseudo page of the background, and the source application of the page reopened after it.
constexpr std::string_view kBackgroundPageId = "enter_background_page_id";
constexpr std::string_view kBackgroundPageName = "后台";
constexpr std::string_view kBackgroundSourceAppId = "background_app_id";
// The switch profile is asked again on return when older than this (seconds).
constexpr double kProfileRefreshAge = 600;
// The "startup" auto event follows the launch after this long (seconds).
constexpr double kStartupEventDelay = 3;

constexpr std::string_view kControlActionNotification = "CurrentControlActionIDDidChanged";
constexpr std::string_view kFeedbackNotification = "FeedbackSubmitedNotify";
constexpr std::string_view kLanguageNotification = "ZRLanguageSettingDidChangeNotification";

// The shared objects the hook makes. Written only inside load (once), read
// after it: the accessors run load first, whose once-guard orders the two.
struct FacadeObjects {
  std::shared_ptr<ZRLogFormatter> behaviorFormatter;
  std::shared_ptr<ZRLogFormatter> performanceFormatter;
  std::shared_ptr<ZRLogFormatter> crashFormatter;
  std::shared_ptr<ZRLogFormatter> monitorFormatter;
  std::shared_ptr<ZRLogFormatter> netFormatter;
  std::unique_ptr<ZRLogAutoClickModel> autoClickModel;
  ZRSafeMap configuration;
  // The subscriptions, never removed.
  std::vector<platform::ObserverToken> observers;
  // The steps run, for tests.
  std::vector<std::string> steps;
  int runs = 0;
};

// Never destroyed: records may be written while the process exits.
FacadeObjects& objects() {
  static platform::NoDestructor<FacadeObjects> made;
  return *made;
}

platform::OnceFlag& loadFlag() {
  static platform::NoDestructor<platform::OnceFlag> flag;
  return *flag;
}

// What the hooks call to ask for a profile update (tests may replace it).
struct ProfileRequester {
  platform::Mutex mutex;
  std::function<void(std::string)> replacement GUARDED_BY(mutex);
};

ProfileRequester& profileRequester() {
  static platform::NoDestructor<ProfileRequester> requester;
  return *requester;
}

void requestProfileUpdate(std::string reason) {
  std::function<void(std::string)> replacement;
  {
    ProfileRequester& requester = profileRequester();
    platform::MutexLock lock(requester.mutex);
    replacement = requester.replacement;
  }
  if (replacement) {
    replacement(std::move(reason));
  } else {
    ZRLogUpdateSwitchProfile(std::move(reason));
  }
}

// The launch text of the auto event date, for the "startup" event.
struct LaunchState {
  platform::Mutex mutex;
  std::string launchText GUARDED_BY(mutex);
};

LaunchState& launchState() {
  static platform::NoDestructor<LaunchState> state;
  return *state;
}

std::optional<std::string_view> textOf(const platform::Value& value) {
  if (const std::string* text = value.asString()) return std::string_view(*text);
  return std::nullopt;
}

// --- Handlers (main queue) -------------------------------------------------------------------

void onBackground() {
  ZRRemoteLogger::setApplicationStateText(std::string("background"));
  const platform::Value source = ZRRemoteLogger::configuration().objectForKeyedSubscript(kSourceAppIdKey);
  ZRRemoteLogger::logPageStartWithPageId(kBackgroundPageId, std::string_view(), textOf(source), kBackgroundPageName);
  const std::string previous = ZRRemoteLogger::stringWithDate(ZRRemoteLogger::autoEventDate());
  ZRRemoteLogger::logAutoEventWithActionType("leavehint", previous, ZRRemoteLogger::timeIntervalSinceAutoEventDate());
}

void onForeground() {
  ZRLogRefreshUUIDIfNeeded();
  ZRRemoteLogger::setApplicationStateText(std::string("foreground"));
  ZRSafeMap& config = ZRRemoteLogger::configuration();
  const platform::Value last = config.objectForKeyedSubscript(kLogLastViewID);
  const platform::Value title = config.objectForKeyedSubscript(kLastPageTitleKey);
  std::optional<std::string> appId;
  if (const std::string* pageId = last.asString()) appId = internal::pageIdStore().subAppId(*pageId);
  ZRRemoteLogger::logPageStartWithPageId(textOf(last), appId ? std::optional<std::string_view>(*appId) : std::nullopt,
                                         kBackgroundSourceAppId, textOf(title));
  if (ZRLogAbsoluteTimeNow() - ZRLogProfileUpdateTime() > kProfileRefreshAge) requestProfileUpdate("timeout");
  const std::string previous = ZRRemoteLogger::stringWithDate(ZRRemoteLogger::autoEventDate());
  ZRRemoteLogger::logAutoEventWithActionType("resume", previous, ZRRemoteLogger::timeIntervalSinceAutoEventDate());
}

void onControlAction(const platform::Notification& notification) {
  ZRSafeMap& config = ZRRemoteLogger::configuration();
  platform::Value controlId;
  if (const auto info = notification.userInfo.asDictionary()) controlId = info->get("ActionControlID");
  config.setObject(controlId.isNothing() ? platform::Value(std::string()) : controlId, internal::kActionControlID);
  config.setObject(platform::Value(ZRRemoteLogger::generateActionToken()), internal::kActionToken);
  ZRRemoteLogger::autoClickModel().setValuesWithDictionary(notification.userInfo);
}

void onLaunch() {
  const double now = platform::wallTime();
  internal::ZRRemoteLoggerSetAutoEventDate(now);
  std::string text = ZRRemoteLogger::stringWithDate(now);
  {
    LaunchState& state = launchState();
    platform::MutexLock lock(state.mutex);
    state.launchText = text;
  }
  platform::DispatchQueue::main()->after(kStartupEventDelay, [text = std::move(text)] {
    ZRRemoteLogger::logAutoEventWithActionType("startup", text, "0");
    requestProfileUpdate("boot");
  });
}

void onScreenshot() {
  internal::ZRLogDiagnosticLine("UserDidTakeScreenshot");
  ZRRemoteLogger::logAutoEventWithActionType("screenshot", "");
}

void onLanguage() {
  ZRLogSetLanguage(std::nullopt);
  (void)ZRLogGetLanguage();
}

// A handler that never lets a failure out of its task.
platform::NotificationCenter::Handler guarded(const char* where, std::function<void(const platform::Notification&)> f) {
  return [where, f = std::move(f)](const platform::Notification& notification) {
    try {
      f(notification);
    } catch (...) {
      internal::reportFailure(where);
    }
  };
}

platform::NotificationCenter::Handler guarded(const char* where, void (*f)()) {
  return guarded(where, [f](const platform::Notification&) { f(); });
}

// --- The hook ----------------------------------------------------------------------------------

void runLoadSteps();

// Every step catches its own failure (out of memory), so the hook always
// completes once: a subscription or an object it could not make stays missing.
void runLoad() noexcept {
  try {
    runLoadSteps();
  } catch (...) {
    internal::reportFailure("load");
  }
}

void runLoadSteps() {
  FacadeObjects& made = objects();
  ++made.runs;
  platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
  const auto main = platform::DispatchQueue::main();

  // 1. Subscriptions.
  const auto observe = [&](std::string_view name, platform::NotificationCenter::Handler handler) {
    made.observers.push_back(center.addObserver(std::string(name), std::move(handler), main));
  };
  observe(platform::kApplicationDidEnterBackgroundNotification, guarded("background handler", onBackground));
  observe(platform::kApplicationWillEnterForegroundNotification, guarded("foreground handler", onForeground));
  observe(platform::kApplicationDidBecomeActiveNotification,
          guarded("active handler", [] { ZRRemoteLogger::setApplicationStateText(std::string("foreground")); }));
  observe(kControlActionNotification, guarded("control-action handler", onControlAction));
  observe(platform::kApplicationDidFinishLaunchingNotification, guarded("launch handler", onLaunch));
  observe(platform::kApplicationUserDidTakeScreenshotNotification, guarded("screenshot handler", onScreenshot));
  observe(kFeedbackNotification, guarded("feedback handler", [] { requestProfileUpdate("feedback"); }));
  made.steps.emplace_back("subscriptions");

  // 2. The one-time clean-up of an earlier installation's log directory.
  try {
    platform::Preferences& preferences = platform::Preferences::standard();
    if (!preferences.contains(kCleanUpDoneKey)) {
      if (const std::string directory = ZRLogPathForFile(""); !directory.empty()) {
        ZRLogRemoveItemInLogDirectory(directory);  // a missing directory is fine
      }
      preferences.set(std::string(kCleanUpDoneKey), platform::Value("yes"));
      preferences.synchronize();
    }
  } catch (...) {
    internal::reportFailure("log directory clean-up");
  }
  made.steps.emplace_back("cleanup");

  // 3. The language.
  observe(kLanguageNotification, guarded("language handler", onLanguage));
  made.steps.emplace_back("language");

  // 4. The shared objects, in order.
  made.behaviorFormatter = std::make_shared<ZRLogFormatter>();
  made.steps.emplace_back("behaviorFormatter");
  made.performanceFormatter = std::make_shared<ZRLogFormatterPerformance>();
  made.steps.emplace_back("performanceFormatter");
  made.crashFormatter = std::make_shared<ZRLogFormatterCrash>();
  made.steps.emplace_back("crashFormatter");
  made.monitorFormatter = std::make_shared<SLMonitorLogFormater>();
  made.steps.emplace_back("monitorFormatter");
  made.netFormatter = std::make_shared<ZRNetFormater>();
  made.steps.emplace_back("netFormatter");
  made.autoClickModel = std::make_unique<ZRLogAutoClickModel>();
  made.steps.emplace_back("autoClickModel");
  made.configuration.setObject(platform::Value(std::string()), kLogLastViewID);
  made.configuration.setObject(platform::Value(std::string()), kFoundationExtended);
  made.steps.emplace_back("configuration");
}

// The shared objects, with the hook run first.
FacadeObjects& loaded() {
  ZRRemoteLogger::load();
  return objects();
}

}  // namespace

namespace internal {

std::vector<std::string> ZRRemoteLoggerLoadSteps() {
  ZRRemoteLogger::load();
  return objects().steps;
}

int ZRRemoteLoggerLoadRuns() {
  ZRRemoteLogger::load();
  return objects().runs;
}

// Declared where the log manager calls it (ZRLogManager.cpp).
void ZRLogRunStartUpHook() noexcept;
void ZRLogRunStartUpHook() noexcept { ZRRemoteLogger::load(); }

void ZRRemoteLoggerSetProfileUpdateRequesterForTesting(std::function<void(std::string reason)> requester) {
  ProfileRequester& holder = profileRequester();
  platform::MutexLock lock(holder.mutex);
  holder.replacement = std::move(requester);
}

}  // namespace internal

void ZRRemoteLogger::load() noexcept { platform::callOnce(loadFlag(), runLoad); }

bool ZRRemoteLogger::isLoaded() noexcept { return loadFlag().isDone(); }

ZRSafeMap& ZRRemoteLogger::configuration() { return loaded().configuration; }

const std::shared_ptr<ZRLogFormatter>& ZRRemoteLogger::behaviorFormatter() { return loaded().behaviorFormatter; }

const std::shared_ptr<ZRLogFormatter>& ZRRemoteLogger::performanceFormatter() { return loaded().performanceFormatter; }

const std::shared_ptr<ZRLogFormatter>& ZRRemoteLogger::crashFormatter() { return loaded().crashFormatter; }

const std::shared_ptr<ZRLogFormatter>& ZRRemoteLogger::monitorFormatter() { return loaded().monitorFormatter; }

const std::shared_ptr<ZRLogFormatter>& ZRRemoteLogger::netFormatter() { return loaded().netFormatter; }

ZRLogAutoClickModel& ZRRemoteLogger::autoClickModel() {
  FacadeObjects& made = loaded();
  if (!made.autoClickModel) {
    // The hook could not make it: a model of last resort, never shared with a later one.
    static platform::NoDestructor<ZRLogAutoClickModel> fallback;
    return *fallback;
  }
  return *made.autoClickModel;
}

}  // namespace trelwick
