#pragma once
// ZRRemoteLogger: the public face of the logging library, a class of class
// operations only.
//
// A write operation runs on the caller's thread and stays cheap: it applies
// the record level filter and the merge rule of the switch profile, builds
// the log dictionary from its arguments and the current page context (the
// facade configuration), and hands a ZRLoggingContext to
// ZRLogManager::writeLogWithContext; formatting and file work happen later on
// the pipeline's executor. Nothing is reported back: a record that is
// filtered, malformed or refused by the pipeline is dropped silently, and no
// operation throws.
//
// String arguments: nothing and "" are the same ("" is written). Extension
// lists and formatter dictionaries are platform::Value: anything but an array
// (a dictionary) counts as none.
//
// Besides behavior and performance records the facade writes crash and
// exception records (log type 17, business type "crash"), sealed diagnose
// records (log type 9, ZRLogDiagnose.h), monitor records (log type 20,
// "monitor") and network-flow records (log type 22, "NetMonitor"), each with
// its own shared formatter.
//
// Any thread may call any operation. The crash-state capture
// (stateWhenCrashed) may be called while another thread holds one of the
// facade's locks and never comes back: it waits for the values behind locks
// only a bounded time and leaves out what it could not read.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/ZRRemoteLoggerInterface.h"
#include "platform/Thread.h"
#include "platform/Value.h"
#include "trelwick/ZRLog/ZRSafeMap.h"

namespace trelwick {

class ZRLogAutoClickModel;
class ZRLogFormatter;

// Keys of the formatter dictionary of behavior writes.
inline constexpr std::string_view kLogEntityIdKey = "lastViewID";
inline constexpr std::string_view kLogPageIdKey = "index";
inline constexpr std::string_view kABTestInfoKey = "kABTestInfo";
inline constexpr std::string_view kReferSpmKey = "referSpm";
inline constexpr std::string_view kLastClickSpmKey = "kLastClickSpmKey";
inline constexpr std::string_view kH5PageURLKey = "url";
inline constexpr std::string_view kActionID_Count = "count";

/// The preferences key that receives the date of the last crash state
/// capture or direct crash write (the library does not read it).
inline constexpr std::string_view kZRLogLastCrashOccurDateKey = "lastCrashOccurDate";
/// The crash extension's key of the patches run in this process.
inline constexpr std::string_view kZRLogExecutedPatchesKey = "executedPatches";
/// How long (platform-clock seconds) the crash-state capture waits for the
/// values it reads behind locks before it goes on without the missing ones.
inline constexpr double kZRLogCrashStateWait = 1.0;

class ZRRemoteLogger {
 public:
  ZRRemoteLogger() = delete;

  // --- Start-up ----------------------------------------------------------------

  /// `load` — the facade's start-up hook. Runs its steps exactly once per
  /// process, whoever calls first: subscriptions to the application's
  /// life-cycle and the host's notifications (handled on the main queue), the
  /// one-time clean-up of the log directory of an earlier installation
  /// (preferences key "is_9.0client"), the language subscription, then the
  /// shared objects below. A host calls it from its own set-up, after
  /// host::installHostServices and before the application's first event;
  /// without that call the first use of the facade (any accessor below, and
  /// so any write) runs it. Nothing runs from a static initialiser. Any
  /// thread; concurrent first callers wait until it is done.
  static void load() noexcept;
  /// Whether load has run to its end.
  static bool isLoaded() noexcept;

  // --- Process-wide objects -------------------------------------------------

  /// The facade configuration: the current page context ("logCurrentViewID",
  /// "logLastViewID", "unitID", "ActionControlID", "ActionToken",
  /// "FoundationExtended", and page id -> sub-application id). Created once on
  /// first use with "logLastViewID" and "FoundationExtended" set to "".
  static ZRSafeMap& configuration();
  /// The behavior formatter, one object shared by every record.
  static const std::shared_ptr<ZRLogFormatter>& behaviorFormatter();
  /// The performance formatter, one object shared by every record.
  static const std::shared_ptr<ZRLogFormatter>& performanceFormatter();
  /// The crash formatter (ZRLogFormatterCrash), shared by every crash and exception record.
  static const std::shared_ptr<ZRLogFormatter>& crashFormatter();
  /// The monitor formatter (SLMonitorLogFormater).
  static const std::shared_ptr<ZRLogFormatter>& monitorFormatter();
  /// The network-flow formatter (ZRNetFormater).
  static const std::shared_ptr<ZRLogFormatter>& netFormatter();
  /// The facade as the network library reaches it through the host lookup
  /// (HostServices::remoteLogger): tokenTimestamp and writeWithType.
  static std::shared_ptr<host::ZRRemoteLoggerInterface> hostInterface();

  // --- Behavior writes ------------------------------------------------------
  //
  // Every write keeps its own deep copy of the values the caller passed (down
  // to kZRLogMaxValueDepth levels, all a line shows), so the caller may change
  // its containers as soon as the write returns.

  /// `writeLogWithActionId:extParams:appId:seed:ucId:` — business type "u".
  static void writeLogWithActionId(std::string_view actionId, const platform::Value& extParams, std::string_view appId,
                                   std::string_view seed, std::string_view ucId) noexcept;
  /// `writeLogWithActionId:extParams:appId:seed:ucId:bizType:` — an empty
  /// business type becomes "u"; no formatter dictionary.
  static void writeLogWithActionId(std::string_view actionId, const platform::Value& extParams, std::string_view appId,
                                   std::string_view seed, std::string_view ucId, std::string_view bizType) noexcept;
  /// `writeLogWithActionId:extParams:appId:seed:ucId:bizType:formatterDictionary:`
  /// — the behavior write.
  static void writeLogWithActionId(std::string_view actionId, const platform::Value& extParams, std::string_view appId,
                                   std::string_view seed, std::string_view ucId, std::string_view bizType,
                                   const platform::Value& formatterDictionary) noexcept;
  /// `writeLogWithLogDictionary:` — a ready-made behavior dictionary, stamped
  /// with the current page context, business type "behavior".
  static void writeLogWithLogDictionary(const platform::Value& logDictionary) noexcept;

  // --- Performance writes ---------------------------------------------------

  /// `writePerformanceLogWithBizType:subType:extraParams:actionControlID:actionToken:formatterDictionary:perUploadNum:`
  static void writePerformanceLogWithBizType(std::string_view bizType, std::string_view subType,
                                             const platform::Value& extraParams, std::string_view actionControlID,
                                             std::string_view actionToken, const platform::Value& formatterDictionary,
                                             std::uint64_t perUploadNum) noexcept;
  /// `writePerformanceLogWithBizType:subType:extraParams:formatterDictionary:perUploadNum:`
  static void writePerformanceLogWithBizType(std::string_view bizType, std::string_view subType,
                                             const platform::Value& extraParams,
                                             const platform::Value& formatterDictionary,
                                             std::uint64_t perUploadNum) noexcept;
  /// `writePerformanceLogWithType:subType:extraParams:` — business type from
  /// bizTypeForPerformanceLogType.
  static void writePerformanceLogWithType(std::int64_t type, std::string_view subType,
                                          const platform::Value& extraParams) noexcept;
  /// `writePerformanceLogWithType:subType:extraParams:formatterDictionary:perUploadNum:`
  static void writePerformanceLogWithType(std::int64_t type, std::string_view subType,
                                          const platform::Value& extraParams,
                                          const platform::Value& formatterDictionary,
                                          std::uint64_t perUploadNum) noexcept;
  /// `writeWithType:subType:paramArray:perUploadNum:`
  static void writeWithType(std::int64_t type, std::string_view subType, const platform::Value& paramArray,
                            std::uint64_t perUploadNum) noexcept;
  /// `writePerformanceLogWithType:subType:extraParams:actionControlID:actionToke:`
  static void writePerformanceLogWithType(std::int64_t type, std::string_view subType,
                                          const platform::Value& extraParams, std::string_view actionControlID,
                                          std::string_view actionToken) noexcept;
  /// `writePerformanceLogWithType:subType:extraParams:actionControlID:actionToke:perUploadNum:`
  static void writePerformanceLogWithType(std::int64_t type, std::string_view subType,
                                          const platform::Value& extraParams, std::string_view actionControlID,
                                          std::string_view actionToken, std::uint64_t perUploadNum) noexcept;
  /// `bizTypeForPerformanceLogType:` — 1 "network", 3 "webapp", 8
  /// "sdkmonitor", 10 and 11 "romesync", 13 "homePage", 14 "H5Diagnose", 15
  /// "H5Exception", 19 "footprint", 21 "keybiztrace", any other "performance".
  static std::string bizTypeForPerformanceLogType(std::int64_t type);

  // --- Normalisation, level and merge ------------------------------------------

  /// `protectExtentionParams:` — in place: a list of exactly four entries has
  /// each turned into a string; any other list has its first four entries
  /// (as many as it has) replaced by "".
  static void protectExtentionParams(platform::Array& params);
  /// `levelWithFormatterDictionary:forBizType:forActionId:` — 0 (drop), 1, 2 or 3.
  static std::int64_t levelWithFormatterDictionary(const platform::Value& formatterDictionary, std::string_view bizType,
                                                   std::string_view actionId);
  /// `levelNumberForString:` — "loggerLevelHigh"/"level1" 1, "loggerLevelLow"/"level3" 3,
  /// anything else 2 (case-insensitive).
  static std::int64_t levelNumberForString(std::string_view level);
  /// `checkMergeBizType:error:` — whether the stored switch entry of
  /// `bizType` says "merge" "yes" (any case). Sets `*error` (when given) to false.
  static bool checkMergeBizType(std::string_view bizType, bool* error = nullptr);

  // --- Converters ("" on failure) -------------------------------------------------

  /// `convertToStringFromExtDictionary:` — "k=v" pieces joined by "^";
  /// dictionary values through descriptionFromDictionary.
  static std::string convertToStringFromExtDictionary(const platform::Dictionary& dictionary);
  /// `descriptionFromDictionary:` — "k:v" of the non-empty string values, joined by "&".
  static std::string descriptionFromDictionary(const platform::Dictionary& dictionary);
  /// `convertToStringFromArray:` — the non-empty string elements joined by "|".
  static std::string convertToStringFromArray(const platform::Array& array);
  /// `convertToStringFromDictionary:kvSeparator:componentsSeparator:` — key,
  /// separator, value of the string values, joined by the component
  /// separator (":" and "&" when the given ones are empty).
  static std::string convertToStringFromDictionary(const platform::Dictionary& dictionary, std::string_view kvSeparator,
                                                   std::string_view componentsSeparator);

  // --- Page context and action token -------------------------------------------

  /// `setFoundationExtended:` — stores the dictionary's "k=v^k=v" text ("" for
  /// none) as the configuration's "FoundationExtended".
  static void setFoundationExtended(const platform::Value& dictionary) noexcept;
  /// `generateActionToken` — "A" + the MD5 of WQDID and the current
  /// millisecond; replaces and answers the current token.
  static std::string generateActionToken();
  /// `currentActionToken` — the current token, nothing before the first.
  static std::optional<std::string> currentActionToken();
  /// `tokenTimestamp` — milliseconds since 1970 of the current token (0 before the first).
  static std::uint64_t tokenTimestamp();
  /// `currentActionControlID` — the configuration's "ActionControlID".
  static platform::Value currentActionControlID();

  // --- Switches and uploading --------------------------------------------------

  /// `setSwitchValue:forKey:` — sets (a non-empty value) or removes ("") an
  /// external switch, only when that changes it.
  static void setSwitchValue(std::string_view value, std::string_view key) noexcept;
  /// `statusForWriteLogSwitch:` — ZRLogWriteStatusForType.
  static bool statusForWriteLogSwitch(std::string_view name);
  /// `statusForSendLogSwitch:` — ZRLogSendStatusForType.
  static bool statusForSendLogSwitch(std::string_view name);
  /// `upload` — flushAllLog of the log manager.
  static void upload() noexcept;
  /// Uploads every pending record now (as upload) and waits, at most
  /// `timeoutSeconds`, until the gateway has accepted every record written
  /// before the call; answers whether it has. Returns YES at once when
  /// nothing is pending. Any thread (called on the log pipeline's own
  /// executor it does not wait, and answers whether nothing is pending).
  static bool flushAndWait(double timeoutSeconds) noexcept;
  /// Records written by this process that the gateway has not accepted yet
  /// (those still on their way to their file included). Any thread; cheap.
  static std::uint64_t pendingRecordCount() noexcept;
  /// `suspendLogUploadingForSeconds:`
  static void suspendLogUploadingForSeconds(std::int64_t seconds) noexcept;
  /// `resumeLogUploading`
  static void resumeLogUploading() noexcept;
  /// `isHistoryLogFileChecked`
  static bool isHistoryLogFileChecked();
  /// `stringWithDate:` — "yyyy-MM-dd HH:mm:ss:SSS" in the device's own time
  /// zone (the one ZRLogGetTimeZone reports, at the time of the call); "" for
  /// nothing.
  static std::string stringWithDate(std::optional<double> secondsSince1970);

  // --- Process-wide values the crash records read ---------------------------------

  /// The application state text the start-up hooks keep: "foreground" or
  /// "background", nothing until the first application event. Any thread.
  static std::optional<std::string> applicationStateText();
  static void setApplicationStateText(std::optional<std::string> state);
  /// The trigger action: the "ActionControlID" and "ActionToken" current at
  /// the last page start (the page start sets them; "" until then). Read and
  /// replaced as one pair. Any thread.
  static std::string triggerActionId();
  static std::string triggerActionToken();
  static void setTriggerAction(std::string actionId, std::string actionToken);

  /// The business respond model of the page-id pages (fed by every control-action notification).
  static ZRLogAutoClickModel& autoClickModel();

  // --- Page-id pages ------------------------------------------------------------
  //
  // The current page of the whole library ("logCurrentViewID" of the
  // configuration) is the last page started here; starting a page ends the
  // open one, whose end writes one "auto_openPage" record (log type 18,
  // business type "automation2": stored only while the switch profile has an
  // entry for that type). Values kept per page id (its sub-application id,
  // begin time and render stamps) are kept apart from the configuration's own
  // keys, so no page id can overwrite them. Starts and ends are expected on
  // the main thread; every operation is safe on any thread.

  /// `logPageStartWithPageId:appId:sourceAppId:pageName:` — ends the open
  /// page (when there is one) and opens `pageId` ("" for nothing; a page id
  /// of nothing keeps no per-page values). A sub-application id that
  /// differs from the one the page id is mapped to writes an "error" record
  /// (seed "invalid_appid_map_to_vc") before the new id replaces it.
  static void logPageStartWithPageId(std::optional<std::string_view> pageId, std::optional<std::string_view> appId,
                                     std::optional<std::string_view> sourceAppId,
                                     std::optional<std::string_view> pageName) noexcept;
  /// `logPageEndWithPageId:` — ends the open page (nothing when none is open):
  /// the record carries the open page's "logCurrentViewID" and the stay,
  /// render and respond times and sub-application id of `pageId`. Without a
  /// known begin time of `pageId` the stay fields are empty; without both
  /// render stamps "renderConsume" is.
  static void logPageEndWithPageId(std::optional<std::string_view> pageId) noexcept;
  /// `pageDidFinishInitializing` — on the main thread only (elsewhere it does
  /// nothing): stamps the update time of the open page's respond measure, and
  /// of the last automatically started page.
  static void pageDidFinishInitializing() noexcept;
  /// `logPageMonitorWithMonitorType:` — the page monitor type the next page
  /// ends carry; nothing is ignored.
  static void logPageMonitorWithMonitorType(std::optional<std::string_view> monitorType) noexcept;
  /// `logPageMonitorType` — the page monitor type, or nothing.
  static std::optional<std::string> logPageMonitorType() noexcept;
  /// `currentPageID` — "logCurrentViewID" (the marker
  /// "kLogCurrentViewID_is_null" after an end; nothing before the first start).
  static platform::Value currentPageID() noexcept;
  /// `lastPageID` — "logLastViewID".
  static platform::Value lastPageID() noexcept;
  /// `currentSubAppID` — the sub-application id of the current page id;
  /// nothing when it has none (after an end: the marker has none); "" when no
  /// page was ever started.
  static std::optional<std::string> currentSubAppID() noexcept;
  /// `lastClickSpm` / `setLastClickSpm:` — the last clicked position id; nothing initially.
  static std::optional<std::string> lastClickSpm() noexcept;
  static void setLastClickSpm(std::optional<std::string_view> spm) noexcept;
  /// `resetCurrentPageId:` — "logCurrentViewID" = `pageId` ("" for nothing).
  static void resetCurrentPageId(std::optional<std::string_view> pageId) noexcept;

  // --- Position-id pages ----------------------------------------------------------------
  //
  // Pages the application tracks itself by position id, one per page object
  // (its index; the page key is the "%zd" text of its hash). The end writes
  // one "pageMonitor" behavior record (log type 16) with the stay time, the
  // referring page (the previous end's position id and page id) and the
  // parameters. A record belongs to the index object it was started with:
  // another object answering the same hash (once the first is gone) finds no
  // record, so it never ends or names a page it did not start. Expected on
  // the main thread; safe on any thread.

  /// `logPageStartWithSpmId:index:` — the guarded start: a diagnostic line,
  /// then (a non-empty position id, an index with a non-zero hash) the
  /// index's class name joins the page list, the position-id status's
  /// spmStatus becomes "1" when its oldPageId is in that list (else "0"),
  /// and manualPageStartWithSpmId runs.
  static void logPageStartWithSpmId(std::optional<std::string_view> spmId,
                                    const std::shared_ptr<platform::Object>& index) noexcept;
  /// `logPageEndWithSpmId:index:bizType:param:` — the guarded end: a
  /// diagnostic line, writeingPageEnd false, then (same guards) manualPageEndWithSpmId.
  static void logPageEndWithSpmId(std::optional<std::string_view> spmId, const std::shared_ptr<platform::Object>& index,
                                  std::optional<std::string_view> bizType, const platform::Value& param) noexcept;
  /// `manualPageStartWithSpmId:index:` — refreshes the page's open record
  /// (its page id and start time stay) or starts a new one.
  static void manualPageStartWithSpmId(std::optional<std::string_view> spmId,
                                       const std::shared_ptr<platform::Object>& index) noexcept;
  /// `manualPageEndWithSpmId:index:bizType:param:` — ends the page's open
  /// record once and writes its "pageMonitor" record: "arg4" is
  /// "referSpm=<the last click at the start>" without parameters, else the
  /// parameters' "k=v^k=v" text ("kABTestInfo" and "header" taken out for
  /// their fields, "referSpm" added unless given); business type "u" (for
  /// none) files the record under "behavior". A second end writes only the
  /// "ignored" diagnostic line.
  static void manualPageEndWithSpmId(std::optional<std::string_view> spmId,
                                     const std::shared_ptr<platform::Object>& index,
                                     std::optional<std::string_view> bizType, const platform::Value& param) noexcept;
  /// `pageIdForIndex:` — the page id of the index's record (as it is), or nothing.
  static std::optional<std::string> pageIdForIndex(const std::shared_ptr<platform::Object>& index) noexcept;
  /// `pageIdTimestampForIndex:` — the encoded start time (third part of the
  /// page id), or nothing when the page id does not split on "__" into three.
  static std::optional<std::string> pageIdTimestampForIndex(const std::shared_ptr<platform::Object>& index) noexcept;
  /// `spmIdForIndex:` — the position id (second part of the page id), or nothing.
  static std::optional<std::string> spmIdForIndex(const std::shared_ptr<platform::Object>& index) noexcept;
  /// `pageInfomationForIndex:forType:` — type 0: position id + "__" +
  /// encoded start time; nothing for any other type.
  static std::optional<std::string> pageInfomationForIndex(const std::shared_ptr<platform::Object>& index,
                                                           std::uint64_t type) noexcept;
  /// `resetPageMonitorContext` — reset of ZRLogSpmContext.
  static void resetPageMonitorContext() noexcept;
  /// `addSpmPage:` — adds a page name to the page list of ZRLogSpmContext.
  static void addSpmPage(std::string_view page) noexcept;

  // --- Render timing and auto events ------------------------------------------------

  /// `logPageBeginRenderWithPageName:` — the render begin stamp of a page id (now).
  static void logPageBeginRenderWithPageName(std::string_view pageName) noexcept;
  /// `logPageEndRenderWithPageName:` — the render end stamp of a page id
  /// (now), and the appear time of its respond measure.
  static void logPageEndRenderWithPageName(std::string_view pageName) noexcept;
  /// `logAutoEventWithBizType:params:` — an "auto_event" record of the
  /// business type with up to four extension values (a list of exactly four,
  /// else "" in all four).
  static void logAutoEventWithBizType(std::string_view bizType, const platform::Value& params) noexcept;
  /// `logAutoEventWithActionType:extInfo:` — an "auto_event" record (header
  /// "D-AM", business type "autotrack") of the action type and extension text.
  static void logAutoEventWithActionType(std::string_view actionType, std::string_view extInfo) noexcept;
  /// `logAutoEventWithActionType:previous:stayTime:` — the same with the
  /// extension text "previous=<previous>^stayTime=<stayTime>".
  static void logAutoEventWithActionType(std::string_view actionType, std::string_view previous,
                                         std::string_view stayTime) noexcept;
  /// `timeIntervalSinceAutoEventDate` — milliseconds ("%f") since the auto
  /// event date, which then becomes now; "0.000000" while there is no date
  /// (it stays unset). Any thread.
  static std::string timeIntervalSinceAutoEventDate() noexcept;
  /// The auto event date (wall-clock seconds since 1970): set when the
  /// application finishes launching; nothing before.
  static std::optional<double> autoEventDate() noexcept;

  // --- Crash and exception records ----------------------------------------------

  /// `writeCrashLog:vcStack:` — one crash record (header "e", "ExceptionType"
  /// "MonitorPoint_Crash") with the application stack, the view-controller
  /// stack and the current page context, written synchronously; then
  /// "lastCrashOccurDate" = now, then the behavior record that marks the call
  /// (action "exception", seed "call_write_crash_log_api").
  static void writeCrashLogVcStack(std::string_view appStack, std::string_view vcStack) noexcept;
  /// `stateWhenCrashed:thread:` — the logging state at crash time, to be
  /// handed back to writeCrashLogState later: the page context, the trigger
  /// action, "VcStack", "bizID", "actionID" "exception", "ExceptionType"
  /// "MonitorPoint_Crash", "InnerVersion", "actionStatus" (the application
  /// state text), the reserved context field and "extension"
  /// (currentExtensionInfoWithCrashedThead of `thread`); all strings. Sets
  /// "lastCrashOccurDate". Values behind a lock that another thread keeps
  /// beyond kZRLogCrashStateWait are left out (see above).
  static platform::Dictionary stateWhenCrashed(std::string_view vcStack, platform::ThreadPort thread) noexcept;
  /// `currentExtensionInfoWithCrashedThead:` — "k=v^k=v" of "lasturl" (when
  /// known), "appstate", "survivaltime", "queue" and "thread" of `thread`
  /// (when known), the executed patches, "fetchState", "bundleUpdates" and
  /// "hotspotState" (each when the host provides it). Bounded like
  /// stateWhenCrashed: what a held lock keeps beyond kZRLogCrashStateWait
  /// ("appstate" and "survivaltime" included) is left out.
  static std::string currentExtensionInfoWithCrashedThead(platform::ThreadPort thread) noexcept;
  /// `writeCrashLog:state:` — the crash record of a state from
  /// stateWhenCrashed with the application stack, written synchronously;
  /// then the marking behavior record.
  static void writeCrashLogState(std::string_view appStack, const platform::Dictionary& state) noexcept;
  /// `writeExceptionWithAppStack:subType:extraParam:bizType:` — a crash-file
  /// record with an empty "ExceptionType" and "VcStack", "bizVersion" = the
  /// sub type and "statusMsg" = the business text. The extra parameter goes
  /// under "UUID", which the crash line fills with the log UUID, so it does
  /// not reach the line (the receivers' format has no field for it).
  static void writeExceptionWithAppStack(std::string_view appStack, std::string_view subType,
                                         std::string_view extraParam, std::string_view bizType) noexcept;
  /// `checkCrashLogWithCompletionBlock:` — calls `completion` at once (when given).
  static void checkCrashLogWithCompletionBlock(const std::function<void()>& completion) noexcept;

  // --- Diagnose, monitor and network-flow records -----------------------------------

  /// `writeDiagnoseLog:` — a sealed diagnose record (ZRLogDiagnose.h).
  static void writeDiagnoseLog(std::string_view message) noexcept;
  /// `SLWriteMonitorLog:appID:monitorType:subMonitorType:` — same as the
  /// free function SLWriteMonitorLog.
  static void SLWriteMonitorLog(std::string_view attachment, std::string_view appID, std::string_view monitorType,
                                std::string_view subMonitorType) noexcept;
  /// `ZRWriteNetLog:size:type:owner:extDict:` — same as the free function ZRWriteNetLog.
  static void ZRWriteNetLog(std::string_view identifier, std::string_view size, std::string_view type,
                            std::string_view owner, const platform::Value& extDict) noexcept;
};

/// `pageRenderName` — "<page name>_PageBeginRendering".
std::string pageRenderName(std::string_view pageName);
/// `pageDidAppearName` — "<page name>_PageEndRendering".
std::string pageDidAppearName(std::string_view pageName);

/// `SLWriteMonitorLog` — a monitor record ("Attachment", "bizID",
/// "MonitorType", "MonitorSubType"), log type 20, business type "monitor",
/// uploaded 100 at a time.
void SLWriteMonitorLog(std::string_view attachment, std::string_view appID, std::string_view monitorType,
                       std::string_view subMonitorType) noexcept;

/// `ZRWriteNetLog` — a network-flow record ("DataFlowIdentifier", "DataSize",
/// "DataFlowType", "DataOwner", and "Extern" = the extra dictionary's string
/// entries as "k:v&k:v"), log type 22, business type "NetMonitor".
void ZRWriteNetLog(std::string_view identifier, std::string_view size, std::string_view type, std::string_view owner,
                   const platform::Value& extDict) noexcept;

}  // namespace trelwick
