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
// The upload engine (pending lists, batches, pauses, the delivery ledger) and
// the housekeeping of the log directory (start-up checks, size check) are
// internal classes of their own; the selectors here forward to them.
//
// Nothing here reports an error to the caller: a record that cannot be
// written is dropped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Application.h"
#include "platform/Error.h"
#include "platform/NoDestructor.h"
#include "platform/Operation.h"
#include "platform/RunLoop.h"
#include "platform/URLRequest.h"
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

/// A batch is sent as soon as its text is longer than this many bytes.
inline constexpr std::size_t kZRLogUploadBatchBytes = 104857;
/// Seconds every upload is refused after a connection error.
inline constexpr double kZRLogUploadErrorPause = 25;
/// Seconds a pending list waits for its next automatic upload after the
/// gateway refused one of its batches; doubled at every further refusal up to
/// kZRLogRefusedBackOffMax, and forgotten at the list's first accepted batch.
inline constexpr double kZRLogRefusedBackOffFirst = 5;
inline constexpr double kZRLogRefusedBackOffMax = 300;
/// Time-out of one upload request, seconds.
inline constexpr double kZRLogUploadTimeout = 60;
/// The business type of the records that report failed uploads.
inline constexpr std::string_view kZRLogMonitorBizType = "LogMonitor";

/// How one batch ended, as the upload observer is told (see setUploadObserver).
struct ZRLogUploadOutcome {
  /// "" for a batch without business type.
  std::string bizType;
  std::string event;
  /// The gateway accepted the batch.
  bool success = false;
  /// Records in the batch.
  std::size_t recordCount = 0;
};

/// `ZRLogGetNewLogServerURL`: the built-in address of uploads with business
/// type, computed once (kept while non-empty): in the wallet's settings build
/// (a "Settings.bundle" resource and "CFBundleName" "OrsaloWallet") the
/// preferences string "kNewServiceSelected"; otherwise, or when that is empty,
/// the default log gateway with "loggw/logUpload.do" — the test log gateway
/// when the bundle's "Product ID" is "IPHONE_1ND_DEV" (outside the wallet's
/// settings build). Any thread.
std::string ZRLogGetNewLogServerURL();
/// `ZRLogGetOldLogServerURL`: the built-in address of uploads without business
/// type, computed once (kept while non-empty): in the wallet's settings build
/// the preferences string "kOldServiceSelected", or the default log gateway
/// with "loggw/log.do" when empty; otherwise ZRLogGetLogServerURL(). Any thread.
std::string ZRLogGetOldLogServerURL();

/// Heterogeneous lookup for string-keyed maps.
struct ZRLogStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

/// `logFileBuffer`: file name -> the file the write path has open for it. Keeps
/// every such file alive for the life of the process (the file store's own
/// cache holds files weakly); only their open descriptors are bounded
/// (ZRLogFile::kMaxOpenDescriptors). Created on first use; executor only.
using ZRLogFileBuffer = std::unordered_map<std::string, std::shared_ptr<ZRLogFile>, ZRLogStringHash, std::equal_to<>>;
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

/// Whether `bizType` can never be uploaded: it travels in a header of the
/// upload request, which the URL layer refuses when it holds a line break (CR,
/// LF) or a NUL byte. Such a business type is reported to the host diagnostic
/// log once per type and process (the first time this answers YES for it).
/// Any thread.
bool ZRLogBizTypeIsRefused(std::string_view bizType);

namespace internal {
class ZRLogUploadEngine;
class ZRLogBehaviorCapture;
struct ZRLogBehaviorCaptureDeleter;
/// A behavior write captured on the caller's thread (internal/ZRLogBehaviorCapture.h).
using ZRLogBehaviorCapturePointer = std::unique_ptr<ZRLogBehaviorCapture, ZRLogBehaviorCaptureDeleter>;
}  // namespace internal

class ZRLogManager final : public VeskLogInterface {
 public:
  using BizTypeDictionary = std::map<std::string, std::shared_ptr<ZRLogIndexArray>, std::less<>>;

  /// `sharedInstance`: the singleton, created once on first use; lives for the process.
  static ZRLogManager& sharedInstance();

  /// `writeLogWithContext:` — queues the write on the executor and returns at
  /// once; for a crash report ("ExceptionType" "MonitorPoint_Crash") or the
  /// "reportActive" record ("logID"), writes synchronously, requests a flush of
  /// every pending list, and returns after both. A business type that can
  /// never be uploaded (ZRLogBizTypeIsRefused) is refused here: nothing is
  /// queued or written. Any thread; never throws.
  void writeLogWithContext(std::shared_ptr<ZRLoggingContext> context) noexcept;

  /// The facade's common behavior write, captured on the caller's thread: the
  /// same as writeLogWithContext with the behavior formatter and the log
  /// dictionary the capture stands for (refused business types, the
  /// synchronous "reportActive" record and pending counts alike), the line
  /// written straight from the capture on the executor. Internal to the
  /// library. Any thread; never throws.
  void writeBehaviorCapture(internal::ZRLogBehaviorCapturePointer capture) noexcept;

  /// `checkDate:inCrashTimestmpArray:` — YES when a crash record at `date`
  /// is to be dropped: `date` is not a date, or `crashTimestampArray` holds a
  /// date less than 2 s away. Otherwise enters `date` at the front (dropping
  /// the oldest beyond 100 entries) and answers NO.
  bool checkDate(const platform::Value& date, platform::Array& crashTimestampArray);

  // --- Upload engine ------------------------------------------------------------
  // Records leave the pending lists in batches of about 100 KB of text, each
  // gzip-compressed and posted to the log gateway. A batch's records are in
  // flight (their ids in uploadingIndex, out of their list) until the answer
  // is in; then they are marked delivered in their files, or go back to the
  // end of their list. Lists, files and uploadingIndex are touched only on
  // the executor; HTTP completions run one at a time on uploadQueue() and
  // hand their bookkeeping back to the executor. An empty business type,
  // event or URL stands for "none".
  //
  // A batch the gateway answered but did not accept (a "code" other than 200,
  // a body that is not JSON, an HTTP status outside 2xx without business type)
  // starts a back-off of its list: 5 s, doubled at each further refusal up to
  // 5 minutes, on the monotonic clock, ended by the list's first accepted
  // batch. Meanwhile records are still written and join the list, but the
  // automatic uploads (count thresholds, the periodic check, the records of
  // earlier runs) leave the list alone; flushes and triggers still try it at
  // once. So a refusing gateway costs one post per back-off period, not one
  // per record written.

  using UploadCompletion = std::function<void(bool accepted)>;

  /// `uploadData:bizType:event:url:completionBlock:` — compresses `data` and
  /// posts it; `completion` gets YES when the gateway accepted the batch. It
  /// is called with NO at once when the batch is refused: no data, uploads
  /// paused or not allowed, no usable address, or compression failed (nothing
  /// is sent then). Otherwise it runs on uploadQueue(). With a business type
  /// success is a JSON answer {"code": 200}; without one, any answer with an
  /// HTTP status of 200 to 299 (the body is not read). A transport error
  /// pauses every upload for 25 s, except a request the URL layer refused to
  /// send (a header value holding CR or LF, an unusable address). Any thread.
  void uploadData(platform::Bytes data, const std::string& bizType, const std::string& event, const std::string& url,
                  UploadCompletion completion);

  /// `uploadLogInArray:` — uploads a pending list without business type
  /// (event "default"). Executor only.
  void uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes);
  /// `uploadLogInArray:bizType:event:url:` — uploads the pending list of one
  /// business type. Executor only.
  void uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes, const std::string& bizType,
                        const std::string& event, const std::string& url);

  using IndexFilter = std::function<bool(const ZRLogIndex&)>;
  /// `uploadUnsyncLogInFile:bizType:filterBlock:` — the undelivered records of
  /// a file of an earlier run (those `filter` keeps, when given) join the
  /// pending list of `bizType`; the list is uploaded (event "historyCheck")
  /// once it reaches the file's trigger count (40 when none). A file without
  /// undelivered records is marked finished. Any thread: the file is read on
  /// the executor, and the call waits for it.
  void uploadUnsyncLogInFile(const std::shared_ptr<ZRLogFile>& file, const std::string& bizType,
                             const IndexFilter& filter = {});
  /// `uploadCrashLogInFile:` — posts every undelivered record of a crash file
  /// not already in flight as one batch (business type "crash", event
  /// "historyCheck"); a failed batch is not queued again. Waits for the
  /// executor; any thread.
  void uploadCrashLogInFile(const std::shared_ptr<ZRLogFile>& file);

  /// `flushAllLog` — flushAllLogForEvent("default", no URL).
  void flushAllLog();
  /// `flushAllLogForEvent:url:` — one executor task uploads every pending
  /// list (the list without business type always with event "default").
  /// Any thread.
  void flushAllLogForEvent(const std::string& event, const std::string& url);
  /// `flushLogsWhenEnterBg` — one executor task uploads the list without
  /// business type, and every business type's list (event "gotoBackground")
  /// that the stored switch profile allows in the background: allowed unless
  /// its entry is a dictionary whose "event" list does not start with
  /// "gotoBackground". Any thread.
  void flushLogsWhenEnterBg();

  /// `suspendLogUploadingForSeconds:` — pauses uploads (uploadableByUser NO)
  /// for `seconds` when it is 1 to 60, else for 10 s; the pause ends on the
  /// main queue, unless a later suspend or resume came meanwhile. Any thread.
  void suspendLogUploadingForSeconds(std::int32_t seconds);
  /// `resumeLogUploading` — ends a pause at once. Any thread.
  void resumeLogUploading();

  /// `monitorTriggerUploadWithEvent:bizType:count:url:` — the diagnostic line
  /// of an upload request.
  void monitorTriggerUploadWithEvent(const std::string& event, const std::string& bizType, std::uint64_t count,
                                     const std::string& url);
  /// `monitorUploadWithRetValue:bizType:event:length:url:httpResponse:vrexResponse:error:`
  /// — the diagnostic line of a finished upload; a failed upload is also
  /// recorded as a behavior record of business type "LogMonitor" (a failed
  /// "LogMonitor" upload only as a diagnostic line).
  void monitorUploadWithRetValue(bool success, const std::string& bizType, const std::string& event,
                                 std::uint64_t length, const std::string& url,
                                 const std::optional<platform::URLResponse>& httpResponse,
                                 const platform::Value& vrexResponse, const std::optional<platform::Error>& error);

  /// `logIndexForHeader:` — a per-key counter, increased at each call and
  /// answered in decimal ("1", "2", ...); "" for an empty key. Any thread.
  std::string logIndexForHeader(std::string_view key);

  /// The queue the HTTP completions run on: one operation at a time. Created
  /// once; lives for the process.
  static const std::shared_ptr<platform::OperationQueue>& uploadQueue();

  /// Told how every batch taken from a pending list or a crash file ended,
  /// on the executor, after its bookkeeping. For tests and diagnostics; an
  /// empty function removes the observer. Any thread.
  void setUploadObserver(std::function<void(const ZRLogUploadOutcome&)> observer);

  // --- Delivery the application can see ---------------------------------------
  // Every record this process hands to writeLogWithContext counts as pending
  // from the call until the gateway has accepted the batch that carried it
  // (or the write path dropped it). Records of earlier runs that the start-up
  // checks queue again are not counted.

  /// Records written by this process and not yet accepted by the gateway,
  /// those still queued for the executor included. Any thread; never blocks.
  std::uint64_t pendingRecordCount() const noexcept;

  /// Starts an upload of every pending list (as flushAllLog) and waits, on
  /// the calling thread and at most `timeoutSeconds` of the platform clock,
  /// until every record written before the call has been accepted; answers
  /// whether they were. Nothing pending answers YES at once. The executor is
  /// never blocked: called on it, this only starts the upload and answers
  /// whether nothing is pending. Any thread but uploadQueue()'s (whose
  /// completions it waits for, so there it always runs into the time-out);
  /// never throws.
  bool flushAndWait(double timeoutSeconds) noexcept;

  using Compressor = std::function<std::optional<platform::Bytes>(std::span<const std::uint8_t>)>;

  // --- VeskLogInterface -----------------------------------------------------

  void triggerUploadForBizType(const std::string& bizType) override;
  void triggerUploadForBizType(const std::string& bizType, const std::string& url) override;
  void triggerUploadForBizType(const std::string& bizType, const std::string& event, const std::string& url) override;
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
  /// `useSafeURL` — held by the switch policy (ZRLogUseSafeURL).
  bool useSafeURL() const;
  void setUseSafeURL(bool v);
  /// `profileUpdateTime` — seconds on the absolute time scale of the last
  /// switch-profile update, 0 until one; held by the switch policy
  /// (ZRLogProfileUpdateTime).
  double profileUpdateTime() const;
  void setProfileUpdateTime(double v);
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

  // --- Lifecycle and housekeeping ---------------------------------------------
  // Creation runs, in this order: the pipeline state; the background running,
  // the profile notifications, the external switches and the diagnosis hook;
  // the pending-list check on the executor (every 30 s after 60 s: uploads
  // the list without business type once it holds 101 records or more);
  // reachability watching (ZRLogReachability.h); 8 s later, on a background
  // queue, the start-up checks and the page-record cleanup
  // (ZRLogAutoPageInfoManager); last, the class set-up (initialize): the size
  // housekeeping. Nothing is torn down.

  /// `initialize` — the class set-up: the singleton, whose creation ends by
  /// scheduling the size housekeeping (setupTimeForCheckFileSize). Any thread.
  static void initialize();

  /// `setupDiagnosisUpload` — hands the host's ZRLogMgr, when there is one, a
  /// callback that writes "trigger flush all log for diagnosis." (tag
  /// "LogMonitor") and calls flushAllLog, on whatever thread the host calls
  /// it. Done once at creation.
  void setupDiagnosisUpload();

  /// `setupTimeForCheckFileSize` — schedules the size housekeeping on the
  /// executor, every 120 s (in single-thread mode the first run comes 120 s
  /// after the call). A run does nothing while the application is in the
  /// background and the feature switch "checkOnlyActive" is on; otherwise it
  /// runs ZRLogCheckFileSize with the age limit of 3 days, ignoring whatever
  /// it throws. Each call adds another, independent timer. Any thread.
  void setupTimeForCheckFileSize();

  /// `checkLogs` — the start-up checks, at most once per process:
  /// ZRLogCheckCrashLogFile, then ZRLogCheckLogFile. Later calls return at
  /// once. Runs on the calling thread, which must not be the executor's (the
  /// upload steps wait for the executor).
  void checkLogs();

  /// `isHistoryLogFileChecked` — whether the start-up check of earlier runs'
  /// files has finished. Any thread.
  bool isHistoryLogFileChecked() const;

  // --- Background running: main thread only ---------------------------------
  // Entering the background writes "UIApplicationDidEnterBackgroundNotification"
  // (tag "LogMonitor"); when beginBgTask and then startBgTaskKillTimer answer
  // YES it writes "beginBgTask success." and calls flushLogsWhenEnterBg, else
  // "beginBgTask fail."; then the automatic tracker's background step.
  // Returning to the foreground: clearBgTaskKillTimer, endBgTask, then the
  // tracker's foreground step.

  /// `setupBackgroundRunning` — observes the did-enter-background and
  /// will-enter-foreground notifications on the main queue. Done once at
  /// creation; any thread.
  void setupBackgroundRunning();
  /// `beginBgTask` — ends a running background task, then begins one whose
  /// expiration handler calls endBgTask; YES when a valid id was obtained.
  bool beginBgTask();
  /// `startBgTaskKillTimer` — clears the kill timer; when the background time
  /// left R gives R - 30 > 10 s, starts a one-shot timer on the main run loop
  /// that fires after R - 30 s (onBgTaskKill) and answers YES; otherwise calls
  /// endBgTask and answers NO.
  bool startBgTaskKillTimer();
  /// `endBgTask` — ends the background task, when there is one, and forgets its id.
  void endBgTask();
  /// `clearBgTaskKillTimer` — invalidates and drops the kill timer.
  void clearBgTaskKillTimer();
  /// `onBgTaskKill` — the kill timer's action: endBgTask.
  void onBgTaskKill();

  platform::Application::BackgroundTaskIdentifier bgTask() const { return bgTask_; }
  void setBgTask(platform::Application::BackgroundTaskIdentifier id) { bgTask_ = id; }
  const std::shared_ptr<platform::RunLoopTimer>& bgTaskKillTimer() const { return bgTaskKillTimer_; }
  void setBgTaskKillTimer(std::shared_ptr<platform::RunLoopTimer> timer) { bgTaskKillTimer_ = std::move(timer); }

  // --- For tests only -----------------------------------------------------------

  /// Replaces ZRLogGZipCompress for upload bodies (tests of compression
  /// failures); an empty function puts it back. Any thread.
  void setUploadCompressorForTesting(Compressor compressor);
  /// The upload pause after a connection error: uploads are refused while it
  /// is later than now (monotonic seconds, platform clock); 0 when none yet.
  double uploadPauseTimeForTesting() const;

  ZRLogManager(const ZRLogManager&) = delete;
  ZRLogManager& operator=(const ZRLogManager&) = delete;

 private:
  friend class platform::NoDestructor<ZRLogManager>;
  ZRLogManager();
  ~ZRLogManager() override;  // never called: the manager lives for the process

  /// Steps of one write, on the executor.
  void writeOnExecutor(const ZRLoggingContext& context);
  void writeCaptureOnExecutor(const internal::ZRLogBehaviorCapture& capture);
  /// The last steps of both: the append and the hand-over of its index. In
  /// an append task the record is taken for the pass's batch append.
  void appendLine(ZRLogFile& file, const std::string& line, std::string_view bizType);
  /// Writes the records the pass took (one write per file) and hands their
  /// indexes on, in the order written. Executor only; never throws.
  void drainAppends() noexcept;
  /// drainAppends of the manager once it is made: the executor's pass hook
  /// and the file store's drain.
  static void drainTakenRecords();

  // The upload engine is made, forwarded to and deleted in its own unit
  // (ZRLogUploadEngine.cpp), the start-up checks in the housekeeping's
  // (ZRLogStartUpChecks.cpp): this unit does not include their headers.
  struct UploadEngineDeleter {
    void operator()(internal::ZRLogUploadEngine* engine) const;
  };
  using UploadEnginePointer = std::unique_ptr<internal::ZRLogUploadEngine, UploadEngineDeleter>;
  static UploadEnginePointer makeUploadEngine(ZRLogManager& manager);
  /// Creation step 3: the periodic pending-list check.
  void schedulePendingListCheck();
  /// Creation step 5: the start-up checks and the page-record cleanup, 8 s on.
  void scheduleStartUpChecks();
  /// The write path's hand-over to the engine (its delivery ledger and pending lists).
  void noteRecordQueued() noexcept;
  void noteRecordDequeued() noexcept;
  void addWrittenRecord(std::string_view bizType, std::shared_ptr<ZRLogIndex> index, ZRLogFile& file);

  // Created first, before any creation step can start an upload.
  const UploadEnginePointer upload_;

  // Executor only.
  platform::Array crashTimestampArray_;
  // The records the running pass took, in order, with the file each went to.
  struct TakenRecord {
    std::shared_ptr<ZRLogFile> file;
    std::string bizType;
  };
  std::vector<TakenRecord> takenRecords_;

  std::atomic<bool> uploadableByServer_{true};
  std::atomic<bool> uploadableByUser_{true};

  mutable std::mutex externalSwitchMutex_;
  platform::Dictionary externalSwitchDict_;
  bool externalSwitchLoaded_ = false;  // under externalSwitchMutex_

  platform::Application::BackgroundTaskIdentifier bgTask_ = platform::Application::kInvalidBackgroundTask;
  std::shared_ptr<platform::RunLoopTimer> bgTaskKillTimer_;

  // Guarded by the critical sections "AutoTrackerObserver" and "ABTestInfoProvider".
  std::weak_ptr<host::AutoTrackerObserver> trackerObserver_;
  std::weak_ptr<host::ABTestInfoProvider> abTestInfoProvider_;
};

// --- Lifecycle and housekeeping: the log directory ---------------------------------

/// The size housekeeping's limits: files older than this are deleted (seconds)...
inline constexpr double kZRLogMaxFileAge = 3 * 86400;
/// ...and finished files go while this many candidates or more remain...
inline constexpr std::size_t kZRLogMaxFileCount = 280;
/// ...or while the candidates hold this many bytes (35 MB) or more; then the
/// largest groups lose their oldest files until the total is at most this.
inline constexpr std::uint64_t kZRLogMaxTotalFileSize = 36700160;
/// Seconds between two runs of the size housekeeping.
inline constexpr double kZRLogCheckFileSizeInterval = 120;
/// Seconds from the manager's creation to the start-up checks.
inline constexpr double kZRLogStartUpCheckDelay = 8;

/// `ZRLogCheckCrashLogFile` — every log file of the directory whose business
/// type is "crash" (earlier runs' and the running process's alike), in
/// directory order: reopened, set uploadable and editable, and handed to
/// uploadCrashLogInFile. Called off the executor; each file's checks run on
/// it (a file's state is touched only there).
///
/// Both checks first cut off a record cut short at the end of an earlier
/// run's file (a process killed in the middle of an append), so such a file
/// holds whole records only; damage anywhere else is left as it is.
void ZRLogCheckCrashLogFile();

/// `ZRLogCheckLogFile` — queues the undelivered records of earlier runs: for
/// every ".log" file, newest first (ZRLogFileNameIsNewer), whose business type
/// (the first name component, unescaped) may be sent now, that is neither
/// finished nor the running process's: uploadUnsyncLogInFile with that
/// business type and, when the profile gives it a time window, a filter that
/// keeps the records strictly inside it. A file whose business type can never
/// be uploaded (ZRLogBizTypeIsRefused) is finished instead (markFile), so no
/// later run tries it again. Then isHistoryLogFileChecked answers YES. Called
/// off the executor; each file's checks run on it.
void ZRLogCheckLogFile();

/// `ZRLogPathForFile` — the path of `name` in the log directory; for "" the
/// log directory itself. The directory part is the process's one log
/// directory (ZRLogDirectoryPath). "" when the directory could not be resolved or
/// `name` is not one path component ("/", NUL, "." and ".." are refused).
std::string ZRLogPathForFile(std::string_view name);

/// Removes `path` — a file, or a directory with everything in it — when it is
/// the resolved log directory (ZRLogPathForFile("")) or lies inside it, and
/// answers whether nothing is left there. Symbolic links are removed, never
/// followed, so nothing outside the log directory is ever touched; any other
/// path is refused (false). Any thread.
bool ZRLogRemoveItemInLogDirectory(const std::string& path);

/// The order of log file names newest first: by the numeric value of the
/// second "."-component (the creation stamp), largest first; names without a
/// stamp (fewer than two components, or a second component that is not
/// digits) before every stamped one; equal stamps, and names without one,
/// by name. A strict weak order.
bool ZRLogFileNameIsNewer(std::string_view a, std::string_view b);

/// The size check. Candidates are the names of the log directory with exactly
/// three "."-components whose file can be read and either is finished or
/// carries another run code than the running process's; there are none before
/// the running process has opened a log file. Candidates older than
/// `maxAgeSeconds` (by their stamp) are deleted; then, newest first, finished
/// candidates are deleted until fewer than 280 remain and they hold less than
/// 35 MB; then, while they hold more than 35 MB, the group (candidates whose
/// names contain the first component of a group's first file) with the
/// largest total loses its oldest file. Executor only.
void ZRLogCheckFileSize(double maxAgeSeconds);

}  // namespace trelwick
