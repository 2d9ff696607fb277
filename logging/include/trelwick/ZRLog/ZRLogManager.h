#pragma once
// ZRLogManager: the one door every record of the library passes through.
//
// A write API builds a ZRLoggingContext and hands it to writeLogWithContext.
// On the serial executor (ZRLogSerialExecutor.h) the manager chooses the log
// file for the context's log type and business type, refreshes the file's
// write and send policy from the stored switch profile, drops duplicate crash
// records, has the context's formatter produce the line, appends it (file
// store, ZRLogFile.h) and enters the new record's index in the pending list of
// its business type; count thresholds on those lists start uploads.
//
// Threads: writeLogWithContext, the VeskLogInterface operations and the flag
// accessors may be called from any thread. The pipeline state — the files in
// logFileBuffer(), the pending lists, crashTimestampArray and uploadingIndex —
// is touched only on the executor (checked in debug builds).
//
// Nothing here reports an error to the caller: a record that cannot be
// written is dropped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Application.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"
#include "trelwick/ZRLog/VeskLogInterface.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogTypes.h"
#include "trelwick/ZRLog/ZRLoggingContext.h"

namespace trelwick {

/// A pending list: the indexes of written records waiting for upload.
using ZRLogIndexArray = std::vector<std::shared_ptr<ZRLogIndex>>;

/// A file whose size has gone past this is retired on the next write to its
/// name, and a fresh file is started under the same name.
inline constexpr std::int64_t kZRLogFileMaxSize = 2000000;
/// Pending records of one business type that start an upload when neither the
/// file's trigger count nor the context's perUploadNum says otherwise.
inline constexpr std::size_t kZRLogDefaultTriggerCount = 40;
/// Pending records without business type that start an upload.
inline constexpr std::size_t kZRLogIndexArrayUploadCount = 100;
/// crashTimestampArray keeps at most this many dates.
inline constexpr std::size_t kZRLogCrashTimestampCapacity = 100;
/// Crash records closer than this (seconds) to a recent one are duplicates.
inline constexpr double kZRLogCrashDuplicateInterval = 2.0;

/// One upload request as the manager received it (see recordedUploadRequests).
struct ZRLogUploadRequest {
  /// The operation asked, by its selector: "uploadLogInArray:",
  /// "uploadLogInArray:bizType:event:url:", "flushAllLogForEvent:url:",
  /// "triggerUploadForBizType:event:url:", "triggerUploadAllForEvent:url:".
  std::string_view operation;
  /// The pending list handed over (the list itself, not a copy), if any.
  std::shared_ptr<ZRLogIndexArray> indexes;
  /// Its count at the time of the call.
  std::size_t count = 0;
  std::string bizType;
  std::string event;
  std::string url;
};

/// Heterogeneous lookup for string-keyed maps.
struct ZRLogStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

/// `logFileBuffer`: file name -> the file the write path has open for it. Keeps
/// every such file alive for the life of the process (the file store's own
/// cache holds files weakly). Created on first use; executor only.
using ZRLogFileBuffer =
    std::unordered_map<std::string, std::shared_ptr<ZRLogFile>, ZRLogStringHash, std::equal_to<>>;
ZRLogFileBuffer& logFileBuffer();

/// `ZRLogFileForContext`: the file for the context's log type and business
/// type, with its policy refreshed from the stored switch profile; nothing for
/// a log type outside 1 to 22, an empty name or a file that cannot be opened.
/// With `create` NO it only looks in logFileBuffer(). Executor only.
std::shared_ptr<ZRLogFile> ZRLogFileForContext(const ZRLoggingContext& context, bool create);

/// `ZRLogNameForContext`: the business type when the log type has a name and
/// the business type is non-empty, else the log type's name; "" when none.
std::string ZRLogNameForContext(const ZRLoggingContext& context);

/// `ZRLogNameForType`: typeStrings[type] for 1 to 22, "" otherwise.
std::string_view ZRLogNameForType(std::int32_t type);

/// `ZRLogWriteStatusForType`: whether records of the file name `name` may be
/// written, from the stored switch profile (no entry: yes, except "automation2").
bool ZRLogWriteStatusForType(std::string_view name);

class ZRLogManager final : public VeskLogInterface {
 public:
  using BizTypeDictionary = std::map<std::string, std::shared_ptr<ZRLogIndexArray>, std::less<>>;

  /// `sharedInstance`: the singleton, created once on first use; lives for the process.
  static ZRLogManager& sharedInstance();

  /// `writeLogWithContext:` — queues the write on the executor and returns at
  /// once; for a crash report ("ExceptionType" "MonitorPoint_Crash") or the
  /// "reportActive" record ("logID"), writes synchronously, requests a flush of
  /// every pending list, and returns after both. Any thread; never throws.
  void writeLogWithContext(std::shared_ptr<ZRLoggingContext> context) noexcept;

  /// `checkDate:inCrashTimestmpArray:` — YES when a crash record at `date`
  /// is to be dropped: `date` is not a date, or `crashTimestampArray` holds a
  /// date less than 2 s away. Otherwise enters `date` at the front (dropping
  /// the oldest beyond 100 entries) and answers NO.
  bool checkDate(const platform::Value& date, platform::Array& crashTimestampArray);

  // --- Upload requests ------------------------------------------------------
  // The upload engine is not in this build yet: these operations only record
  // that they were asked (recordedUploadRequests) and send nothing.

  /// `uploadLogInArray:` — upload a pending list without business type (event "default").
  void uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes);
  /// `uploadLogInArray:bizType:event:url:` — upload the pending list of one business type.
  void uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes, const std::string& bizType,
                        const std::string& event, const std::string& url);
  /// `flushAllLog` — flushAllLogForEvent("default", no URL).
  void flushAllLog();
  /// `flushAllLogForEvent:url:` — upload every pending list.
  void flushAllLogForEvent(const std::string& event, const std::string& url);

  /// `suspendLogUploadingForSeconds:` — pauses uploads (uploadableByUser NO)
  /// for `seconds` when it is 1 to 60, else for 10 s; the pause ends on the
  /// main queue. Any thread.
  void suspendLogUploadingForSeconds(std::int32_t seconds);
  /// `resumeLogUploading` — ends a pause at once. Any thread.
  void resumeLogUploading();

  /// The upload requests received so far, in order. Any thread.
  std::vector<ZRLogUploadRequest> recordedUploadRequests() const;
  void clearRecordedUploadRequests();

  // --- VeskLogInterface -----------------------------------------------------

  void triggerUploadForBizType(const std::string& bizType) override;
  void triggerUploadForBizType(const std::string& bizType, const std::string& url) override;
  void triggerUploadForBizType(const std::string& bizType, const std::string& event,
                               const std::string& url) override;
  void triggerUploadAllForEvent(const std::string& event, const std::string& url) override;

  /// Inside the critical section "AutoTrackerObserver"; the reference is weak.
  void setAutoTrackerObserver(const std::shared_ptr<host::AutoTrackerObserver>& observer) override;
  std::shared_ptr<host::AutoTrackerObserver> getAutoTrackerObserver() override;
  /// Inside the critical section "ABTestInfoProvider"; the reference is weak.
  void setABTestInfoProvider(const std::shared_ptr<host::ABTestInfoProvider>& provider) override;
  std::shared_ptr<host::ABTestInfoProvider> getABTestInfoProvider() override;

  // --- Pipeline state: executor only ------------------------------------------

  /// Recent crash record dates, newest first, at most 100.
  platform::Array& crashTimestampArray();
  /// Pending records of contexts without business type.
  const std::shared_ptr<ZRLogIndexArray>& indexArray();
  /// Pending records per business type.
  BizTypeDictionary& bizTypeDictionary();
  /// Unique ids of records in flight.
  std::unordered_set<std::string>& uploadingIndex();

  // --- Flags and settings: any thread ---------------------------------------

  bool uploadableByServer() const { return uploadableByServer_.load(); }
  void setUploadableByServer(bool v) { uploadableByServer_.store(v); }
  bool uploadableByUser() const { return uploadableByUser_.load(); }
  void setUploadableByUser(bool v) { uploadableByUser_.store(v); }
  bool useSafeURL() const { return useSafeURL_.load(); }
  void setUseSafeURL(bool v) { useSafeURL_.store(v); }
  /// Seconds on the absolute time scale of the last switch-profile update; 0 until one.
  double profileUpdateTime() const { return profileUpdateTime_.load(); }
  void setProfileUpdateTime(double v) { profileUpdateTime_.store(v); }
  /// A copy of the external switches.
  platform::Dictionary externalSwitchDict() const;
  void setExternalSwitchDict(platform::Dictionary switches);

  // --- Switch profile: any thread ----------------------------------------------

  /// `switchWithKey:` — a feature switch of the stored profile: NO only when
  /// its entry is a dictionary whose "write" is "no" in any case.
  bool switchWithKey(std::string_view key) const;
  /// `restoreInterface` — YES only when the entry "restoreInterface" is a
  /// dictionary whose "write" is "yes" in any case.
  bool restoreInterface() const;
  /// `setupListenSyncNotification` — observes pushed profiles ("LSWITCH").
  /// Done once at creation.
  void setupListenSyncNotification();
  /// `fetchMessage:` — applies a pushed profile's "content"/"config" on a
  /// background queue (no forwarding).
  void fetchMessage(const platform::Value& userInfo);

  // --- External switches: any thread -----------------------------------------

  /// `setupExternalSwitch` — loads the external switches from the preferences
  /// value "zrremotelogger_externalSwitchDict". Done once at creation.
  void setupExternalSwitch();
  /// `setExternalSwitchValue:forKey:` — nothing for an empty key or before
  /// set-up; an empty value (or nothing) removes the key, any other is stored;
  /// the whole dictionary is persisted. The key
  /// "trelwick_safe_protocol_upload" also updates useSafeURL. Posts
  /// "kExternalSwitchValueChange" in every other case.
  void setExternalSwitchValue(std::optional<std::string> value, std::string_view key);
  /// `externalSwitchValueForKey:` — the stored value, nothing for an empty or unknown key.
  std::optional<std::string> externalSwitchValueForKey(std::string_view key) const;
  /// `safeURLWithExternalSwitch:` — useSafeURL YES exactly when the switches'
  /// "trelwick_safe_protocol_upload" is "yes" in any case.
  void safeURLWithExternalSwitch(const platform::Dictionary& switches);

  /// `isHistoryLogFileChecked` — whether the start-up check of earlier runs'
  /// files has finished. Any thread.
  bool isHistoryLogFileChecked() const { return historyLogFileChecked_.load(); }

  // --- Background running: main thread only ---------------------------------

  platform::Application::BackgroundTaskIdentifier bgTask() const { return bgTask_; }
  void setBgTask(platform::Application::BackgroundTaskIdentifier id) { bgTask_ = id; }
  const std::shared_ptr<platform::RunLoopTimer>& bgTaskKillTimer() const { return bgTaskKillTimer_; }
  void setBgTaskKillTimer(std::shared_ptr<platform::RunLoopTimer> timer) { bgTaskKillTimer_ = std::move(timer); }

  ZRLogManager(const ZRLogManager&) = delete;
  ZRLogManager& operator=(const ZRLogManager&) = delete;

 private:
  ZRLogManager();
  ~ZRLogManager() override = default;  // never called: the manager lives for the process

  /// Steps of one write, on the executor.
  void writeOnExecutor(const ZRLoggingContext& context);
  void recordUploadRequest(ZRLogUploadRequest request);

  // Executor only.
  platform::Array crashTimestampArray_;
  std::shared_ptr<ZRLogIndexArray> indexArray_;
  BizTypeDictionary bizTypeDictionary_;
  std::unordered_set<std::string> uploadingIndex_;

  std::atomic<bool> uploadableByServer_{true};
  std::atomic<bool> uploadableByUser_{true};
  std::atomic<bool> useSafeURL_{false};
  std::atomic<double> profileUpdateTime_{0};

  mutable std::mutex externalSwitchMutex_;
  platform::Dictionary externalSwitchDict_;
  bool externalSwitchLoaded_ = false;  // under externalSwitchMutex_
  std::atomic<bool> historyLogFileChecked_{false};

  platform::Application::BackgroundTaskIdentifier bgTask_ = platform::Application::kInvalidBackgroundTask;
  std::shared_ptr<platform::RunLoopTimer> bgTaskKillTimer_;

  // Guarded by the critical sections "AutoTrackerObserver" and "ABTestInfoProvider".
  std::weak_ptr<host::AutoTrackerObserver> trackerObserver_;
  std::weak_ptr<host::ABTestInfoProvider> abTestInfoProvider_;

  mutable std::mutex uploadRequestsMutex_;
  std::vector<ZRLogUploadRequest> uploadRequests_;
};

}  // namespace trelwick
