// The automatic page and click records (see ZRLogTrackManager.h): page starts
// make a record in the automatic context, updates change it (or, before the
// start, leave pending values), the page end writes the "auto_openPage"
// record, a tap writes "auto_click".

#include "trelwick/Auto/ZRLogTrackManager.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "host/AutoTrackerObserver.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "trelwick/Auto/AutoTrackInfoImpl.h"
#include "trelwick/Auto/ZRLogAutoContext.h"
#include "trelwick/SPM/ZRLogSpmContext.h"
#include "trelwick/SPM/ZRLogSpmUtils.h"
#include "trelwick/ZRLog/VeskLogInterface.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogTypes.h"
#include "trelwick/ZRLog/ZRLoggingContext.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {
namespace {

using platform::Dictionary;
using platform::Value;

constexpr std::string_view kDefaultHeader = "D-AM";
constexpr std::string_view kBizTypeAutotrack = "autotrack";
// One separator serves both directions: it joins the parts when a page id is built and splits them
// again at the page end and in the snapshot. If the two sides differed, the three-part checks
// there would not hold.
constexpr std::string_view kPageIdSeparator = kZRLogPageIdSeparator;

// The sub-application id of the current page-id page ("" for none).
std::string currentSubAppId() { return ZRLogSpmContext::sharedInstance().pageStatus().appId().value_or(""); }

// Objects of these two classes count as web containers. They share one view id instead of their
// class name, and a page start stores no tap and appearance times for them.
bool isWebContainerClass(std::string_view className) {
  return className == "H5SPMToken" || className == "NBLogSPMIndex";
}

// "Non-empty" of a parameter value: text with characters, or any value that is
// neither text nor absent.
bool hasContent(const Value* value) {
  if (!value) return false;
  if (const std::string* text = value->asString()) return !text->empty();
  // A number 0 or a false boolean is therefore content; only nothing and the null object are not.
  return !value->isNothing() && !value->isNull();
}

// Nothing and null become "" rather than a description of themselves, so a missing value leaves an
// empty field in the record.
std::string textOf(const Value& value) {
  if (const std::string* text = value.asString()) return *text;
  if (value.isNothing() || value.isNull()) return {};
  return value.description();
}

// "k=v^k=v" of a dictionary ("" when empty).
std::string parameterText(const Dictionary& params) {
  return params.empty() ? std::string() : ZRRemoteLogger::convertToStringFromDictionary(params, "=", "^");
}

// The page start's and the updates' handling of the parameters: a copy of the
// context's dictionary (made empty when there is none) without "header",
// whose non-empty value becomes the line header; a non-empty "url" is the web
// page address.
struct PageParams {
  Dictionary params;
  std::string header{kDefaultHeader};
  std::string h5PageURL;
};

// The context is taken by non-const reference because a `param` that is not a dictionary is
// replaced by an empty one, which the caller then sees. "header" is removed from the copy only, so
// a second call with the same context finds it again. For example, {header: X, url: u, a: 1} gives
// header "X", h5PageURL "u" and params that still hold url and a.
PageParams pageParamsOf(ZRLogTrackContext& context) {
  if (!context.param.isDictionary()) context.param = Value::dictionary();
  PageParams out;
  out.params = *context.param.asDictionary();
  if (const Value* header = out.params.find("header")) {
    // `header` points into `out.params`, so its text must be taken before the entry is removed.
    // The entry goes even when its value is empty, which then leaves the default header in place.
    if (hasContent(header)) out.header = textOf(*header);
    out.params.remove("header");
  }
  if (const Value* url = out.params.find("url"); hasContent(url)) out.h5PageURL = textOf(*url);
  return out;
}

std::string levelText(std::string_view level) { return std::to_string(ZRRemoteLogger::levelNumberForString(level)); }

// refer of a page end or click: the last ended page's position id and page id,
// else the view it was on.
std::string referOf(const std::string& prevSpm, const std::string& prevPageId, const std::string& lastView) {
  // Two empty parts join to a bare "|", which is cleared so that the last view can stand in. With
  // only one part the bar stays: "a.b" and "" give "a.b|".
  std::string refer = prevSpm + "|" + prevPageId;
  if (refer == "|") refer.clear();
  if (refer.empty() && !lastView.empty()) refer = lastView;
  return refer;
}

// An empty result means that no time was stored, which the caller must tell apart from a time of
// 0. Text that does not start with a number would read as 0.
std::optional<double> secondsOf(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return std::strtod(text->c_str(), nullptr);
}

// Hands the record to the pipeline, header set as the record asks.
void writeRecord(Dictionary logDict, const std::string& header) {
  auto context = std::make_shared<ZRLoggingContext>();
  // The dictionary moves into shared ownership, so the context can outlive this call without a
  // copy of the fields.
  context->logDict = std::make_shared<Dictionary>(std::move(logDict));
  context->formatter = ZRLogAutoContext::sharedInstance().formatter();
  context->logType = kZRLogTypeAutomation;
  context->bizType = std::string(kBizTypeAutotrack);
  // This is set last and replaces any "header" already in the dictionary. An empty one falls back
  // to the default, so the field always has text.
  context->logDict->set("header", Value(header.empty() ? std::string(kDefaultHeader) : header));
  ZRLogManager::sharedInstance().writeLogWithContext(context);
}

// Tells the observer; what it raises is reported and goes no further.
template <class Tell>
void tellObserver(Tell tell) noexcept {
  // The inner handlers report what the callback raises, with its message where there is one. The
  // outer one covers fetching the observer and a failure of the reporting itself, since an
  // exception leaving this noexcept function would end the process.
  try {
    // The shared pointer held here keeps the observer alive until the callback returns.
    const std::shared_ptr<host::AutoTrackerObserver> observer = VeskLogInterfaceGet().getAutoTrackerObserver();
    if (!observer) return;
    try {
      tell(*observer);
    } catch (const std::exception& e) {
      internal::ZRLogDiagnosticLine("AutoTrackerObserver callback exception: %@", std::string_view(e.what()));
    } catch (...) {
      internal::ZRLogDiagnosticLine("AutoTrackerObserver callback exception: %@", std::string_view("unknown"));
    }
  } catch (...) {
    internal::reportFailure("AutoTrackerObserver");
  }
}

// The date is the moment of the notification, not the page's start time.
std::shared_ptr<host::AutoTrackInfo> trackInfo(std::string xpath) {
  return std::make_shared<AutoTrackInfoImpl>(std::move(xpath), Value::date(platform::wallTime()));
}

// The page's own record, when the record stored under its key is that.
std::shared_ptr<ZRLogAutoPageInfo> ownRecord(const host::UIObject& index) {
  // The key comes from the object's hash, so a record found under it may belong to another page
  // object; belongsTo settles that. A foreign record and no record both give null, and callers
  // treat the page as not started.
  auto record = ZRLogAutoContext::sharedInstance().pageInfoForKey(ZRLogTrackManager::pageKeyOf(index));
  return record && record->belongsTo(index) ? record : nullptr;
}

}  // namespace

// The key is a signed decimal number and is not proof of identity, because different objects may
// have equal hashes. Code that changes or ends a record goes through ownRecord for that reason.
std::string ZRLogTrackManager::pageKeyOf(const host::UIObject& index) {
  return std::to_string(static_cast<std::ptrdiff_t>(index.hash()));
}

std::string ZRLogTrackManager::viewIdOf(const host::UIObject& index) {
  std::string name = index.className();
  return isWebContainerClass(name) ? std::string(kZRLogWebViewId) : name;
}

// --- Page start ------------------------------------------------------------------------

void ZRLogTrackManager::logPageStartWithIndex(const std::shared_ptr<host::UIObject>& index,
                                              ZRLogTrackContext& context) noexcept {
  if (!index) return;
  try {
    auto& autoContext = ZRLogAutoContext::sharedInstance();
    // The record is filled completely before setPageInfo makes it reachable by key, so a lookup
    // does not meet a half-filled one.
    auto record = std::make_shared<ZRLogAutoPageInfo>(index);
    const std::string className = index->className();
    const std::string viewId = viewIdOf(*index);

    ZRLogAutoPageInfo::Values values;
    std::string spm = context.spmId;
    if (spm.empty()) spm = viewId;
    // Without a position id the view id takes its place in the page id. When no id can be made,
    // the page still starts, with "" as its page id.
    values.pageId = ZRLogSpmUtils::pageIdWithSeparator(kPageIdSeparator, spm).value_or("");
    values.spmId = spm;

    PageParams page = pageParamsOf(context);
    values.header = std::move(page.header);
    values.h5PageURL = std::move(page.h5PageURL);
    // A "referSpm" from the caller wins, even an empty one. Otherwise the last clicked position id
    // is added, to the copy and not to the caller's dictionary. This has to happen before the
    // parameters are turned into text below.
    if (!page.params.contains("referSpm")) {
      page.params.set("referSpm", Value(ZRRemoteLogger::lastClickSpm().value_or("")));
    }
    values.paramString = parameterText(page.params);

    // The start is kept in three forms: this encoded one for the record's fields, a readable one
    // for "openpagetime", and `t1`, in seconds, from which the page end computes the stay time.
    values.startTime = ZRLogSpmUtils::c10to64(ZRLogSpmUtils::currentMilliseconds());
    values.startTimeString = stringWithDate(platform::wallTime());
    // Page records fall back to "u", whereas clicks get "autotrack" from filterContext, which is
    // not called here.
    values.bizType = context.bizType.empty() ? "u" : context.bizType;
    values.level = levelText(context.level);
    values.abTestInfo = context.abTestInfo;
    values.entityId = context.entityId;
    values.xPath = context.xPath;
    values.t1 = ZRLogAbsoluteTimeNow();
    values.needRpcStr = context.needRpc ? "YES" : "NO";
    values.appId = currentSubAppId();
    // Copied out first, because the next statement moves `values` away and startClickPage still
    // needs the id.
    const std::string pageId = values.pageId;
    record->update([&](ZRLogAutoPageInfo::Values& v) { v = std::move(values); });

    const std::string key = pageKeyOf(*index);
    if (!key.empty()) autoContext.setPageInfo(record, key);

    // Where clicks go from now on.
    const std::string lastClickViewId = autoContext.pageStatus().startClickPage(pageId, viewId, key);
    autoContext.setLastStartedPage(index);

    // Tapped on the page before this one: the tap and this appearance are
    // where the page's respond time starts and (at the latest) ends.
    auto& clickModel = autoContext.clickModel();
    const std::string clickedView = clickModel.viewId();
    // The view that took clicks until this start must be the one remembered by the last tap in
    // logAutoClickWithContext. The class name is tested because viewId no longer tells the web
    // container classes apart.
    if (!lastClickViewId.empty() && lastClickViewId == clickedView && !isWebContainerClass(className)) {
      // Both times are stored as text in seconds on the same scale, so the page end can subtract
      // one from the other.
      clickModel.setRespondTime(clickModel.actionTimestamp(), ZRLogTrackClickModel::actionKeyWithPageId(*index), index);
      clickModel.setRespondTime(platform::stringWithFormat("%f", ZRLogAbsoluteTimeNow()),
                                ZRLogTrackClickModel::appearKeyWithPageId(*index), index);
    }
  } catch (...) {
    internal::reportFailure("logPageStartWithIndex");
  }
}

// --- Updates ---------------------------------------------------------------------------------

void ZRLogTrackManager::logPageUpdateWithIndex(const std::shared_ptr<host::UIObject>& index, ZRLogTrackContext& context,
                                               std::int32_t updateType) noexcept {
  if (!index) return;
  // Type 0 replaces the record's values, type 1 changes only those the context supplies, and any
  // other type does nothing.
  if (updateType == 0) {
    logPageUpdateWithIndex(index, context);
    return;
  }
  if (updateType != 1) return;
  try {
    if (auto record = ownRecord(*index)) {
      std::string paramString;
      // The dictionary is used as it is, without pageParamsOf, so "header" and "url" stay in the
      // text and the context is not changed. New text replaces the stored text as a whole; without
      // parameters the old text stays.
      if (auto params = context.param.asDictionary(); params && !params->empty()) paramString = parameterText(*params);
      record->update([&](ZRLogAutoPageInfo::Values& v) {
        // Empty context values leave the stored ones alone. The page id made at the start is not
        // rebuilt when the position id changes.
        if (!context.spmId.empty() && context.spmId != v.spmId) v.spmId = context.spmId;
        if (!context.entityId.empty()) v.entityId = context.entityId;
        if (!paramString.empty()) v.paramString = paramString;
        if (!context.abTestInfo.empty()) v.abTestInfo = context.abTestInfo;
      });
      return;
    }
    // Not started yet: the page's next end takes these.
    std::optional<std::string> pageId;
    if (!context.spmId.empty()) {
      pageId = ZRLogSpmUtils::pageIdWithSeparator(kPageIdSeparator, context.spmId);
      // An empty id is treated like none, so it cannot overwrite a pending page id left by an
      // earlier update.
      if (pageId && pageId->empty()) pageId.reset();
    }
    std::string paramString;
    if (auto params = context.param.asDictionary(); params && !params->empty()) paramString = parameterText(*params);
    // Fields this update leaves empty are not touched. If one update sets the entity id and the
    // next only the test info, the second does not clear the first.
    ZRLogAutoContext::sharedInstance().updatePendingValues(index, [&](ZRLogAutoPendingUpdate& pending) {
      if (pageId) pending.pageId = *pageId;
      if (!context.entityId.empty()) pending.entityId = context.entityId;
      if (!paramString.empty()) pending.paramString = paramString;
      if (!context.abTestInfo.empty()) pending.abTestInfo = context.abTestInfo;
    });
  } catch (...) {
    internal::reportFailure("logPageUpdateWithIndex");
  }
}

// The full replacement works only on a page that has started; otherwise it does nothing and leaves
// no pending values. Empty context values clear the stored ones, except for the position id and
// the web address, which stay. Page id, start times, application id and the end flag are not
// touched.
void ZRLogTrackManager::logPageUpdateWithIndex(const std::shared_ptr<host::UIObject>& index,
                                               ZRLogTrackContext& context) noexcept {
  if (!index) return;
  try {
    auto record = ownRecord(*index);
    if (!record) return;
    PageParams page = pageParamsOf(context);
    const std::string paramString = parameterText(page.params);
    record->update([&](ZRLogAutoPageInfo::Values& v) {
      if (!context.spmId.empty() && context.spmId != v.spmId) v.spmId = context.spmId;
      v.header = std::move(page.header);
      if (!page.h5PageURL.empty()) v.h5PageURL = std::move(page.h5PageURL);
      v.paramString = paramString;
      v.bizType = context.bizType.empty() ? "u" : context.bizType;
      v.level = levelText(context.level);
      v.abTestInfo = context.abTestInfo;
      v.entityId = context.entityId;
      v.xPath = context.xPath;
      v.needRpcStr = context.needRpc ? "YES" : "NO";
    });
  } catch (...) {
    internal::reportFailure("logPageUpdateWithIndex");
  }
}

// --- Page end --------------------------------------------------------------------------------

void ZRLogTrackManager::logPageEndWithIndex(const std::shared_ptr<host::UIObject>& index) noexcept {
  if (!index) return;
  try {
    const std::string key = pageKeyOf(*index);
    // Only the page's own record: one stored under the same key for another
    // page object is that page's, and stays as it is.
    auto record = ownRecord(*index);
    bool ended = false;
    bool endsNow = false;
    if (record) {
      record->update([&](ZRLogAutoPageInfo::Values& v) {
        ended = v.didEnd;
        // The flag is tested and set inside one update call, so a second end of the same record
        // finds it set and writes no second record. `ended` keeps the value from before, for the
        // diagnostic below.
        if (!v.didEnd) v.didEnd = endsNow = true;
      });
    }
    if (!endsNow) {
      // 0,0 means the page has no record of its own; 1,1 means it had already ended.
      internal::ZRLogDiagnosticLine("auto pageEnd ignored,hasPageInfo=%d,didEnd=%d", record ? 1 : 0, ended ? 1 : 0);
      return;
    }
    logPageEndWithViewId(viewIdOf(*index), record, key, index);
  } catch (...) {
    internal::reportFailure("logPageEndWithIndex");
  }
}

// This writes the record without looking at didEnd, so the guard against a double end lies with
// logPageEndWithIndex. Without an index, the pending values and the respond time are skipped and
// the rest is still written.
void ZRLogTrackManager::logPageEndWithViewId(std::string_view viewId,
                                             const std::shared_ptr<ZRLogAutoPageInfo>& pageInfo, std::string_view key,
                                             const std::shared_ptr<host::UIObject>& index) noexcept {
  if (!pageInfo) return;
  try {
    auto& autoContext = ZRLogAutoContext::sharedInstance();
    // Filtering and all later changes work on this copy; the stored record keeps its values.
    ZRLogAutoPageInfo::Values record = pageInfo->values();
    ZRLogAutoPageInfo::filterPageInfo(record);
    std::string spmId = record.spmId;
    std::string abTestInfo = record.abTestInfo;
    std::string entityId = record.entityId;
    std::string paramString = record.paramString;
    std::string pageId = record.pageId;

    // 2. What updates left before the page had started.
    if (index) {
      ZRLogAutoPendingUpdate pending = autoContext.takePendingValues(*index);
      if (pending.pageId && !pending.pageId->empty()) {
        std::vector<std::string> parts;
        std::string_view rest = *pending.pageId;
        // Each pass cuts off the part before the next separator, and the remainder is added after
        // the loop, so two separators give three parts. With "|" as separator, "dev|a.b|T" gives
        // dev, a.b and T. Any other number of parts leaves both page id and position id as they
        // were, so the two change together or not at all.
        for (std::size_t at; (at = rest.find(kPageIdSeparator)) != std::string_view::npos;) {
          parts.emplace_back(rest.substr(0, at));
          rest.remove_prefix(at + kPageIdSeparator.size());
        }
        parts.emplace_back(rest);
        if (parts.size() == 3) {
          pageId = *pending.pageId;
          spmId = parts[1];
        }
      }
      if (pending.entityId && !pending.entityId->empty()) entityId = *pending.entityId;
      if (pending.paramString && !pending.paramString->empty()) paramString = *pending.paramString;
      if (pending.abTestInfo) abTestInfo = *pending.abTestInfo;
    }

    // 3, 4. The page becomes the last ended one (one step: readers of ref see
    // either page, never a mix).
    std::string curView(viewId);
    // `curView` takes the web address, while `viewId` keeps the common web id that the comparisons
    // below depend on.
    if (viewId == kZRLogWebViewId && !record.h5PageURL.empty()) curView = record.h5PageURL;
    // From here on this page is the last ended one. The referrer must come from the returned
    // `previous`, since asking the status again would name this page itself.
    const ZRLogAutoPageStatus::EndedPage previous = autoContext.pageStatus().replaceEndedPage({pageId, spmId, curView});
    const std::string& lastView = previous.currentViewId;

    // 5. Where the user came from.
    const std::string refer = referOf(previous.pageSpmId, previous.pageId, lastView);

    // 6. Stay time, without the time spent in the background on this page.
    const double stayMs = (ZRLogAbsoluteTimeNow() - record.t1) * 1000;
    std::string stay = std::to_string(static_cast<long>(stayMs));
    if (ZRLogAutoBackgroundInfo background = autoContext.takeBackgroundViewInfos(); !background.empty()) {
      if (background.view && !background.view->empty() && *background.view == viewId && background.offset &&
          *background.offset > 0) {
        // A stay of 5000 ms with an offset of 2 s becomes "3000". If nothing above 0 would remain,
        // the unadjusted stay is kept.
        const double adjusted = stayMs - *background.offset * 1000;
        if (adjusted > 0) stay = std::to_string(static_cast<long>(adjusted));
      }
    }

    // 7.
    const std::string bizType = record.bizType.empty() ? "u" : record.bizType;
    const std::string viewPath = record.xPath.empty() ? "//" + curView : record.xPath;

    // 8, 9. Extra values.
    Dictionary extras;
    extras.set("staytime", Value(stay));
    extras.set("openpagetime", Value(record.startTimeString));
    if (std::string monitorType = ZRRemoteLogger::logPageMonitorType().value_or(""); !monitorType.empty()) {
      extras.set("monitortype", Value(std::move(monitorType)));
    }
    if (!viewId.empty() && viewId != kZRLogWebViewId && index) {
      auto& clickModel = autoContext.clickModel();
      const auto action = secondsOf(clickModel.respondTime(ZRLogTrackClickModel::actionKeyWithPageId(*index)));
      const auto update = secondsOf(clickModel.respondTime(ZRLogTrackClickModel::updateKeyWithPageId(*index)));
      const auto appear = secondsOf(clickModel.respondTime(ZRLogTrackClickModel::appearKeyWithPageId(*index)));
      std::optional<double> end;
      // A respond time needs the tap time; an update time is preferred to the appearance as its
      // end. A tap at 10.0, appearance at 10.25 and update at 10.75 give "750".
      if (action && update) {
        end = update;
      } else if (action && appear) {
        end = appear;
      }
      // Equal or reversed times produce no "respond" entry rather than 0 or a negative number.
      if (end && *end - *action > 0) {
        extras.set("respond", Value(std::to_string(static_cast<long>((*end - *action) * 1000))));
      }
      // The reset must follow the three reads, and it runs whether or not a respond time came out.
      clickModel.resetWithViewId(index.get());
    }

    // 10.
    const std::string extraText = parameterText(extras);
    // The "^" is added only between two non-empty texts, so the field never starts or ends with a
    // stray separator from this join.
    if (paramString.empty()) {
      paramString = extraText;
    } else if (!extraText.empty()) {
      paramString += "^" + extraText;
    }

    // 11, 12.
    Dictionary logDict;
    // Seventeen fields are set here and writeRecord adds "header" as the eighteenth.
    logDict.reserve(18);
    logDict.set("actionID", Value("auto_openPage"));
    logDict.set("actionStatus", Value(abTestInfo));
    logDict.set("statusMsg", Value(refer));
    logDict.set("bizID", Value(record.appId));
    logDict.set("bizVersion", Value(record.startTime));
    logDict.set("currentViewID", Value(viewPath));
    // Several keys do not say what they carry: this one holds the entity id and "wapURL" the level
    // number, while the previous view goes into "logLastViewID".
    logDict.set("lastViewID", Value(entityId));
    logDict.set("logID", Value(spmId));
    logDict.set("wapURL", Value(record.level));
    logDict.set("actionType", Value(bizType));
    logDict.set("arg2", Value(stay));
    logDict.set("renderConsume", Value(record.startTime));
    logDict.set("arg4", Value(paramString));
    logDict.set("unitID", Value(stay));
    logDict.set("index", Value(pageId));
    logDict.set("logLastViewID", Value(lastView));
    logDict.set("logCurrentViewID", Value(curView));
    writeRecord(std::move(logDict), record.header);

    // 13.
    tellObserver([&](host::AutoTrackerObserver& observer) { observer.onAutoOpenPage(trackInfo(viewPath)); });
  } catch (...) {
    internal::reportFailure("logPageEndWithViewId");
  }
}

// --- Click -------------------------------------------------------------------------------------

void ZRLogTrackManager::logAutoClickWithContext(const std::shared_ptr<ZRLogTrackContext>& context) noexcept {
  if (!context) return;
  try {
    auto& autoContext = ZRLogAutoContext::sharedInstance();
    auto& status = autoContext.pageStatus();
    // 1. The page the tap happened on, and when.
    const std::string clickPageId = status.clickPageId();
    const std::string clickViewId = status.clickViewId();
    // View and time are remembered as a pair for the next page start, which compares the view and
    // uses the time as the start of the respond time. With no click view, the earlier pair stays.
    if (!clickViewId.empty()) {
      autoContext.clickModel().setViewId(clickViewId);
      autoContext.clickModel().setActionTimestamp(platform::stringWithFormat("%f", ZRLogAbsoluteTimeNow()));
    }
    // 2, 3, 4.
    ZRLogTrackContext::filterContext(*context);
    const std::string refer = referOf(status.pageSpmId(), status.pageId(), status.currentViewId());
    const std::string lastView = status.currentViewId();
    const std::string appId = currentSubAppId();
    const std::string level = levelText(context->level);
    const std::string& bizType = context->bizType;

    // 5.
    PageParams page = pageParamsOf(*context);
    const std::string paramString = parameterText(page.params);

    // 6.
    platform::Array values;
    // The list is copied, so the padding and the protection step do not alter the caller's.
    // Padding to four entries makes values[0] to values[3] valid: a list with only "a" becomes
    // "a", "", "", "".
    if (auto list = context->params.asArray()) values = *list;
    while (values.size() < 4) values.emplace_back(std::string());
    ZRRemoteLogger::protectExtentionParams(values);

    // 7.
    Dictionary logDict;
    logDict.reserve(17);
    logDict.set("actionID", Value("auto_click"));
    logDict.set("actionStatus", Value(context->abTestInfo));
    logDict.set("statusMsg", Value(refer));
    logDict.set("bizID", Value(appId));
    logDict.set("stayDuration", Value(textOf(values[0])));
    logDict.set("arg2", Value(textOf(values[1])));
    logDict.set("renderConsume", Value(textOf(values[2])));
    logDict.set("currentViewID", Value(context->xPath));
    logDict.set("lastViewID", Value(context->entityId));
    logDict.set("logID", Value(context->spmId));
    logDict.set("wapURL", Value(level));
    logDict.set("actionType", Value(bizType));
    // The fourth list entry is used only when the parameters gave no text. Entries beyond the
    // fourth are not written.
    logDict.set("arg4", Value(paramString.empty() ? textOf(values[3]) : paramString));
    logDict.set("index", Value(clickPageId));
    logDict.set("logLastViewID", Value(lastView));
    logDict.set("logCurrentViewID", Value(clickViewId));
    // 8.
    writeRecord(std::move(logDict), page.header);
    // 9.
    const std::string xPath = context->xPath;
    tellObserver([&](host::AutoTrackerObserver& observer) { observer.onAutoClick(trackInfo(xPath)); });
  } catch (...) {
    internal::reportFailure("logAutoClickWithContext");
  }
}

// --- Snapshot ---------------------------------------------------------------------------------

std::shared_ptr<ZRLogTrackPageInfo> ZRLogTrackManager::pageInfoWithIndex(
    const std::shared_ptr<host::UIObject>& index) noexcept {
  if (!index) return nullptr;
  try {
    auto record = ZRLogAutoContext::sharedInstance().pageInfoForKey(pageKeyOf(*index));
    if (!record) return nullptr;
    const ZRLogAutoPageInfo::Values values = record->values();
    std::vector<std::string> parts;
    std::string_view rest = values.pageId;
    for (std::size_t at; (at = rest.find(kPageIdSeparator)) != std::string_view::npos;) {
      parts.emplace_back(rest.substr(0, at));
      rest.remove_prefix(at + kPageIdSeparator.size());
    }
    parts.emplace_back(rest);
    std::string timestamp, information;
    // Only a three-part page id yields the extra texts: dev, a.b and T give timestamp T and
    // information made of a.b, the separator and T. Otherwise both stay empty, and the snapshot
    // still gets the page id itself.
    if (parts.size() == 3) {
      timestamp = parts[2];
      information = parts[1] + std::string(kPageIdSeparator) + parts[2];
    }
    auto snapshot = std::make_shared<ZRLogTrackPageInfo>();
    snapshot->updatePageId(values.pageId, std::move(timestamp), values.spmId, std::move(information),
                           values.needRpcStr == "YES");
    return snapshot;
  } catch (...) {
    internal::reportFailure("pageInfoWithIndex");
    return nullptr;
  }
}

std::string ZRLogTrackManager::stringWithDate(std::optional<double> secondsSince1970) {
  return ZRRemoteLogger::stringWithDate(secondsSince1970);
}

}  // namespace trelwick
