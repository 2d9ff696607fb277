#include "trelwick/ZRLog/ZRLogManager.h"

#include <cmath>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "host/ZRLogToFile.h"
#include "platform/Clock.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRLogAdditions.h"
#include "trelwick/ZRLog/ZRLogReachability.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {
namespace {

constexpr std::string_view kTag = internal::kZRLogDiagnosticTag;
constexpr int kLevel = internal::kZRLogDiagnosticLevel;
constexpr std::string_view kAutoTrackerObserverKey = "AutoTrackerObserver";
constexpr std::string_view kABTestInfoProviderKey = "ABTestInfoProvider";

bool stringEquals(const platform::Dictionary& dict, std::string_view key, std::string_view expected) {
  const platform::Value* value = dict.find(key);
  if (!value) return false;
  const std::string* text = value->asString();
  return text && *text == expected;
}

// Crash reports and the "reportActive" record are written before the caller goes on.
bool isSynchronousWrite(const ZRLoggingContext& context) {
  if (!context.logDict) return false;
  return stringEquals(*context.logDict, "ExceptionType", "MonitorPoint_Crash") ||
         stringEquals(*context.logDict, "logID", "reportActive");
}

bool isCrashRecord(const platform::Dictionary& dict) {
  return (stringEquals(dict, "actionID", "exception") && stringEquals(dict, "ExceptionType", "MonitorPoint_Crash")) ||
         stringEquals(dict, "actionID", "flashBroken");
}

// The file names of the default upload set. Files of these names are always
// writable and sendable; every other name (a business type such as
// "automation2" included) follows the stored switch profile.
bool isDefaultUploadName(std::string_view name) {
  // Never destroyed: a write still running on the executor at exit reads it.
  static const platform::NoDestructor<std::vector<std::string_view>> names([] {
    std::vector<std::string_view> out;
    for (std::int32_t type : ZRLogAdditions::sharedInstance().defaultUploadLogTypes()) {
      std::string_view typeName = ZRLogNameForType(type);
      if (!typeName.empty()) out.push_back(typeName);
    }
    return out;
  }());
  for (std::string_view candidate : *names) {
    if (candidate == name) return true;
  }
  return false;
}

// ZRLogNameForContext without a copy: a view of the context's business type or
// of the type table.
std::string_view nameViewForContext(const ZRLoggingContext& context) {
  std::string_view typeName = ZRLogNameForType(context.logType);
  if (!typeName.empty() && !context.bizType.empty()) return context.bizType;
  return typeName;
}

// The formatters stop building a line at the length a log file takes.
static_assert(kZRLogMaxLineLength == ZRLogFile::kMaxLineLength);

std::string formatLine(const ZRLoggingContext& context) {
  // A formatter that throws (or none at all) gives the empty line.
  try {
    if (!context.formatter) return {};
    if (context.logDict) return context.formatter->stringFromLog(*context.logDict);
    platform::Dictionary empty;
    return context.formatter->stringFromLog(empty);
  } catch (...) {
    return {};
  }
}

}  // namespace

// --- File choice and naming -------------------------------------------------

ZRLogFileBuffer& logFileBuffer() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  static platform::NoDestructor<ZRLogFileBuffer> buffer;
  return *buffer;
}

std::string_view ZRLogNameForType(std::int32_t type) {
  if (type < kZRLogTypeFirst || type > kZRLogTypeLast) return {};
  return typeStrings[static_cast<std::size_t>(type)];
}

std::string ZRLogNameForContext(const ZRLoggingContext& context) { return std::string(nameViewForContext(context)); }

bool ZRLogBizTypeIsRefused(std::string_view bizType) {
  if (bizType.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return false;
  // Reported once per type; past this many types the rest are refused unreported.
  constexpr std::size_t kMaxReported = 1024;
  static platform::NoDestructor<std::pair<std::mutex, std::unordered_set<std::string>>> reported;
  try {
    std::lock_guard guard(reported->first);
    if (reported->second.size() < kMaxReported && reported->second.emplace(bizType).second) {
      host::ZRLogToFile(kTag, kLevel,
                        "business type refused, it holds a line break or NUL and can never be uploaded, bizType=%@",
                        ZRLogFile::escapeName(bizType.substr(0, 128)));
    }
  } catch (...) {
    internal::reportFailure("ZRLogBizTypeIsRefused");
    // Out of memory: refused all the same.
  }
  return true;
}

bool ZRLogWriteStatusForType(std::string_view name) {
  try {
    return ZRLogSwitchPolicyForName(name)->writeStatus;
  } catch (...) {
    return false;  // out of memory: the record could not be written anyway
  }
}

std::shared_ptr<ZRLogFile> ZRLogFileForContext(const ZRLoggingContext& context, bool create) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  const std::string_view name = nameViewForContext(context);
  if (context.logType < kZRLogTypeFirst || context.logType > kZRLogTypeLast) return nullptr;
  ZRLogFileBuffer& buffer = logFileBuffer();
  auto found = buffer.find(name);
  if (!create && found == buffer.end()) return nullptr;
  if (name.empty()) return nullptr;

  std::shared_ptr<ZRLogFile> file;
  if (found != buffer.end() && found->second) {
    if (found->second->size() > kZRLogFileMaxSize) {
      // Full: retired; the next logFileWithName for this name starts a fresh file.
      found->second->removeWeakCache();
    } else {
      file = found->second;
    }
  }
  if (!file) {
    file = ZRLogFile::logFileWithName(std::string(name));
    if (!file) return nullptr;
    if (found != buffer.end()) {
      found->second = file;
    } else {
      buffer.emplace(std::string(name), file);
    }
  }

  // The policy is read again at every write, so a new profile takes effect on
  // the next record; all of it from one snapshot of the profile.
  const std::shared_ptr<const ZRLogSwitchPolicy> policy = ZRLogSwitchPolicyForName(name);
  if (isDefaultUploadName(name)) {
    file->setEditable(true);
    file->setUploadable(true);
  } else {
    file->setEditable(policy->writeStatus);
    file->setUploadable(policy->sendStatus());
  }
  file->setTriggerCount(policy->triggerCount);
  const auto [low, high] = policy->timeFilter;
  if (low != 0 && high != 0) {
    file->setTimeFilter([low = low, high = high](double t) { return t > low && high > t; });
  } else if (file->timeFilter()) {
    // No window in the profile (any more): a window of an earlier profile must not stay.
    file->setTimeFilter(nullptr);
  }
  return file;
}

// --- Manager ----------------------------------------------------------------

namespace internal {
// The library's start-up hook (ZRRemoteLogger::load), defined with it in
// ZRRemoteLoggerLoad.cpp: the pipeline runs it before its first use without
// including the facade, which includes the pipeline.
void ZRLogRunStartUpHook() noexcept;
}  // namespace internal

ZRLogManager& ZRLogManager::sharedInstance() {
  internal::ZRLogRunStartUpHook();  // a no-op once it has run
  static platform::NoDestructor<ZRLogManager> manager;
  return *manager;
}

VeskLogInterface& VeskLogInterfaceGet() { return ZRLogManager::sharedInstance(); }

ZRLogManager::ZRLogManager() : upload_(makeUploadEngine(*this)) {
  // 1. The pipeline state; uploadableByServer and uploadableByUser start YES.
  crashTimestampArray_.reserve(kZRLogCrashTimestampCapacity);
  // 2. Life cycle, profile notifications, external switches, diagnosis hook.
  setupBackgroundRunning();
  setupListenSyncNotification();
  setupExternalSwitch();
  setupDiagnosisUpload();
  safeURLWithExternalSwitch(externalSwitchDict());
  // 3. The pending-list check on the executor.
  schedulePendingListCheck();
  // 4. Reachability watching.
  ZRLogStartReachabilityWatching();
  // 5. The start-up checks, 8 s from now.
  scheduleStartUpChecks();
  // The class set-up (initialize) ends the first use: the size housekeeping.
  setupTimeForCheckFileSize();
}

ZRLogManager::~ZRLogManager() = default;

void ZRLogManager::initialize() { (void)sharedInstance(); }

void ZRLogManager::writeLogWithContext(std::shared_ptr<ZRLoggingContext> context) noexcept {
  if (!context) return;
  // Pending from this call on (pendingRecordCount); the executor task hands
  // the record over to the delivery ledger, or drops it.
  noteRecordQueued();
  try {
    if (ZRLogBizTypeIsRefused(context->bizType)) return;
    if (isSynchronousWrite(*context)) {
      ZRLogSerialExecutor::executeTaskSync([this, &context] {
        writeOnExecutor(*context);
        noteRecordDequeued();
        flushAllLog();
      });
    } else {
      ZRLogSerialExecutor::executeTaskAsync([this, context = std::move(context)] {
        writeOnExecutor(*context);
        noteRecordDequeued();
      });
    }
  } catch (...) {
    // Out of memory while queueing: the record is lost, the caller goes on.
    noteRecordDequeued();
  }
}

void ZRLogManager::writeOnExecutor(const ZRLoggingContext& context) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  std::shared_ptr<ZRLogFile> file = ZRLogFileForContext(context, true);
  if (!file || !file->editable()) return;
  if (context.perUploadNum != 0) file->setTriggerCount(context.perUploadNum);

  if (context.logDict && isCrashRecord(*context.logDict) &&
      checkDate(platform::Value::date(platform::wallTime()), crashTimestampArray_)) {
    return;
  }

  const std::string line = formatLine(context);
  if (line.empty()) return;

  std::shared_ptr<ZRLogIndex> index = file->writeLog(line);
  if (!index) return;
  file->setUnSyncCount(file->unSyncCount() + 1);
  addWrittenRecord(context.bizType, std::move(index), *file);
}

bool ZRLogManager::checkDate(const platform::Value& date, platform::Array& crashTimestampArray) {
  const std::optional<double> time = date.asDate();
  if (!time) return true;
  for (const platform::Value& recent : crashTimestampArray) {
    const std::optional<double> other = recent.asDate();
    if (other && std::fabs(*other - *time) < kZRLogCrashDuplicateInterval) return true;
  }
  if (crashTimestampArray.size() >= kZRLogCrashTimestampCapacity) crashTimestampArray.pop_back();
  crashTimestampArray.insert(crashTimestampArray.begin(), date);
  return false;
}

platform::Array& ZRLogManager::crashTimestampArray() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  return crashTimestampArray_;
}

platform::Dictionary ZRLogManager::externalSwitchDict() const {
  std::lock_guard lock(externalSwitchMutex_);
  return externalSwitchDict_;
}

void ZRLogManager::setExternalSwitchDict(platform::Dictionary switches) {
  std::lock_guard lock(externalSwitchMutex_);
  externalSwitchDict_ = std::move(switches);
}

// --- Observer and provider ----------------------------------------------------

void ZRLogManager::setAutoTrackerObserver(const std::shared_ptr<host::AutoTrackerObserver>& observer) {
  platform::synchronized(kAutoTrackerObserverKey, [&] { trackerObserver_ = observer; });
}

std::shared_ptr<host::AutoTrackerObserver> ZRLogManager::getAutoTrackerObserver() {
  return platform::synchronized(kAutoTrackerObserverKey, [&] { return trackerObserver_.lock(); });
}

void ZRLogManager::setABTestInfoProvider(const std::shared_ptr<host::ABTestInfoProvider>& provider) {
  platform::synchronized(kABTestInfoProviderKey, [&] { abTestInfoProvider_ = provider; });
}

std::shared_ptr<host::ABTestInfoProvider> ZRLogManager::getABTestInfoProvider() {
  return platform::synchronized(kABTestInfoProviderKey, [&] { return abTestInfoProvider_.lock(); });
}

}  // namespace trelwick
