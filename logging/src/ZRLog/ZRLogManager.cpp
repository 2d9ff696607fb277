#include "trelwick/ZRLog/ZRLogManager.h"

#include <cmath>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "ZRLogHousekeeping.h"
#include "ZRLogUploadEngine.h"
#include "host/ZRLogToFile.h"
#include "platform/Clock.h"
#include "platform/Locks.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRLogAdditions.h"
#include "trelwick/ZRLog/ZRLogReachability.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"

namespace trelwick {
namespace {

constexpr std::string_view kTag = "LogMonitor";
constexpr int kLevel = 20000;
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
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (std::int32_t type : ZRLogAdditions::sharedInstance().defaultUploadLogTypes()) {
      std::string_view typeName = ZRLogNameForType(type);
      if (!typeName.empty()) out.push_back(typeName);
    }
    return out;
  }();
  for (std::string_view candidate : names) {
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
  static auto* buffer = new ZRLogFileBuffer();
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
  static auto* const reported = new std::pair<std::mutex, std::unordered_set<std::string>>;
  try {
    std::lock_guard guard(reported->first);
    if (reported->second.size() < kMaxReported && reported->second.emplace(bizType).second) {
      host::ZRLogToFile(kTag, kLevel,
                        "business type refused, it holds a line break or NUL and can never be uploaded, bizType=%@",
                        ZRLogFile::escapeName(bizType.substr(0, 128)));
    }
  } catch (...) {
    // Out of memory: refused all the same.
  }
  return true;
}

bool ZRLogWriteStatusForType(std::string_view name) {
  const auto stored = ZRLogStoredSwitch();
  const platform::Value* entry = stored ? stored->find(name) : nullptr;
  if (!entry || entry->isNothing()) return name != "automation2";
  const auto dict = entry->asDictionary();
  if (!dict) return false;
  const platform::Value* write = dict->find("write");
  if (!write || write->isNothing()) return true;
  const std::string* text = write->asString();
  if (!text) return false;
  return *text == "yes" || *text == "YES" || *text == "true" || *text == "True";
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

  // The policy is read again at every write, so a new profile takes effect on the next record.
  if (isDefaultUploadName(name)) {
    file->setEditable(true);
    file->setUploadable(true);
  } else {
    file->setEditable(ZRLogWriteStatusForType(name));
    file->setUploadable(ZRLogSendStatusForType(name));
  }
  file->setTriggerCount(ZRLogTriggerCountForType(name));
  const auto [low, high] = ZRLogTimeFilterForFile(name);
  if (low != 0 && high != 0) {
    file->setTimeFilter([low = low, high = high](double t) { return t > low && high > t; });
  } else if (file->timeFilter()) {
    // No window in the profile (any more): a window of an earlier profile must not stay.
    file->setTimeFilter(nullptr);
  }
  return file;
}

// --- Manager ----------------------------------------------------------------

ZRLogManager& ZRLogManager::sharedInstance() {
  static ZRLogManager* manager = new ZRLogManager();
  return *manager;
}

VeskLogInterface& VeskLogInterfaceGet() { return ZRLogManager::sharedInstance(); }

ZRLogManager::ZRLogManager() : upload_(std::make_unique<internal::ZRLogUploadEngine>(*this)) {
  // 1. The pipeline state; uploadableByServer and uploadableByUser start YES.
  crashTimestampArray_.reserve(kZRLogCrashTimestampCapacity);
  // 2. Life cycle, profile notifications, external switches, diagnosis hook.
  setupBackgroundRunning();
  setupListenSyncNotification();
  setupExternalSwitch();
  setupDiagnosisUpload();
  safeURLWithExternalSwitch(externalSwitchDict());
  // 3. The pending-list check on the executor.
  upload_->schedulePendingListCheck();
  // 4. Reachability watching.
  ZRLogStartReachabilityWatching();
  // 5. The start-up checks, 8 s from now.
  internal::ZRLogHousekeeping::shared().scheduleStartUpChecks();
  // The class set-up (initialize) ends the first use: the size housekeeping.
  setupTimeForCheckFileSize();
}

ZRLogManager::~ZRLogManager() = default;

void ZRLogManager::initialize() { (void)sharedInstance(); }

void ZRLogManager::writeLogWithContext(std::shared_ptr<ZRLoggingContext> context) noexcept {
  if (!context) return;
  // Pending from this call on (pendingRecordCount); the executor task hands
  // the record over to the delivery ledger, or drops it.
  upload_->noteRecordQueued();
  try {
    if (ZRLogBizTypeIsRefused(context->bizType)) return;
    if (isSynchronousWrite(*context)) {
      ZRLogSerialExecutor::executeTaskSync([this, &context] {
        writeOnExecutor(*context);
        upload_->noteRecordDequeued();
        flushAllLog();
      });
    } else {
      ZRLogSerialExecutor::executeTaskAsync([this, context = std::move(context)] {
        writeOnExecutor(*context);
        upload_->noteRecordDequeued();
      });
    }
  } catch (...) {
    // Out of memory while queueing: the record is lost, the caller goes on.
    upload_->noteRecordDequeued();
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
  upload_->addWrittenRecord(context.bizType, std::move(index), *file);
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

const std::shared_ptr<ZRLogIndexArray>& ZRLogManager::indexArray() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  return upload_->indexArray();
}

ZRLogManager::BizTypeDictionary& ZRLogManager::bizTypeDictionary() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  return upload_->bizTypeDictionary();
}

std::unordered_set<std::string>& ZRLogManager::uploadingIndex() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  return upload_->uploadingIndex();
}

platform::Dictionary ZRLogManager::externalSwitchDict() const {
  std::lock_guard lock(externalSwitchMutex_);
  return externalSwitchDict_;
}

void ZRLogManager::setExternalSwitchDict(platform::Dictionary switches) {
  std::lock_guard lock(externalSwitchMutex_);
  externalSwitchDict_ = std::move(switches);
}

// --- Upload engine (ZRLogUploadEngine.h) --------------------------------------

void ZRLogManager::uploadData(platform::Bytes data, const std::string& bizType, const std::string& event,
                              const std::string& url, UploadCompletion completion) {
  upload_->uploadData(std::move(data), bizType, event, url, std::move(completion));
}

void ZRLogManager::uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes) {
  upload_->uploadLogInArray(indexes);
}

void ZRLogManager::uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes, const std::string& bizType,
                                    const std::string& event, const std::string& url) {
  upload_->uploadLogInArray(indexes, bizType, event, url);
}

void ZRLogManager::uploadUnsyncLogInFile(const std::shared_ptr<ZRLogFile>& file, const std::string& bizType,
                                         const IndexFilter& filter) {
  upload_->uploadUnsyncLogInFile(file, bizType, filter);
}

void ZRLogManager::uploadCrashLogInFile(const std::shared_ptr<ZRLogFile>& file) { upload_->uploadCrashLogInFile(file); }

void ZRLogManager::flushAllLog() { flushAllLogForEvent(std::string(kLogUploadEventDefault), std::string()); }

void ZRLogManager::flushAllLogForEvent(const std::string& event, const std::string& url) {
  upload_->flushAllLogForEvent(event, url);
}

void ZRLogManager::flushLogsWhenEnterBg() { upload_->flushLogsWhenEnterBg(); }

void ZRLogManager::suspendLogUploadingForSeconds(std::int32_t seconds) {
  upload_->suspendLogUploadingForSeconds(seconds);
}

void ZRLogManager::resumeLogUploading() { upload_->resumeLogUploading(); }

void ZRLogManager::monitorTriggerUploadWithEvent(const std::string& event, const std::string& bizType,
                                                 std::uint64_t count, const std::string& url) {
  upload_->monitorTriggerUploadWithEvent(event, bizType, count, url);
}

void ZRLogManager::monitorUploadWithRetValue(bool success, const std::string& bizType, const std::string& event,
                                             std::uint64_t length, const std::string& url,
                                             const std::optional<platform::URLResponse>& httpResponse,
                                             const platform::Value& vrexResponse,
                                             const std::optional<platform::Error>& error) {
  upload_->monitorUploadWithRetValue(success, bizType, event, length, url, httpResponse, vrexResponse, error);
}

std::string ZRLogManager::logIndexForHeader(std::string_view key) { return upload_->logIndexForHeader(key); }

const std::shared_ptr<platform::OperationQueue>& ZRLogManager::uploadQueue() {
  return internal::ZRLogUploadEngine::uploadQueue();
}

void ZRLogManager::setUploadObserver(std::function<void(const ZRLogUploadOutcome&)> observer) {
  upload_->setUploadObserver(std::move(observer));
}

std::uint64_t ZRLogManager::pendingRecordCount() const noexcept { return upload_->pendingRecordCount(); }

bool ZRLogManager::flushAndWait(double timeoutSeconds) noexcept { return upload_->flushAndWait(timeoutSeconds); }

void ZRLogManager::triggerUploadForBizType(const std::string& bizType) {
  triggerUploadForBizType(bizType, std::string(kLogUploadEventDefault), std::string());
}

void ZRLogManager::triggerUploadForBizType(const std::string& bizType, const std::string& url) {
  triggerUploadForBizType(bizType, std::string(kLogUploadEventDefault), url);
}

void ZRLogManager::triggerUploadForBizType(const std::string& bizType, const std::string& event,
                                           const std::string& url) {
  upload_->triggerUploadForBizType(bizType, event, url);
}

void ZRLogManager::triggerUploadAllForEvent(const std::string& event, const std::string& url) {
  flushAllLogForEvent(event, url);
}

// --- Housekeeping (ZRLogHousekeeping.h) ---------------------------------------

void ZRLogManager::setupTimeForCheckFileSize() { internal::ZRLogHousekeeping::shared().scheduleFileSizeChecks(*this); }

void ZRLogManager::checkLogs() { internal::ZRLogHousekeeping::shared().checkLogs(); }

bool ZRLogManager::isHistoryLogFileChecked() const {
  return internal::ZRLogHousekeeping::shared().historyLogFileChecked();
}

// --- For tests ------------------------------------------------------------------

void ZRLogManager::setUploadCompressorForTesting(Compressor compressor) {
  upload_->setUploadCompressor(std::move(compressor));
}

double ZRLogManager::uploadPauseTimeForTesting() const { return upload_->uploadPauseTime(); }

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
