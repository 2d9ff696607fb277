// The position-id pages of the facade: starts and ends per page object (its
// index), the "pageMonitor" record of an end, and the queries that answer a
// page object's page id and its parts.
//
// The records live in ZRLogManualContext by page key; a record is used only
// for the index object it was started with (see recordOf). Nothing here
// throws into the caller.

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZRRemoteLoggerSupport.h"
#include "platform/Format.h"
#include "trelwick/SPM/ZRLogManualContext.h"
#include "trelwick/SPM/ZRLogManualPageInfo.h"
#include "trelwick/SPM/ZRLogSpmContext.h"
#include "trelwick/SPM/ZRLogSpmUtils.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogTypes.h"
#include "trelwick/ZRLog/ZRLoggingContext.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {
namespace {

using internal::kUnitID;
using internal::kUserAction;

constexpr std::string_view kPageMonitorActionID = "pageMonitor";

// "%zd" of the index object's hash; "" for none.
std::string pageKeyOf(const std::shared_ptr<platform::Object>& index) {
  if (!index) return {};
  // The hash is printed as a signed number, so one with its top bit set gives a key such as "-5".
  // The object must be non-null here; callers take the empty key as "no page" and stop.
  return platform::stringWithFormat("%zd", static_cast<std::ptrdiff_t>(index->hash()));
}

// A text argument for a diagnostic line: nothing prints "(null)".
platform::Value argumentText(std::optional<std::string_view> text) {
  return text ? platform::Value(*text) : platform::Value();
}

// The record of the index object: the one stored under its page key, when
// it was started with this same object. A record whose object is gone (or
// another object with the same hash) belongs to no one until the cleanup
// removes it.
std::shared_ptr<ZRLogManualPageInfo> recordOf(const std::shared_ptr<platform::Object>& index, const std::string& key) {
  // Callers return on an empty key first, so index is non-null here and cannot compare equal to
  // the null of an object that is gone. An ended record is still returned; callers that care check
  // didEnd themselves.
  std::shared_ptr<ZRLogManualPageInfo> info = ZRLogManualContext::sharedInstance().pageInfoForKey(key);
  if (!info || info->weakIndex() != index) return nullptr;
  return info;
}

// The three parts of a page id split on "__", when there are exactly three.
std::optional<std::vector<std::string>> pageIdParts(const std::shared_ptr<platform::Object>& index) {
  const std::string key = pageKeyOf(index);
  if (key.empty()) return std::nullopt;
  const auto info = recordOf(index, key);
  if (!info) return std::nullopt;
  const std::optional<std::string> pageId = info->pageId();
  if (!pageId || pageId->empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t from = 0;
  // Each pass cuts the text up to the next separator; the last pass finds none and takes the rest.
  // Empty parts are kept, so two separators in a row still count as a part between them.
  for (;;) {
    const std::size_t at = pageId->find(kZRLogPageIdSeparator, from);
    parts.push_back(pageId->substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + kZRLogPageIdSeparator.size();
  }
  if (parts.size() != 3) return std::nullopt;
  return parts;
}

// "%ld" of the milliseconds in `seconds`, truncated, within the range of a long.
std::string stayText(double seconds) {
  // Truncation drops the started millisecond: 1.2345 s becomes 1234.5 and then "1234".
  const double ms = std::trunc(seconds * 1000.0);
  // With a 64-bit long this double rounds up to 2^63, one above the largest long. Hence the >=
  // below: a cast of that value would be undefined behaviour. NaN and infinities skip the branch
  // and print "0".
  constexpr double kLimit = static_cast<double>(std::numeric_limits<long>::max());
  long value = 0;
  if (std::isfinite(ms))
    value = ms >= kLimit    ? std::numeric_limits<long>::max()
            : ms <= -kLimit ? -std::numeric_limits<long>::max()
                            : static_cast<long>(ms);
  return platform::stringWithFormat("%ld", value);
}

}  // namespace

void ZRRemoteLogger::logPageStartWithSpmId(std::optional<std::string_view> spmId,
                                           const std::shared_ptr<platform::Object>& index) noexcept {
  // The method is noexcept, so an exception that got past this block would end the process; it is
  // reported instead, and the page start is lost.
  try {
    internal::ZRLogDiagnosticLine("manual pageStart, spmId = %@, index = %@", argumentText(spmId), index);
    // The null test must precede the hash() call. A hash of 0 is refused here, although pageKeyOf
    // would turn it into the usable key "0".
    if (!spmId || spmId->empty() || !index || index->hash() == 0) return;
    if (pageKeyOf(index).empty()) return;
    ZRLogSpmContext& context = ZRLogSpmContext::sharedInstance();
    context.pageList().addContent(index->className());
    const std::optional<std::string> oldPageId = context.pageStatus().oldPageId();
    // The class name of this page was added just above, so an old page id equal to it counts as
    // known too. A missing or empty old id gives "0".
    const bool known = oldPageId && !oldPageId->empty() && context.pageList().containContent(*oldPageId);
    // manualPageEndWithSpmId reads this status back as "session_id". It is one shared value, not
    // one per page, so an end reports whatever the latest start left here.
    context.pageStatus().setSpmStatus(std::string(known ? "1" : "0"));
    manualPageStartWithSpmId(spmId, index);
  } catch (...) {
    internal::reportFailure("logPageStartWithSpmId");
  }
}

void ZRRemoteLogger::manualPageStartWithSpmId(std::optional<std::string_view> spmId,
                                              const std::shared_ptr<platform::Object>& index) noexcept {
  try {
    const std::string key = pageKeyOf(index);
    if (key.empty()) return;
    // Unlike logPageStartWithSpmId, a missing or empty id is accepted here and starts a record
    // with an empty id.
    const std::string_view spm = spmId.value_or(std::string_view());
    ZRLogManualContext& manual = ZRLogManualContext::sharedInstance();
    // A repeated start with no end in between keeps the open record and only passes it the new id,
    // so the page still ends once.
    if (const auto open = recordOf(index, key); open && !open->didEnd()) {
      manual.updatePageInfo(open, spm);
      return;
    }
    // A new page id and start time; replaces an ended record, or one of an
    // object that is gone.
    manual.insertPageInfo(ZRLogManualPageInfo::createPageInfoWithSpmId(spm, index), key);
  } catch (...) {
    internal::reportFailure("manualPageStartWithSpmId");
  }
}

void ZRRemoteLogger::logPageEndWithSpmId(std::optional<std::string_view> spmId,
                                         const std::shared_ptr<platform::Object>& index,
                                         std::optional<std::string_view> bizType,
                                         const platform::Value& param) noexcept {
  try {
    internal::ZRLogDiagnosticLine("manual pageEnd, spmId = %@, index = %@, bizType = %@, param = %@",
                                  argumentText(spmId), index, argumentText(bizType), param);
    // Cleared before the arguments are checked, so an end that is refused below clears the flag as
    // well.
    ZRLogSpmContext::sharedInstance().pageStatus().setWriteingPageEnd(false);
    if (!spmId || spmId->empty() || !index || index->hash() == 0) return;
    if (pageKeyOf(index).empty()) return;
    manualPageEndWithSpmId(spmId, index, bizType, param);
  } catch (...) {
    internal::reportFailure("logPageEndWithSpmId");
  }
}

void ZRRemoteLogger::manualPageEndWithSpmId(std::optional<std::string_view> spmId,
                                            const std::shared_ptr<platform::Object>& index,
                                            std::optional<std::string_view> bizType,
                                            const platform::Value& param) noexcept {
  try {
    const std::string key = pageKeyOf(index);
    if (key.empty()) return;

    // 1, 2. Only an open record ends, once.
    const auto info = recordOf(index, key);
    // An end without a start, a second end, and an end for another object with the same hash all
    // stop here, before the shared last page is touched.
    if (!info || info->didEnd()) {
      internal::ZRLogDiagnosticLine("manual pageEnd ignored,hasPageInfo=%d,didEnd=%d,index=%@,bizType=%@", info ? 1 : 0,
                                    info && info->didEnd() ? 1 : 0, index, argumentText(bizType));
      return;
    }
    // Marked before the record is built: if a later step throws, the page stays ended and a
    // repeated end writes nothing.
    info->setDidEnd(true);

    // 3, 4, 9. This end becomes the last page; the previous one is the referrer.
    std::string spm(spmId.value_or(std::string_view()));
    std::string pageId = info->pageId().value_or(std::string());
    std::string className = index->className();
    // The three strings are copied into the exchange because the record below still needs them.
    // Every accepted end moves the last page on, so the next page to end names this one as its
    // referrer.
    const ZRLogManualContext::LastPage previous =
        ZRLogManualContext::sharedInstance().exchangeLastPage({spm, pageId, className});

    // 5. The referring page.
    std::string refer = previous.spmId + "|" + previous.pageId;
    if (refer == "|") refer.clear();

    // 6. Stay and start time.
    const std::string stay = stayText(ZRLogAbsoluteTimeNow() - info->t1().value_or(0.0));
    const std::string startTime = info->startTime().value_or(std::string());

    // 7. Parameters.
    const std::string referSpm = info->referSpm().value_or(std::string());
    std::string paramText, header, abTest;
    const std::shared_ptr<platform::Dictionary> given = param.asDictionary();
    // A param that is not a dictionary is treated like an empty one: the text then holds just the
    // referrer pair.
    if (!given || given->empty()) {
      paramText = platform::stringWithFormat("%@=%@", kReferSpmKey, referSpm);
    } else {
      // Entries are removed and added below, so this works on a copy and leaves the caller's
      // dictionary as it was.
      platform::Dictionary params = internal::ownCopy(*given);
      if (const platform::Value* value = params.find(kABTestInfoKey)) {
        // The text must be read before remove(), since value points into params. Once taken out,
        // the entry travels in "actionStatus" and is not repeated in the parameter text; "header"
        // is handled the same way.
        abTest = value->stringValue();
        params.remove(kABTestInfoKey);
      }
      if (const platform::Value* value = params.find("header")) {
        header = value->stringValue();
        params.remove("header");
      }
      // A referrer given by the caller wins over the one kept in the page's record.
      if (!params.contains(kReferSpmKey)) params.set(std::string(kReferSpmKey), platform::Value(referSpm));
      paramText = convertToStringFromExtDictionary(params);
    }

    // 8. Business type.
    const std::string actionType = bizType && !bizType->empty() ? std::string(*bizType) : std::string(kUserAction);

    // 10. The record.
    const std::optional<std::string> sessionFlag = ZRLogSpmContext::sharedInstance().pageStatus().spmStatus();
    // configuration() runs load first, so a page end may be the first use of the facade.
    const platform::Value unit = configuration().objectForKeyedSubscript(kUnitID);
    auto logDict = std::make_shared<platform::Dictionary>();
    logDict->reserve(17);
    logDict->set("header", platform::Value(std::move(header)));
    logDict->set("actionID", platform::Value(kPageMonitorActionID));
    // Copied, not moved: the same text goes into "stayDuration" below, and that later line is the
    // one that may move it. The stay itself is written to "arg2".
    logDict->set("statusMsg", platform::Value(refer));
    logDict->set("logID", platform::Value(spm));
    logDict->set("actionStatus", platform::Value(std::move(abTest)));
    logDict->set("index", platform::Value(std::move(pageId)));
    logDict->set("stayDuration", platform::Value(std::move(refer)));
    logDict->set("arg2", platform::Value(stay));
    logDict->set("renderConsume", platform::Value(startTime));
    logDict->set("arg4", platform::Value(std::move(paramText)));
    logDict->set("actionType", platform::Value(actionType));
    logDict->set("bizID", platform::Value(info->appId().value_or(std::string())));
    logDict->set(std::string(internal::kLogLastViewID), platform::Value(previous.viewId));
    logDict->set(std::string(internal::kLogCurrentViewID), platform::Value(std::move(className)));
    logDict->set(std::string(kUnitID), internal::orEmpty(unit));
    // "0" stands in when no status is set, the same text a start writes for an old page it does
    // not know.
    logDict->set("session_id", platform::Value(sessionFlag.value_or(std::string("0"))));

    // 11. To the pipeline; "u" is filed under "behavior".
    auto context = std::make_shared<ZRLoggingContext>();
    context->logDict = std::move(logDict);
    context->formatter = behaviorFormatter();
    context->logType = kZRLogTypeBehavior;
    // Only the filing type changes: for a default end the record's "actionType" stays kUserAction
    // while the context carries kBizTypeBehavior.
    context->bizType = actionType == kUserAction ? std::string(kBizTypeBehavior) : actionType;
    ZRLogManager::sharedInstance().writeLogWithContext(std::move(context));
  } catch (...) {
    internal::reportFailure("manualPageEndWithSpmId");
  }
}

// Answers for ended pages too, as long as their record is still stored. The id is returned whole,
// even when it does not split into three parts.
std::optional<std::string> ZRRemoteLogger::pageIdForIndex(const std::shared_ptr<platform::Object>& index) noexcept {
  try {
    const std::string key = pageKeyOf(index);
    if (key.empty()) return std::nullopt;
    const auto info = recordOf(index, key);
    if (!info) return std::nullopt;
    return info->pageId();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> ZRRemoteLogger::pageIdTimestampForIndex(
    const std::shared_ptr<platform::Object>& index) noexcept {
  try {
    auto parts = pageIdParts(index);
    if (!parts) return std::nullopt;
    // The part is moved out of a local vector, so the stored record is not affected. For
    // "x__a.b__17" this is "17".
    return std::move((*parts)[2]);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> ZRRemoteLogger::spmIdForIndex(const std::shared_ptr<platform::Object>& index) noexcept {
  try {
    auto parts = pageIdParts(index);
    if (!parts) return std::nullopt;
    // The middle part: "a.b" for "x__a.b__17". It is read from the page id, not from the id the
    // page was last started with.
    return std::move((*parts)[1]);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> ZRRemoteLogger::pageInfomationForIndex(const std::shared_ptr<platform::Object>& index,
                                                                  std::uint64_t type) noexcept {
  try {
    // Type 0 is the only kind answered; any other value gives nothing, whether or not the page has
    // a record.
    if (type != 0) return std::nullopt;
    auto parts = pageIdParts(index);
    if (!parts) return std::nullopt;
    // The first part is left out: "x__a.b__17" gives "a.b__17".
    return (*parts)[1] + std::string(kZRLogPageIdSeparator) + (*parts)[2];
  } catch (...) {
    return std::nullopt;
  }
}

void ZRRemoteLogger::resetPageMonitorContext() noexcept { ZRLogSpmContext::sharedInstance().reset(); }

void ZRRemoteLogger::addSpmPage(std::string_view page) noexcept {
  try {
    // This is the list logPageStartWithSpmId searches, so a page added here counts as known when
    // it matches the old page id.
    ZRLogSpmContext::sharedInstance().pageList().addContent(page);
  } catch (...) {
    internal::reportFailure("addSpmPage");
  }
}

}  // namespace trelwick
