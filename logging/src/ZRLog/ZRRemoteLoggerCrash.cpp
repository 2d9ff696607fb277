// The crash and exception records of the facade, the process-wide values they
// read (application state text, trigger action), and the crash-state capture
// that reads the rest on helper threads with a bound on the wait.

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "ZRRemoteLoggerSupport.h"
#include "host/ZRLogToFile.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/NoDestructor.h"
#include "platform/Preferences.h"
#include "platform/Sync.h"
#include "trelwick/Formatter/ZRLogFormatterCrash.h"
#include "trelwick/ZRLog/ZRCrashLogParamHelper.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogTypes.h"
#include "trelwick/ZRLog/ZRLoggingContext.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"
#include "trelwick/ZRLog/internal/ZRRemoteLoggerInternal.h"

namespace trelwick {
namespace {

using internal::kActionControlID;
using internal::kActionToken;
using internal::kFoundationExtended;
using internal::kLogCurrentViewID;
using internal::kLogLastViewID;
using internal::kRemoteLoggerDiagnosticLevel;
using internal::kRemoteLoggerDiagnosticTag;
using internal::kUnitID;
using internal::orEmpty;
using internal::ownCopy;
using internal::PageContext;
using internal::pageContextOf;

// --- Values the crash records read ---------------------------------------------

// Reads on the crash path take these locks with a bounded number of tries
// (another thread may stand still holding one); everywhere else they wait.
constexpr int kCrashLockAttempts = 1000;

template <class Mutex>
bool tryLockBounded(Mutex& mutex) {
  for (int attempt = 0; attempt < kCrashLockAttempts; ++attempt) {
    if (mutex.try_lock()) return true;
    std::this_thread::yield();
  }
  return false;
}

struct FacadeValues {
  std::mutex mutex;
  std::optional<std::string> applicationState;
  std::string triggerActionId;
  std::string triggerActionToken;
};

// Never destroyed (read at exit and at crash time).
FacadeValues& facadeValues() {
  static platform::NoDestructor<FacadeValues> values;
  return *values;
}

// The kept application state text for a crash record; nothing when it is not set or not readable.
std::optional<std::string> applicationStateForCrash() {
  FacadeValues& values = facadeValues();
  if (!tryLockBounded(values.mutex)) return std::nullopt;
  std::lock_guard lock(values.mutex, std::adopt_lock);
  return values.applicationState;
}

constexpr std::string_view kCrashBizType = "crash";
constexpr std::string_view kExceptionActionID = "exception";
constexpr std::string_view kCrashExceptionType = "MonitorPoint_Crash";
constexpr std::string_view kCrashCallSeed = "call_write_crash_log_api";

void noteCrashOccurred() {
  platform::Preferences& preferences = platform::Preferences::standard();
  preferences.set(std::string(kZRLogLastCrashOccurDateKey), platform::Value::date(platform::wallTime()));
  preferences.synchronize();
}

// The behavior record that marks a crash write.
void writeCrashCallMark() {
  ZRRemoteLogger::writeLogWithActionId(kExceptionActionID,
                                       platform::Value(platform::Array{platform::Value("had_call_write_log_api"),
                                                                       platform::Value("调用一次写crash日志接口")}),
                                       "", kCrashCallSeed, "");
}

void writeCrashContext(std::shared_ptr<platform::Dictionary> logDict) {
  auto context = std::make_shared<ZRLoggingContext>();
  context->logDict = std::move(logDict);
  context->formatter = ZRRemoteLogger::crashFormatter();
  context->logType = kZRLogTypeCrash;
  context->bizType = kCrashBizType;
  ZRLogManager::sharedInstance().writeLogWithContext(std::move(context));
}

// The page context and trigger action of a crash or exception record.
void putPageContext(platform::Dictionary& logDict) {
  PageContext page = pageContextOf(ZRRemoteLogger::configuration());
  logDict.set("bizID", orEmpty(std::move(page.subAppId)));
  logDict.set(std::string(kLogCurrentViewID), orEmpty(std::move(page.currentViewID)));
  logDict.set(std::string(kLogLastViewID), orEmpty(std::move(page.lastViewID)));
  logDict.set(std::string(kUnitID), orEmpty(std::move(page.unitID)));
  std::string triggerId, triggerToken;
  {
    FacadeValues& values = facadeValues();
    std::lock_guard lock(values.mutex);  // the pair as one
    triggerId = values.triggerActionId;
    triggerToken = values.triggerActionToken;
  }
  logDict.set(std::string(kActionControlID), platform::Value(std::move(triggerId)));
  logDict.set(std::string(kActionToken), platform::Value(std::move(triggerToken)));
}

// --- Crash-state capture -------------------------------------------------------------
//
// The capture may run while other threads stand still holding locks (writers
// stopped by the crash reporter). It never waits on a lock without a bound:
// the facade's own values (trigger action, kept application state) are read
// with bounded tries, and every value behind another component's lock (the
// facade configuration, the settings cache, the application object, the
// class registry, the host services, the thread registries) is read by a
// helper thread of its own. The capture waits for the helpers together at
// most kZRLogCrashStateWait: a held lock costs the values behind it, not the
// report. A helper held up goes on by itself once its lock is free.

// Keys of what the helpers read (those of the state where they are the same).
constexpr std::string_view kReadInnerVersion = "InnerVersion";
constexpr std::string_view kReadAppState = "appstate";
constexpr std::string_view kReadLastURL = "lasturl";
constexpr std::string_view kReadSurvivalTime = "survivaltime";
constexpr std::string_view kReadQueue = "queue";
constexpr std::string_view kReadThread = "thread";
constexpr std::string_view kReadFetchState = "fetchState";
constexpr std::string_view kReadHotspotState = "hotspotState";

struct CrashCapture {
  std::mutex mutex;
  platform::ConditionVariable changed;
  platform::Dictionary values;
  int pending = 0;

  void put(std::string_view key, platform::Value value) {
    std::lock_guard lock(mutex);
    values.set(std::string(key), std::move(value));
  }
  void putText(std::string_view key, const std::optional<std::string>& text) {
    if (text && !text->empty()) put(key, platform::Value(*text));
  }
  void finish() {
    std::lock_guard lock(mutex);
    --pending;
    changed.notifyAll();
  }
};

using CrashRead = void (*)(CrashCapture&, platform::ThreadPort);

// What the tests watch to know when a capture's helpers that can finish have.
std::atomic<int> gCrashReadersRunning{0};
std::atomic<int> gCrashCapturesWaiting{0};

// The facade configuration (its lock offers no try); then the crash date (the
// preferences store has a lock of its own).
void readCrashConfiguration(CrashCapture& capture, platform::ThreadPort) {
  PageContext page = pageContextOf(ZRRemoteLogger::configuration());
  capture.put("bizID", orEmpty(std::move(page.subAppId)));
  capture.put(kLogCurrentViewID, orEmpty(std::move(page.currentViewID)));
  capture.put(kLogLastViewID, orEmpty(std::move(page.lastViewID)));
  capture.put(kUnitID, orEmpty(std::move(page.unitID)));
  noteCrashOccurred();
}

void readCrashClientVersion(CrashCapture& capture, platform::ThreadPort) {
  capture.put(kReadInnerVersion, platform::Value(ZRLogGetClientVersion()));
}

// The application object's state, for when the facade keeps no state text.
void readCrashApplicationState(CrashCapture& capture, platform::ThreadPort) {
  capture.put(kReadAppState, platform::Value(ZRCrashLogParamHelper::applicationStateReadableString(std::nullopt)));
}

void readCrashClassAnswers(CrashCapture& capture, platform::ThreadPort) {
  capture.putText(kReadLastURL, ZRCrashLogParamHelper::lastWebURL());
  capture.putText(kReadFetchState, ZRCrashLogParamHelper::backgroundFetchStateReadableString());
  capture.putText(kReadHotspotState, ZRCrashLogParamHelper::hotspotHelperStateReadableString());
}

void readCrashHostServices(CrashCapture& capture, platform::ThreadPort) {
  capture.put(kReadSurvivalTime, platform::Value(ZRCrashLogParamHelper::survivalTime()));
  capture.putText(kZRLogExecutedPatchesKey, ZRCrashLogParamHelper::executedPatchsInfo());
}

void readCrashThread(CrashCapture& capture, platform::ThreadPort thread) {
  capture.putText(kReadQueue, ZRCrashLogParamHelper::crashThreadQueueName(thread));
  capture.putText(kReadThread, ZRCrashLogParamHelper::crashThreadName(thread));
}

// Runs each read on a helper thread of its own and answers what they read
// within kZRLogCrashStateWait (all of it when none is held up).
platform::Dictionary readCrashValues(std::initializer_list<CrashRead> reads, platform::ThreadPort thread) {
  auto capture = std::make_shared<CrashCapture>();
  for (CrashRead read : reads) {
    {
      std::lock_guard lock(capture->mutex);
      ++capture->pending;
    }
    ++gCrashReadersRunning;
    try {
      platform::Thread::start("com.orsalo.log.crashState", [capture, read, thread] {
        try {
          read(*capture, thread);
        } catch (...) {
          internal::reportFailure("readCrashValues");
          // Out of memory: what is there stays.
        }
        capture->finish();
        --gCrashReadersRunning;
      });
    } catch (...) {
      capture->finish();  // no thread to read with: the report goes without these values
      --gCrashReadersRunning;
    }
  }
  ++gCrashCapturesWaiting;
  std::unique_lock lock(capture->mutex);
  capture->changed.waitFor(lock, kZRLogCrashStateWait, [&] { return capture->pending == 0; });
  --gCrashCapturesWaiting;
  return capture->values;
}

// The application state text of a crash record: the one the facade keeps,
// else the application object's as a helper read it; nothing when neither
// could be read.
std::optional<std::string> crashAppState(const std::optional<std::string>& kept, const platform::Dictionary& read) {
  if (kept && !kept->empty()) return kept;
  const platform::Value* fromApplication = read.find(kReadAppState);
  if (const std::string* text = fromApplication ? fromApplication->asString() : nullptr) return *text;
  return std::nullopt;
}

// The crash extension text ("k=v^k=v") from what the helpers read, in its order.
std::string crashExtension(const std::optional<std::string>& appState, const platform::Dictionary& read) {
  platform::Dictionary info;
  auto take = [&](std::string_view key) {
    if (const platform::Value* value = read.find(key)) info.set(std::string(key), *value);
  };
  take(kReadLastURL);
  if (appState) info.set(std::string(kReadAppState), platform::Value(*appState));
  take(kReadSurvivalTime);
  take(kReadQueue);
  take(kReadThread);
  take(kZRLogExecutedPatchesKey);
  take(kReadFetchState);
  if (const std::optional<std::string> bundle = ZRCrashLogParamHelper::bundleInfo(); bundle && !bundle->empty()) {
    info.set("bundleUpdates", platform::Value(*bundle));
  }
  take(kReadHotspotState);
  return ZRCrashLogParamHelper::convertToLogFromDic(info);
}

// The trigger action for a crash record; nothing when its lock stays busy.
std::optional<std::pair<std::string, std::string>> triggerActionForCrash() {
  FacadeValues& values = facadeValues();
  if (!tryLockBounded(values.mutex)) return std::nullopt;
  std::lock_guard lock(values.mutex, std::adopt_lock);
  return std::make_pair(values.triggerActionId, values.triggerActionToken);
}

}  // namespace

namespace internal {

int ZRRemoteLoggerCrashReadersRunning() { return gCrashReadersRunning.load(); }

int ZRRemoteLoggerCrashCapturesWaiting() { return gCrashCapturesWaiting.load(); }

}  // namespace internal

// --- Process-wide values the crash records read ----------------------------------------

std::optional<std::string> ZRRemoteLogger::applicationStateText() {
  FacadeValues& values = facadeValues();
  std::lock_guard lock(values.mutex);
  return values.applicationState;
}

void ZRRemoteLogger::setApplicationStateText(std::optional<std::string> state) {
  FacadeValues& values = facadeValues();
  std::lock_guard lock(values.mutex);
  values.applicationState.swap(state);
}

std::string ZRRemoteLogger::triggerActionId() {
  FacadeValues& values = facadeValues();
  std::lock_guard lock(values.mutex);
  return values.triggerActionId;
}

std::string ZRRemoteLogger::triggerActionToken() {
  FacadeValues& values = facadeValues();
  std::lock_guard lock(values.mutex);
  return values.triggerActionToken;
}

void ZRRemoteLogger::setTriggerAction(std::string actionId, std::string actionToken) {
  FacadeValues& values = facadeValues();
  std::lock_guard lock(values.mutex);
  values.triggerActionId.swap(actionId);
  values.triggerActionToken.swap(actionToken);
}

// --- Crash and exception records -------------------------------------------------------------

void ZRRemoteLogger::writeCrashLogVcStack(std::string_view appStack, std::string_view vcStack) noexcept {
  try {
    auto logDict = std::make_shared<platform::Dictionary>();
    putPageContext(*logDict);
    logDict->set("AppStack", platform::Value(appStack));
    logDict->set("VcStack", platform::Value(vcStack));
    logDict->set("actionID", platform::Value(kExceptionActionID));
    logDict->set("ExceptionType", platform::Value(kCrashExceptionType));
    logDict->set("statusMsg", platform::Value(kCrashCallSeed));
    writeCrashContext(std::move(logDict));
    noteCrashOccurred();
    writeCrashCallMark();
  } catch (...) {
    internal::reportFailure("writeCrashLogVcStack");
  }
}

platform::Dictionary ZRRemoteLogger::stateWhenCrashed(std::string_view vcStack, platform::ThreadPort thread) noexcept {
  platform::Dictionary state;
  try {
    const std::optional<std::pair<std::string, std::string>> trigger = triggerActionForCrash();
    const std::optional<std::string> kept = applicationStateForCrash();
    const bool keptState = kept && !kept->empty();
    platform::Dictionary read =
        keptState ? readCrashValues({readCrashConfiguration, readCrashClientVersion, readCrashClassAnswers,
                                     readCrashHostServices, readCrashThread},
                                    thread)
                  : readCrashValues({readCrashConfiguration, readCrashClientVersion, readCrashApplicationState,
                                     readCrashClassAnswers, readCrashHostServices, readCrashThread},
                                    thread);
    const std::optional<std::string> appState = crashAppState(kept, read);

    // The state, in its usual order; what could not be read stays out.
    auto take = [&](std::string_view key) {
      if (platform::Value* value = read.find(key)) state.set(std::string(key), std::move(*value));
    };
    take(kLogCurrentViewID);
    take(kLogLastViewID);
    take(kUnitID);
    if (trigger) {
      state.set(std::string(kActionControlID), platform::Value(trigger->first));
      state.set(std::string(kActionToken), platform::Value(trigger->second));
    }
    state.set("VcStack", platform::Value(vcStack));
    take("bizID");
    state.set("actionID", platform::Value(kExceptionActionID));
    state.set("ExceptionType", platform::Value(kCrashExceptionType));
    take(kReadInnerVersion);
    if (appState) state.set("actionStatus", platform::Value(*appState));
    state.set(std::string(kZRLogCrashContextKey),
              platform::Value(ZRCrashLogParamHelper::ebcContextInfo().value_or(std::string())));
    state.set("extension", platform::Value(crashExtension(appState, read)));
    if (const std::optional<std::string> bundle = ZRCrashLogParamHelper::bundleInfo(); bundle && !bundle->empty()) {
      state.set(std::string(kFoundationExtended),
                platform::Value(platform::stringWithFormat("%@=%@", "bundleUpdates", *bundle)));
    }
  } catch (...) {
    // Out of memory: what is there goes back. Not reported: this runs on the
    // crashing thread, and the diagnostic sink is behind a lock that a stopped
    // thread may hold.
  }
  return state;
}

std::string ZRRemoteLogger::currentExtensionInfoWithCrashedThead(platform::ThreadPort thread) noexcept {
  try {
    const std::optional<std::string> kept = applicationStateForCrash();
    const platform::Dictionary read =
        kept && !kept->empty()
            ? readCrashValues({readCrashClassAnswers, readCrashHostServices, readCrashThread}, thread)
            : readCrashValues(
                  {readCrashApplicationState, readCrashClassAnswers, readCrashHostServices, readCrashThread}, thread);
    return crashExtension(crashAppState(kept, read), read);
  } catch (...) {
    return {};
  }
}

void ZRRemoteLogger::writeCrashLogState(std::string_view appStack, const platform::Dictionary& state) noexcept {
  try {
    auto logDict = std::make_shared<platform::Dictionary>(ownCopy(state));
    logDict->set("AppStack", platform::Value(appStack));
    logDict->set("statusMsg", platform::Value(kCrashCallSeed));
    logDict->set("actionID", platform::Value(kExceptionActionID));
    logDict->set("ExceptionType", platform::Value(kCrashExceptionType));
    writeCrashContext(std::move(logDict));
    writeCrashCallMark();
  } catch (...) {
    internal::reportFailure("writeCrashLogState");
  }
}

void ZRRemoteLogger::writeExceptionWithAppStack(std::string_view appStack, std::string_view subType,
                                                std::string_view extraParam, std::string_view bizType) noexcept {
  try {
    auto logDict = std::make_shared<platform::Dictionary>();
    putPageContext(*logDict);
    logDict->set("AppStack", platform::Value(appStack));
    logDict->set("VcStack", platform::Value(""));
    logDict->set("actionID", platform::Value(kExceptionActionID));
    logDict->set("ExceptionType", platform::Value(""));
    logDict->set("bizVersion", platform::Value(subType));
    logDict->set("UUID", platform::Value(extraParam));
    logDict->set("statusMsg", platform::Value(bizType));
    writeCrashContext(std::move(logDict));
  } catch (...) {
    internal::reportFailure("writeExceptionWithAppStack");
  }
}

void ZRRemoteLogger::checkCrashLogWithCompletionBlock(const std::function<void()>& completion) noexcept {
  if (!completion) return;
  try {
    completion();
  } catch (...) {
    host::ZRLogToFile(kRemoteLoggerDiagnosticTag, kRemoteLoggerDiagnosticLevel, "checkCrashLog completion failed");
  }
}

}  // namespace trelwick
