// The behavior and performance write operations of the facade, the
// normalisation of their free values, the level filter and merge rule of the
// switch profile, the action token and the switch and upload pass-throughs;
// the crash, exception, monitor and network-flow records and the crash-state
// capture. (Diagnose records: ZRLogDiagnose.cpp.)
//
// A write runs on the caller's thread: it reads the facade configuration and
// the stored switch snapshot, builds the log dictionary and hands the context
// to the log manager, whose executor formats and stores it later. Every write
// is noexcept; whatever fails while building a record drops that record.

#include "trelwick/ZRLog/ZRRemoteLogger.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "host/ZRLogToFile.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/Format.h"
#include "platform/NoDestructor.h"
#include "platform/Preferences.h"
#include "platform/Sync.h"
#include "trelwick/Auto/ZRLogAutoContext.h"
#include "trelwick/Formatter/SLMonitorLogFormater.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Formatter/ZRLogFormatterCrash.h"
#include "trelwick/Formatter/ZRLogFormatterPerformance.h"
#include "trelwick/Formatter/ZRNetFormater.h"
#include "trelwick/ZRLog/ZRCrashLogParamHelper.h"
#include "trelwick/ZRLog/ZRLogEncoding.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRLogTypes.h"
#include "trelwick/ZRLog/ZRLoggingContext.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"
#include "trelwick/ZRLog/internal/ZRLogDigits.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"
#include "trelwick/ZRLog/internal/ZRRemoteLoggerInternal.h"

namespace trelwick {
namespace {

constexpr std::string_view kDiagnosticTag = internal::kZRLogDiagnosticTag;
constexpr int kDiagnosticLevel = internal::kZRLogDiagnosticLevel;

// Keys of the facade configuration.
constexpr std::string_view kLogCurrentViewID = "logCurrentViewID";
constexpr std::string_view kLogLastViewID = "logLastViewID";
constexpr std::string_view kUnitID = "unitID";
constexpr std::string_view kActionControlID = "ActionControlID";
constexpr std::string_view kActionToken = "ActionToken";
constexpr std::string_view kFoundationExtended = "FoundationExtended";

constexpr std::string_view kAutoClick = "auto_click";
constexpr std::string_view kUserAction = "u";
constexpr std::string_view kAutomation2 = "automation2";
constexpr std::string_view kDefaultLevelText = "loggerLevelMedium";
constexpr std::size_t kExtensionCount = 4;
// The log fields the four extension values go to, in order.
constexpr std::string_view kExtensionKeys[kExtensionCount] = {"stayDuration", "arg2", "renderConsume", "arg4"};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// "Non-empty" of a value read from a dictionary: a string with characters, or
// any value that is neither a string nor absent (nothing or the null object).
bool hasContent(const platform::Value& value) {
  if (const std::string* text = value.asString()) return !text->empty();
  return !value.isNothing() && !value.isNull();
}

bool hasContent(const platform::Value* value) { return value && hasContent(*value); }

// A value as it goes into a log dictionary: absent becomes "".
platform::Value orEmpty(platform::Value value) {
  if (value.isNothing()) return platform::Value(std::string());
  return value;
}

// The text of a string value, else "" (for prefix tests and comparisons).
std::string_view textOf(const platform::Value& value) {
  const std::string* text = value.asString();
  return text ? std::string_view(*text) : std::string_view();
}

// What a write keeps of a value the caller passed: a copy of its own, so
// that the caller may go on changing its containers while the executor
// formats the record. Nesting below what the line shows is not copied.
platform::Value ownCopy(const platform::Value& value) { return value.deepCopy(kZRLogMaxValueDepth); }

platform::Dictionary ownCopy(const platform::Dictionary& entries) {
  platform::Dictionary copy;
  copy.reserve(entries.size());
  for (const auto& [key, value] : entries) copy.set(key, ownCopy(value));
  return copy;
}

// The formatter dictionary, when the argument is one.
const platform::Dictionary* dictionaryOf(const platform::Value& value, std::shared_ptr<platform::Dictionary>& holder) {
  holder = value.asDictionary();
  return holder.get();
}

// The current page context of the facade configuration, read under one lock
// so that a record never mixes the values of two pages. Absent values are
// nothing.
struct PageContext {
  platform::Value currentViewID;
  platform::Value lastViewID;
  platform::Value unitID;
  platform::Value actionControlID;
  platform::Value actionToken;
  platform::Value foundationExtended;
  // The sub-application id of the current page: the configuration entry
  // keyed by the current "logCurrentViewID".
  platform::Value subAppId;
};

PageContext pageContextOf(const ZRSafeMap& configuration) {
  return configuration.read([](const platform::Dictionary& map) {
    PageContext page;
    page.currentViewID = map.get(kLogCurrentViewID);
    page.lastViewID = map.get(kLogLastViewID);
    page.unitID = map.get(kUnitID);
    page.actionControlID = map.get(kActionControlID);
    page.actionToken = map.get(kActionToken);
    page.foundationExtended = map.get(kFoundationExtended);
    if (const std::string* pageId = page.currentViewID.asString()) page.subAppId = map.get(*pageId);
    return page;
  });
}

// The four extension values of a write: a copy of the caller's list (when it
// is one) padded with "" to four entries, then normalised.
platform::Array extensionValues(const platform::Value& extParams) {
  platform::Array values;
  if (auto list = extParams.asArray()) {
    values.reserve(std::max(list->size(), kExtensionCount));
    values = *list;
  } else {
    values.reserve(kExtensionCount);
  }
  while (values.size() < kExtensionCount) values.emplace_back(std::string());
  ZRRemoteLogger::protectExtentionParams(values);
  return values;
}

void putExtensionValues(platform::Dictionary& logDict, platform::Array& values) {
  for (std::size_t i = 0; i < kExtensionCount; ++i) logDict.set(std::string(kExtensionKeys[i]), std::move(values[i]));
}

// One extension value as text.
std::string extensionText(const platform::Value& value) {
  switch (value.kind()) {
    case platform::Value::Kind::String: return *value.asString();
    case platform::Value::Kind::Array: return ZRRemoteLogger::convertToStringFromArray(*value.asArray());
    case platform::Value::Kind::Dictionary:
      return ZRRemoteLogger::convertToStringFromExtDictionary(*value.asDictionary());
    case platform::Value::Kind::Nothing: return {};
    default: return value.description();
  }
}

// --- Action token -----------------------------------------------------------------

// The current token, read and replaced as one whole reference under a lock
// held only to copy or swap it. (std::atomic<std::shared_ptr> of libstdc++ 12
// releases its internal lock with relaxed order after a load, which
// ThreadSanitizer reports against a concurrent store.)
class TokenSlot {
 public:
  std::shared_ptr<const std::string> load() const {
    platform::MutexLock lock(mutex_);
    return token_;
  }
  void store(std::shared_ptr<const std::string> token) {
    platform::MutexLock lock(mutex_);
    token_.swap(token);
    // The replaced token is released after the lock.
  }

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<const std::string> token_ GUARDED_BY(mutex_);
};

// Never destroyed (read at exit).
TokenSlot& currentTokenSlot() {
  static platform::NoDestructor<TokenSlot> slot;
  return *slot;
}
std::atomic<std::uint64_t> gTokenTimestamp{0};

// --- Dates --------------------------------------------------------------------------

// The device's own time zone: the one ZRLogGetTimeZone reports (a host may
// set it), looked up at every call; a zone the system's zone files do not
// know falls back to the process's local time (read once, tzset), which
// localtime_r then converts without touching shared state.
class LocalDateFormatter {
 public:
  LocalDateFormatter() { ::tzset(); }

  std::string format(double secondsSince1970) const {
    if (!std::isfinite(secondsSince1970)) return {};
    // Milliseconds are truncated, as a date formatter does. The small bias
    // keeps a time such as x.123 from printing 122 through binary rounding.
    const double totalMs = std::floor(secondsSince1970 * 1000.0 + 1e-3);
    if (totalMs < -9.0e15 || totalMs > 9.0e15) return {};
    const auto ms = static_cast<std::int64_t>(totalMs);
    std::int64_t seconds = ms / 1000;
    std::int64_t millis = ms % 1000;
    if (millis < 0) {
      millis += 1000;
      seconds -= 1;
    }
    std::tm local{};
    if (const std::optional<std::int64_t> offset =
            platform::Locale::secondsFromGMT(ZRLogGetTimeZone(), static_cast<double>(seconds))) {
      const auto shifted = static_cast<std::time_t>(seconds + *offset);
      if (!::gmtime_r(&shifted, &local)) return {};
    } else {
      const auto time = static_cast<std::time_t>(seconds);
      if (!::localtime_r(&time, &local)) return {};
    }
    // "%04d-%02d-%02d %02d:%02d:%02d:%03d", written with digits (every record has one).
    char text[internal::kZRLogDateTimeCapacity];
    const std::size_t length =
        internal::ZRLogFormatDateTime(text, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                      local.tm_min, local.tm_sec, static_cast<int>(millis));
    return std::string(text, length);
  }
};

// --- The facade as the network library reaches it -----------------------------------

class HostRemoteLogger final : public host::ZRRemoteLoggerInterface {
 public:
  std::uint64_t tokenTimestamp() override { return ZRRemoteLogger::tokenTimestamp(); }
  void writeWithType(std::int32_t type, std::string_view subType, const platform::Value& paramArray,
                     std::uint64_t perUploadNum) override {
    ZRRemoteLogger::writeWithType(type, subType, paramArray, perUploadNum);
  }
};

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

// The context a behavior write hands to the log manager, or nothing when the
// record is filtered out. The write operation is this plus the hand-over; the
// tests use it to see the log type, which the file a record lands in does not
// show. May throw (the write catches).
std::shared_ptr<ZRLoggingContext> ZRRemoteLoggerBehaviorContext(std::string_view actionId,
                                                                const platform::Value& extParams,
                                                                std::string_view appId, std::string_view seed,
                                                                std::string_view ucId, std::string_view bizType,
                                                                const platform::Value& formatterDictionary) {
  // 1. Level.
  const std::int64_t level = ZRRemoteLogger::levelWithFormatterDictionary(formatterDictionary, bizType, actionId);
  if (level < 1) return nullptr;
  const std::string_view levelText = level == 1 ? "1" : level == 3 ? "3" : "2";

  // 2. Extension values.
  platform::Array extension = extensionValues(extParams);

  // 3. Application id.
  PageContext page = pageContextOf(ZRRemoteLogger::configuration());
  platform::Value& currentViewID = page.currentViewID;
  platform::Value applicationId = appId.empty() ? std::move(page.subAppId) : platform::Value(appId);

  // 10 (decided here, before anything is built): an automatic click whose
  // control id does not begin with the current page id belongs to another page.
  const bool autoClick = actionId == kAutoClick;
  platform::Value controlID = orEmpty(std::move(page.actionControlID));
  if (autoClick && !textOf(currentViewID).empty() && !textOf(controlID).empty() &&
      !textOf(controlID).starts_with(textOf(currentViewID))) {
    return nullptr;
  }

  // 4. Hints of the formatter dictionary.
  std::shared_ptr<platform::Dictionary> hintsHolder;
  const platform::Dictionary* hints = dictionaryOf(formatterDictionary, hintsHolder);
  platform::Value index, abTestInfo, entityId, header;
  if (hints) {
    // Copies of their own: the caller may change its containers once the write returns.
    if (const platform::Value* v = hints->find(kLogPageIdKey); hasContent(v)) index = ownCopy(*v);
    if (const platform::Value* v = hints->find(kABTestInfoKey); hasContent(v)) abTestInfo = ownCopy(*v);
    if (const platform::Value* v = hints->find(kLogEntityIdKey); hasContent(v)) entityId = ownCopy(*v);
    if (const platform::Value* v = hints->find("header"); hasContent(v)) header = ownCopy(*v);
  }

  // 5. Business type.
  std::string_view actionType = bizType;
  if (actionId == kAutoClick || bizType.empty() ||
      (bizType != kUserAction && ZRRemoteLogger::checkMergeBizType(bizType))) {
    actionType = kUserAction;
  }

  // 6. Referrer.
  std::string referrer = ZRLogAutoContext::sharedInstance().pageStatus().ref();

  // 7, 8. The log dictionary, built in place as the context's own (20 entries, and a header).
  auto context = std::make_shared<ZRLoggingContext>();
  context->logDict = std::make_shared<platform::Dictionary>();
  platform::Dictionary& logDict = *context->logDict;
  logDict.reserve(21);
  logDict.set("actionID", platform::Value(actionId));
  logDict.set("actionStatus", orEmpty(std::move(abTestInfo)));
  logDict.set("bizID", orEmpty(std::move(applicationId)));
  logDict.set("statusMsg", platform::Value(std::move(referrer)));
  putExtensionValues(logDict, extension);
  logDict.set(std::string(kLogLastViewID), orEmpty(std::move(page.lastViewID)));
  logDict.set(std::string(kLogCurrentViewID), orEmpty(std::move(currentViewID)));
  logDict.set(std::string(kActionControlID), std::move(controlID));
  logDict.set(std::string(kActionToken), orEmpty(std::move(page.actionToken)));
  logDict.set(std::string(kUnitID), orEmpty(std::move(page.unitID)));
  logDict.set("logID", platform::Value(seed));
  logDict.set("ucID", platform::Value(ucId));
  logDict.set("actionType", platform::Value(actionType));
  logDict.set(std::string(kFoundationExtended), orEmpty(std::move(page.foundationExtended)));
  logDict.set("index", orEmpty(std::move(index)));
  logDict.set("wapURL", platform::Value(levelText));
  logDict.set("lastViewID", orEmpty(std::move(entityId)));
  if (!header.isNothing()) logDict.set("header", std::move(header));

  context->formatter = ZRRemoteLogger::behaviorFormatter();
  context->logType = kZRLogTypeBehavior;
  // 9. Where the record is filed.
  if (actionType == kUserAction) {
    context->bizType = autoClick ? kAutomation2 : kBizTypeBehavior;
  } else {
    context->bizType = actionType;
  }
  // 10. Automatic clicks go to the automation log type.
  if (autoClick) context->logType = kZRLogTypeAutomation;
  return context;
}

// The context a performance write hands to the log manager. May throw (the
// write catches).
std::shared_ptr<ZRLoggingContext> ZRRemoteLoggerPerformanceContext(std::string_view bizType, std::string_view subType,
                                                                   const platform::Value& extraParams,
                                                                   std::string_view actionControlID,
                                                                   std::string_view actionToken,
                                                                   const platform::Value& formatterDictionary,
                                                                   std::uint64_t perUploadNum) {
  const std::string_view monitorType = bizType.empty() ? kBizTypePerformance : bizType;
  platform::Array extension = extensionValues(extraParams);
  PageContext page = pageContextOf(ZRRemoteLogger::configuration());
  platform::Value controlID =
      actionControlID.empty() ? orEmpty(std::move(page.actionControlID)) : platform::Value(actionControlID);
  platform::Value token = actionToken.empty() ? orEmpty(std::move(page.actionToken)) : platform::Value(actionToken);

  auto context = std::make_shared<ZRLoggingContext>();
  context->logDict = std::make_shared<platform::Dictionary>();
  platform::Dictionary& logDict = *context->logDict;
  logDict.reserve(10);
  logDict.set("MonitorType", platform::Value(monitorType));
  logDict.set("MonitorSubType", platform::Value(subType));
  putExtensionValues(logDict, extension);
  logDict.set(std::string(kActionControlID), std::move(controlID));
  logDict.set(std::string(kActionToken), std::move(token));
  logDict.set("bizID", orEmpty(std::move(page.subAppId)));
  logDict.set(std::string(kFoundationExtended), orEmpty(std::move(page.foundationExtended)));
  // The caller's dictionary last: its entries replace equal keys.
  if (const auto extra = formatterDictionary.asDictionary()) {
    for (const auto& [key, value] : *extra) logDict.set(key, ownCopy(value));
  }
  context->formatter = ZRRemoteLogger::performanceFormatter();
  // Every business type is a performance record; the business type names the file.
  context->logType = kZRLogTypePerformance;
  context->perUploadNum = perUploadNum;
  context->bizType = monitorType;
  return context;
}

int ZRRemoteLoggerCrashReadersRunning() { return gCrashReadersRunning.load(); }

int ZRRemoteLoggerCrashCapturesWaiting() { return gCrashCapturesWaiting.load(); }

std::shared_ptr<ZRLoggingContext> ZRRemoteLoggerMonitorContext(std::string_view attachment, std::string_view appID,
                                                               std::string_view monitorType,
                                                               std::string_view subMonitorType) {
  auto context = std::make_shared<ZRLoggingContext>();
  context->logDict = std::make_shared<platform::Dictionary>();
  context->logDict->set("Attachment", platform::Value(attachment));
  context->logDict->set("bizID", platform::Value(appID));
  context->logDict->set("MonitorType", platform::Value(monitorType));
  context->logDict->set("MonitorSubType", platform::Value(subMonitorType));
  context->formatter = ZRRemoteLogger::monitorFormatter();
  context->logType = kZRLogTypeMonitor;
  context->bizType = "monitor";
  context->perUploadNum = kZRLogMonitorPerUploadNum;
  return context;
}

std::shared_ptr<ZRLoggingContext> ZRRemoteLoggerNetContext(std::string_view identifier, std::string_view size,
                                                           std::string_view type, std::string_view owner,
                                                           const platform::Value& extDict) {
  std::string externText;
  if (const auto extra = extDict.asDictionary()) {
    externText = ZRRemoteLogger::convertToStringFromDictionary(*extra, ":", "&");
  }
  auto context = std::make_shared<ZRLoggingContext>();
  context->logDict = std::make_shared<platform::Dictionary>();
  context->logDict->set("DataFlowIdentifier", platform::Value(identifier));
  context->logDict->set("DataSize", platform::Value(size));
  context->logDict->set("DataFlowType", platform::Value(type));
  context->logDict->set("DataOwner", platform::Value(owner));
  context->logDict->set("Extern", platform::Value(std::move(externText)));
  context->formatter = ZRRemoteLogger::netFormatter();
  context->logType = kZRLogTypeNetMonitor;
  context->bizType = "NetMonitor";
  return context;
}

}  // namespace internal

// --- Process-wide objects ----------------------------------------------------------

ZRSafeMap& ZRRemoteLogger::configuration() {
  // Never destroyed: records may be written while the process exits.
  static ZRSafeMap* map = [] {
    static platform::NoDestructor<ZRSafeMap> storage;
    auto* created = storage.get();
    created->setObject(platform::Value(std::string()), kLogLastViewID);
    created->setObject(platform::Value(std::string()), kFoundationExtended);
    return created;
  }();
  return *map;
}

const std::shared_ptr<ZRLogFormatter>& ZRRemoteLogger::behaviorFormatter() {
  static const platform::NoDestructor<std::shared_ptr<ZRLogFormatter>> formatter(std::make_shared<ZRLogFormatter>());
  return *formatter;
}

const std::shared_ptr<ZRLogFormatter>& ZRRemoteLogger::performanceFormatter() {
  static const platform::NoDestructor<std::shared_ptr<ZRLogFormatter>> formatter(
      std::make_shared<ZRLogFormatterPerformance>());
  return *formatter;
}

const std::shared_ptr<ZRLogFormatter>& ZRRemoteLogger::crashFormatter() {
  static const platform::NoDestructor<std::shared_ptr<ZRLogFormatter>> formatter(
      std::make_shared<ZRLogFormatterCrash>());
  return *formatter;
}

const std::shared_ptr<ZRLogFormatter>& ZRRemoteLogger::monitorFormatter() {
  static const platform::NoDestructor<std::shared_ptr<ZRLogFormatter>> formatter(
      std::make_shared<SLMonitorLogFormater>());
  return *formatter;
}

const std::shared_ptr<ZRLogFormatter>& ZRRemoteLogger::netFormatter() {
  static const platform::NoDestructor<std::shared_ptr<ZRLogFormatter>> formatter(std::make_shared<ZRNetFormater>());
  return *formatter;
}

std::shared_ptr<host::ZRRemoteLoggerInterface> ZRRemoteLogger::hostInterface() {
  static const platform::NoDestructor<std::shared_ptr<host::ZRRemoteLoggerInterface>> facade(
      std::make_shared<HostRemoteLogger>());
  return *facade;
}

// --- Behavior writes -------------------------------------------------------------------

void ZRRemoteLogger::writeLogWithActionId(std::string_view actionId, const platform::Value& extParams,
                                          std::string_view appId, std::string_view seed,
                                          std::string_view ucId) noexcept {
  writeLogWithActionId(actionId, extParams, appId, seed, ucId, kUserAction);
}

void ZRRemoteLogger::writeLogWithActionId(std::string_view actionId, const platform::Value& extParams,
                                          std::string_view appId, std::string_view seed, std::string_view ucId,
                                          std::string_view bizType) noexcept {
  writeLogWithActionId(actionId, extParams, appId, seed, ucId, bizType.empty() ? kUserAction : bizType,
                       platform::Value());
}

void ZRRemoteLogger::writeLogWithActionId(std::string_view actionId, const platform::Value& extParams,
                                          std::string_view appId, std::string_view seed, std::string_view ucId,
                                          std::string_view bizType,
                                          const platform::Value& formatterDictionary) noexcept {
  try {
    auto context =
        internal::ZRRemoteLoggerBehaviorContext(actionId, extParams, appId, seed, ucId, bizType, formatterDictionary);
    if (context) ZRLogManager::sharedInstance().writeLogWithContext(std::move(context));
  } catch (...) {
    internal::reportFailure("writeLogWithActionId");
    // Dropped, as any record that cannot be built.
  }
}

void ZRRemoteLogger::writeLogWithLogDictionary(const platform::Value& logDictionary) noexcept {
  try {
    const auto given = logDictionary.asDictionary();
    if (!given) return;
    auto context = std::make_shared<ZRLoggingContext>();
    context->logDict = std::make_shared<platform::Dictionary>(ownCopy(*given));
    platform::Dictionary& logDict = *context->logDict;
    PageContext page = pageContextOf(configuration());
    if (!logDict.contains("bizID")) logDict.set("bizID", orEmpty(std::move(page.subAppId)));
    logDict.set(std::string(kLogCurrentViewID), orEmpty(std::move(page.currentViewID)));
    logDict.set(std::string(kLogLastViewID), orEmpty(std::move(page.lastViewID)));
    logDict.set(std::string(kUnitID), orEmpty(std::move(page.unitID)));
    logDict.set(std::string(kActionControlID), orEmpty(std::move(page.actionControlID)));
    logDict.set(std::string(kActionToken), orEmpty(std::move(page.actionToken)));
    logDict.set("actionType", platform::Value(kUserAction));
    context->formatter = behaviorFormatter();
    context->logType = kZRLogTypeBehavior;
    context->bizType = kBizTypeBehavior;
    ZRLogManager::sharedInstance().writeLogWithContext(std::move(context));
  } catch (...) {
    internal::reportFailure("writeLogWithLogDictionary");
  }
}

// --- Performance writes ------------------------------------------------------------------

void ZRRemoteLogger::writePerformanceLogWithBizType(std::string_view bizType, std::string_view subType,
                                                    const platform::Value& extraParams,
                                                    std::string_view actionControlID, std::string_view actionToken,
                                                    const platform::Value& formatterDictionary,
                                                    std::uint64_t perUploadNum) noexcept {
  try {
    ZRLogManager::sharedInstance().writeLogWithContext(internal::ZRRemoteLoggerPerformanceContext(
        bizType, subType, extraParams, actionControlID, actionToken, formatterDictionary, perUploadNum));
  } catch (...) {
    internal::reportFailure("writePerformanceLogWithBizType");
  }
}

void ZRRemoteLogger::writePerformanceLogWithBizType(std::string_view bizType, std::string_view subType,
                                                    const platform::Value& extraParams,
                                                    const platform::Value& formatterDictionary,
                                                    std::uint64_t perUploadNum) noexcept {
  writePerformanceLogWithBizType(bizType, subType, extraParams, {}, {}, formatterDictionary, perUploadNum);
}

void ZRRemoteLogger::writePerformanceLogWithType(std::int64_t type, std::string_view subType,
                                                 const platform::Value& extraParams) noexcept {
  writePerformanceLogWithType(type, subType, extraParams, std::string_view(), std::string_view(), 0);
}

void ZRRemoteLogger::writePerformanceLogWithType(std::int64_t type, std::string_view subType,
                                                 const platform::Value& extraParams,
                                                 const platform::Value& formatterDictionary,
                                                 std::uint64_t perUploadNum) noexcept {
  try {
    writePerformanceLogWithBizType(bizTypeForPerformanceLogType(type), subType, extraParams, {}, {},
                                   formatterDictionary, perUploadNum);
  } catch (...) {
    internal::reportFailure("writePerformanceLogWithType");
  }
}

void ZRRemoteLogger::writeWithType(std::int64_t type, std::string_view subType, const platform::Value& paramArray,
                                   std::uint64_t perUploadNum) noexcept {
  writePerformanceLogWithType(type, subType, paramArray, std::string_view(), std::string_view(), perUploadNum);
}

void ZRRemoteLogger::writePerformanceLogWithType(std::int64_t type, std::string_view subType,
                                                 const platform::Value& extraParams, std::string_view actionControlID,
                                                 std::string_view actionToken) noexcept {
  writePerformanceLogWithType(type, subType, extraParams, actionControlID, actionToken, 0);
}

void ZRRemoteLogger::writePerformanceLogWithType(std::int64_t type, std::string_view subType,
                                                 const platform::Value& extraParams, std::string_view actionControlID,
                                                 std::string_view actionToken, std::uint64_t perUploadNum) noexcept {
  try {
    writePerformanceLogWithBizType(bizTypeForPerformanceLogType(type), subType, extraParams, actionControlID,
                                   actionToken, platform::Value(), perUploadNum);
  } catch (...) {
    internal::reportFailure("writePerformanceLogWithType");
  }
}

std::string ZRRemoteLogger::bizTypeForPerformanceLogType(std::int64_t type) {
  switch (type) {
    case 1: return "network";
    case 3: return "webapp";
    case 8: return "sdkmonitor";
    case 10:
    case 11: return "romesync";
    case 13: return "homePage";
    case 14: return "H5Diagnose";
    case 15: return "H5Exception";
    case 19: return "footprint";
    case 21: return "keybiztrace";
    default: return std::string(kBizTypePerformance);
  }
}

// --- Normalisation, level and merge ---------------------------------------------------------

void ZRRemoteLogger::protectExtentionParams(platform::Array& params) {
  try {
    if (params.size() != kExtensionCount) {
      // Only more than four can reach here from the writers (they pad to four).
      for (std::size_t i = 0; i < params.size() && i < kExtensionCount; ++i) params[i] = platform::Value(std::string());
      return;
    }
    for (platform::Value& value : params) {
      if (value.isString()) continue;  // a string stays as it is ("" included)
      value = platform::Value(extensionText(value));
    }
  } catch (...) {
    internal::reportFailure("protectExtentionParams");
    // Out of memory: the values keep what they had; the formatter prints any kind.
  }
}

std::int64_t ZRRemoteLogger::levelWithFormatterDictionary(const platform::Value& formatterDictionary,
                                                          std::string_view bizType, std::string_view actionId) {
  try {
    // 1. The switch entry that decides.
    std::string_view switchKey = bizType;
    if (actionId == kAutoClick) {
      switchKey = kAutomation2;
    } else if (bizType.empty() || bizType == kUserAction) {
      switchKey = kBizTypeBehavior;
    }
    // 2. No entry: every level is written, as level 2.
    const std::shared_ptr<const ZRLogSwitchPolicy> policy = ZRLogSwitchPolicyForName(switchKey);
    if (!policy->hasEntry) return 2;

    // 3. The record's own level.
    std::string_view levelText = kDefaultLevelText;
    if (const auto hints = formatterDictionary.asDictionary()) {
      for (const auto& [key, value] : *hints) {
        if (!equalsIgnoringCase(key, "loggerLevel")) continue;
        const std::string* text = value.asString();
        if (!text) return 0;  // a level that is not text: the record is not built
        levelText = *text;
        break;
      }
    }
    const std::int64_t level = levelNumberForString(levelText);

    // 4. The entry's threshold.
    if (!policy->hasSettings) return 2;
    const std::int64_t threshold = policy->levelThreshold;
    // 5. Less important than the threshold allows: dropped.
    return level > threshold ? 0 : level;
  } catch (...) {
    return 0;
  }
}

std::int64_t ZRRemoteLogger::levelNumberForString(std::string_view level) {
  if (equalsIgnoringCase(level, "loggerLevelHigh") || equalsIgnoringCase(level, "level1")) return 1;
  if (equalsIgnoringCase(level, "loggerLevelLow") || equalsIgnoringCase(level, "level3")) return 3;
  return 2;
}

bool ZRRemoteLogger::checkMergeBizType(std::string_view bizType, bool* error) {
  if (error) *error = false;
  try {
    return ZRLogSwitchPolicyForName(bizType)->merge;
  } catch (...) {
    return false;
  }
}

// --- Converters ------------------------------------------------------------------------------

std::string ZRRemoteLogger::convertToStringFromExtDictionary(const platform::Dictionary& dictionary) {
  try {
    std::string text;
    bool first = true;
    auto append = [&](std::string piece) {
      if (!first) text += '^';
      text += piece;
      first = false;
    };
    for (const auto& [key, value] : dictionary) {
      const auto nested = value.asDictionary();
      if (nested && !nested->empty()) {
        std::string description = descriptionFromDictionary(*nested);
        if (!description.empty()) append(platform::stringWithFormat("%@=%@", key, description));
      } else {
        // Nested containers print as a line shows them, cut below its depth.
        append(
            platform::stringWithFormat("%@=%@", key, value.description(kZRLogMaxValueDepth - 1, kZRLogMaxLineLength)));
      }
    }
    return text;
  } catch (...) {
    return {};
  }
}

std::string ZRRemoteLogger::descriptionFromDictionary(const platform::Dictionary& dictionary) {
  try {
    std::string text;
    for (const auto& [key, value] : dictionary) {
      const std::string* string = value.asString();
      if (!string || string->empty()) continue;
      if (!text.empty()) text += '&';
      text += platform::stringWithFormat("%@:%@", key, *string);
    }
    return text;
  } catch (...) {
    return {};
  }
}

std::string ZRRemoteLogger::convertToStringFromArray(const platform::Array& array) {
  try {
    std::string text;
    bool first = true;
    for (const platform::Value& element : array) {
      const std::string* string = element.asString();
      if (!string || string->empty()) continue;
      if (!first) text += '|';
      text += *string;
      first = false;
    }
    return text;
  } catch (...) {
    return {};
  }
}

std::string ZRRemoteLogger::convertToStringFromDictionary(const platform::Dictionary& dictionary,
                                                          std::string_view kvSeparator,
                                                          std::string_view componentsSeparator) {
  try {
    const std::string_view kv = kvSeparator.empty() ? std::string_view(":") : kvSeparator;
    const std::string_view components = componentsSeparator.empty() ? std::string_view("&") : componentsSeparator;
    std::string text;
    bool first = true;
    for (const auto& [key, value] : dictionary) {
      const std::string* string = value.asString();
      if (!string) continue;
      if (!first) text += components;
      text += platform::stringWithFormat("%@%@%@", key, kv, *string);
      first = false;
    }
    return text;
  } catch (...) {
    return {};
  }
}

// --- Page context and action token -----------------------------------------------------------

void ZRRemoteLogger::setFoundationExtended(const platform::Value& dictionary) noexcept {
  try {
    std::string text;
    if (const auto entries = dictionary.asDictionary()) text = ZRCrashLogParamHelper::convertToLogFromDic(*entries);
    configuration().setObject(platform::Value(std::move(text)), kFoundationExtended);
  } catch (...) {
    host::ZRLogToFile(kDiagnosticTag, kDiagnosticLevel, "setFoundationExtended failed");
  }
}

std::string ZRRemoteLogger::generateActionToken() {
  try {
    const double now = platform::wallTime() * 1000.0;
    std::uint64_t stamp = 0;
    if (now >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
      stamp = std::numeric_limits<std::uint64_t>::max();
    } else if (now > 0) {
      stamp = static_cast<std::uint64_t>(now);
    }
    const std::string seedText = platform::stringWithFormat("%@%llu", ZRLogGetWQDID(), stamp);
    auto token = std::make_shared<const std::string>(platform::stringWithFormat("A%@", ZRLogMD5String(seedText)));
    gTokenTimestamp.store(stamp);
    currentTokenSlot().store(token);
    return *token;
  } catch (...) {
    // Out of memory: the current token stays.
    const auto current = currentTokenSlot().load();
    return current ? *current : std::string();
  }
}

std::optional<std::string> ZRRemoteLogger::currentActionToken() {
  const auto current = currentTokenSlot().load();
  if (!current) return std::nullopt;
  return *current;
}

std::uint64_t ZRRemoteLogger::tokenTimestamp() { return gTokenTimestamp.load(); }

platform::Value ZRRemoteLogger::currentActionControlID() {
  return configuration().objectForKeyedSubscript(kActionControlID);
}

// --- Switches and uploading --------------------------------------------------------------------

void ZRRemoteLogger::setSwitchValue(std::string_view value, std::string_view key) noexcept {
  try {
    if (key.empty()) return;
    ZRLogManager& manager = ZRLogManager::sharedInstance();
    const std::optional<std::string> stored = manager.externalSwitchValueForKey(key);
    const bool storedEmpty = !stored || stored->empty();
    if (!value.empty() && (storedEmpty || *stored != value)) {
      manager.setExternalSwitchValue(std::string(value), key);
    } else if (value.empty() && !storedEmpty) {
      manager.setExternalSwitchValue(std::nullopt, key);
    }
  } catch (...) {
    internal::reportFailure("setSwitchValue");
  }
}

bool ZRRemoteLogger::statusForWriteLogSwitch(std::string_view name) { return ZRLogWriteStatusForType(name); }

bool ZRRemoteLogger::statusForSendLogSwitch(std::string_view name) { return ZRLogSendStatusForType(name); }

void ZRRemoteLogger::upload() noexcept {
  try {
    ZRLogManager::sharedInstance().flushAllLog();
  } catch (...) {
    internal::reportFailure("upload");
  }
}

bool ZRRemoteLogger::flushAndWait(double timeoutSeconds) noexcept {
  return ZRLogManager::sharedInstance().flushAndWait(timeoutSeconds);
}

std::uint64_t ZRRemoteLogger::pendingRecordCount() noexcept {
  return ZRLogManager::sharedInstance().pendingRecordCount();
}

void ZRRemoteLogger::suspendLogUploadingForSeconds(std::int64_t seconds) noexcept {
  try {
    // The manager takes a 32-bit count; values beyond it stay out of its 1 to 60 range.
    constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
    ZRLogManager::sharedInstance().suspendLogUploadingForSeconds(
        static_cast<std::int32_t>(std::clamp(seconds, kLow, kHigh)));
  } catch (...) {
    internal::reportFailure("suspendLogUploadingForSeconds");
  }
}

void ZRRemoteLogger::resumeLogUploading() noexcept {
  try {
    ZRLogManager::sharedInstance().resumeLogUploading();
  } catch (...) {
    internal::reportFailure("resumeLogUploading");
  }
}

bool ZRRemoteLogger::isHistoryLogFileChecked() { return ZRLogManager::sharedInstance().isHistoryLogFileChecked(); }

std::string ZRRemoteLogger::stringWithDate(std::optional<double> secondsSince1970) {
  if (!secondsSince1970) return {};
  try {
    static const LocalDateFormatter formatter;
    return formatter.format(*secondsSince1970);
  } catch (...) {
    return {};
  }
}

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
    host::ZRLogToFile(kDiagnosticTag, kDiagnosticLevel, "checkCrashLog completion failed");
  }
}

// --- Monitor and network-flow records ----------------------------------------------------------

void ZRRemoteLogger::SLWriteMonitorLog(std::string_view attachment, std::string_view appID,
                                       std::string_view monitorType, std::string_view subMonitorType) noexcept {
  trelwick::SLWriteMonitorLog(attachment, appID, monitorType, subMonitorType);
}

void ZRRemoteLogger::ZRWriteNetLog(std::string_view identifier, std::string_view size, std::string_view type,
                                   std::string_view owner, const platform::Value& extDict) noexcept {
  trelwick::ZRWriteNetLog(identifier, size, type, owner, extDict);
}

void SLWriteMonitorLog(std::string_view attachment, std::string_view appID, std::string_view monitorType,
                       std::string_view subMonitorType) noexcept {
  try {
    ZRLogManager::sharedInstance().writeLogWithContext(
        internal::ZRRemoteLoggerMonitorContext(attachment, appID, monitorType, subMonitorType));
  } catch (...) {
    internal::reportFailure("SLWriteMonitorLog");
  }
}

void ZRWriteNetLog(std::string_view identifier, std::string_view size, std::string_view type, std::string_view owner,
                   const platform::Value& extDict) noexcept {
  try {
    ZRLogManager::sharedInstance().writeLogWithContext(
        internal::ZRRemoteLoggerNetContext(identifier, size, type, owner, extDict));
  } catch (...) {
    internal::reportFailure("ZRWriteNetLog");
  }
}

}  // namespace trelwick
