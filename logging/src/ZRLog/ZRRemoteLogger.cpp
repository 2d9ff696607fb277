// The behavior and performance write operations of the facade, the action
// token, the page context, and the switch and upload pass-throughs; the
// monitor and network-flow records. Elsewhere: the crash and exception
// records and the crash-state capture (ZRRemoteLoggerCrash.cpp), the value
// converters and normalisation (ZRRemoteLoggerConverters.cpp), the level
// filter and merge rule of the switch profile (ZRRemoteLoggerLevel.cpp), and
// the diagnose records (ZRLogDiagnose.cpp).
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
#include <utility>

#include "ZRRemoteLoggerSupport.h"
#include "host/ZRLogToFile.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/Format.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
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

using internal::kActionControlID;
using internal::kActionToken;
using internal::kAutoClick;
using internal::kAutomation2;
using internal::kExtensionCount;
using internal::kFoundationExtended;
using internal::kLogCurrentViewID;
using internal::kLogLastViewID;
using internal::kRemoteLoggerDiagnosticLevel;
using internal::kRemoteLoggerDiagnosticTag;
using internal::kUnitID;
using internal::kUserAction;
using internal::orEmpty;
using internal::ownCopy;
using internal::PageContext;
using internal::pageContextOf;

// The log fields the four extension values go to, in order.
constexpr std::string_view kExtensionKeys[kExtensionCount] = {"stayDuration", "arg2", "renderConsume", "arg4"};

// "Non-empty" of a value read from a dictionary: a string with characters, or
// any value that is neither a string nor absent (nothing or the null object).
bool hasContent(const platform::Value& value) {
  if (const std::string* text = value.asString()) return !text->empty();
  return !value.isNothing() && !value.isNull();
}

bool hasContent(const platform::Value* value) { return value && hasContent(*value); }

// The text of a string value, else "" (for prefix tests and comparisons).
std::string_view textOf(const platform::Value& value) {
  const std::string* text = value.asString();
  return text ? std::string_view(*text) : std::string_view();
}

// The formatter dictionary, when the argument is one.
const platform::Dictionary* dictionaryOf(const platform::Value& value, std::shared_ptr<platform::Dictionary>& holder) {
  holder = value.asDictionary();
  return holder.get();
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

}  // namespace

namespace internal {

PageContext pageContextOf(const ZRSafeMap& configuration) {
  return configuration.read([](const platform::Dictionary& map) {
    PageContext page;
    page.currentViewID = map.get(kLogCurrentViewID);
    page.lastViewID = map.get(kLogLastViewID);
    page.unitID = map.get(kUnitID);
    page.actionControlID = map.get(kActionControlID);
    page.actionToken = map.get(kActionToken);
    page.foundationExtended = map.get(kFoundationExtended);
    if (const std::string* pageId = page.currentViewID.asString()) {
      if (auto subAppId = pageIdStore().subAppId(*pageId)) page.subAppId = platform::Value(std::move(*subAppId));
    }
    return page;
  });
}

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
// (the shared objects the start-up hook makes are in ZRRemoteLoggerLoad.cpp)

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

// --- Page context and action token -----------------------------------------------------------

void ZRRemoteLogger::setFoundationExtended(const platform::Value& dictionary) noexcept {
  try {
    std::string text;
    if (const auto entries = dictionary.asDictionary()) text = ZRCrashLogParamHelper::convertToLogFromDic(*entries);
    configuration().setObject(platform::Value(std::move(text)), kFoundationExtended);
  } catch (...) {
    host::ZRLogToFile(kRemoteLoggerDiagnosticTag, kRemoteLoggerDiagnosticLevel, "setFoundationExtended failed");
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
