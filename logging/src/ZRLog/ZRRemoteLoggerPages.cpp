// The page-id pages of the facade (the current page of the whole library),
// their render stamps, and the auto event records.
//
// The current page lives in the facade configuration ("logCurrentViewID",
// "logLastViewID", "unitID", titles, source application); what is kept per
// page id lives in the page-id store (ZRRemoteLoggerSupport.h). Starts and
// ends are expected on the main thread; nothing here throws into the caller.

#include <execinfo.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "ZRRemoteLoggerSupport.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/MainThread.h"
#include "trelwick/Auto/ZRLogAutoContext.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Model/ZRLogAutoClickModel.h"
#include "trelwick/Model/ZRLogTrackClickModel.h"
#include "trelwick/SPM/ZRLogSpmContext.h"
#include "trelwick/SPM/ZRLogSpmUtils.h"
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
using internal::kAutomation2;
using internal::kFoundationExtended;
using internal::kLastPageTitleKey;
using internal::kLogCurrentViewID;
using internal::kLogCurrentViewIDNull;
using internal::kLogLastViewID;
using internal::kMonitorTypeKey;
using internal::kPageTitleKey;
using internal::kSourceAppIdKey;
using internal::kUnitID;
using internal::orEmpty;
using internal::pageIdStore;

constexpr std::string_view kBizTypeAutotrack = "autotrack";
constexpr std::string_view kAutoEventActionID = "auto_event";

// A missing text is stored as an empty one, so a reader of the configuration cannot tell an absent
// page id, source application or title from an empty one.
platform::Value textOrEmpty(std::optional<std::string_view> text) {
  return platform::Value(text ? std::string(*text) : std::string());
}

// A time text of the respond model, as seconds; nothing for an empty or unreadable text.
std::optional<double> secondsOf(const std::optional<std::string>& text) {
  // strtod stops at the first character it cannot use, so "12.5abc" still reads as 12.5. Only a
  // text with no leading number leaves end at the start and is refused. "nan", "inf" and
  // overflowing numbers are refused by the isfinite test, which keeps later subtractions
  // meaningful.
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  if (end == text->c_str() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// "%ld" of a millisecond count (truncated toward zero), within the range of a long.
std::string millisecondsText(double seconds) {
  // 1.2345 seconds gives 1234.5 and so "1234"; -0.0015 gives "-1", since the truncation is toward
  // zero.
  const double ms = std::trunc(seconds * 1000.0);
  // Where long has 64 bits, its maximum is not exact as a double and rounds up to the next power
  // of two. The comparisons below therefore use >= and <=, because casting a double outside the
  // range of long is undefined behaviour.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<long>::max());
  const long value = ms >= kLimit    ? std::numeric_limits<long>::max()
                     : ms <= -kLimit ? -std::numeric_limits<long>::max()
                                     : static_cast<long>(ms);
  return platform::stringWithFormat("%ld", value);
}

// The calling thread's stack, one text per frame.
platform::Array callStackSymbols() {
  platform::Array frames;
  // At most 64 frames are captured; the outer frames of a deeper stack are left out.
  void* addresses[64];
  const int count = ::backtrace(addresses, 64);
  if (count <= 0) return frames;
  // backtrace_symbols returns one malloc'ed block that holds both the pointer array and its texts.
  // Only the array is freed, and each text must be copied into a std::string before the block
  // goes. A null result, when memory runs out, yields an empty list.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(addresses, count), std::free);
  if (!symbols) return frames;
  frames.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) frames.emplace_back(std::string(symbols.get()[i]));
  return frames;
}

// The business respond time of a page id, seconds from its last control
// action to its update (or else its appear) time; nothing when unknown or not positive.
std::optional<double> respondSeconds(std::string_view pageId) {
  // The three stamps are read from the click model under keys derived from the page id. With an
  // action at "100.0" and an update at "101.5" the result is 1.5. The appear time is used only
  // when the update time is missing or unreadable: an update earlier than the action gives
  // nothing, even if an appear time exists. The caller must ask before resetWithPageId is called
  // for the page.
  ZRLogAutoClickModel& model = ZRRemoteLogger::autoClickModel();
  const auto action = secondsOf(model.bizRespondTime(ZRLogAutoClickModel::actionKeyWithPageId(pageId)));
  if (!action) return std::nullopt;
  std::optional<double> end = secondsOf(model.bizRespondTime(ZRLogAutoClickModel::updateKeyWithPageId(pageId)));
  if (!end) end = secondsOf(model.bizRespondTime(ZRLogAutoClickModel::appearKeyWithPageId(pageId)));
  if (!end || !(*end - *action > 0)) return std::nullopt;
  return *end - *action;
}

// Shared last step of page ends and auto events: they differ in the dictionary and the bizType,
// while the log type and the behavior formatter are the same for both. The caller gives up its
// dictionary and must not change it afterwards.
void writeAutomationRecord(std::shared_ptr<platform::Dictionary> logDict, std::string_view bizType) {
  auto context = std::make_shared<ZRLoggingContext>();
  context->logDict = std::move(logDict);
  context->formatter = ZRRemoteLogger::behaviorFormatter();
  context->logType = kZRLogTypeAutomation;
  context->bizType = std::string(bizType);
  ZRLogManager::sharedInstance().writeLogWithContext(std::move(context));
}

// The auto event date, the launch text and the per-process values of the
// page-id API that hold text, each read and replaced under one lock.
struct AutoEventState {
  platform::Mutex mutex;
  std::optional<double> date GUARDED_BY(mutex);
};

// Created on first use and never destroyed, so threads still running during process exit can keep
// using the mutex.
AutoEventState& autoEventState() {
  static platform::NoDestructor<AutoEventState> state;
  return *state;
}

}  // namespace

namespace internal {

// Every method of the store takes the mutex itself, so none may call another while holding it. The
// lookup uses find and not operator[], so asking for an unknown page id does not create an entry.
// An entry that has only times also gives nothing.
std::optional<std::string> PageIdStore::subAppId(std::string_view pageId) const {
  platform::MutexLock lock(mutex_);
  const auto found = values_.find(pageId);
  if (found == values_.end()) return std::nullopt;
  return found->second.subAppId;
}

// operator[] creates the entry when the page id is new, here and in the three setters below, so
// they can be called in any order. Each one changes its own field and leaves the others as they
// were.
void PageIdStore::setSubAppId(std::string_view pageId, std::string subAppId) {
  platform::MutexLock lock(mutex_);
  values_[std::string(pageId)].subAppId = std::move(subAppId);
}

void PageIdStore::setBeginTime(std::string_view pageId, double time) {
  platform::MutexLock lock(mutex_);
  values_[std::string(pageId)].beginTime = time;
}

void PageIdStore::setBeginRendering(std::string_view pageId, double time) {
  platform::MutexLock lock(mutex_);
  values_[std::string(pageId)].beginRendering = time;
}

void PageIdStore::setEndRendering(std::string_view pageId, double time) {
  platform::MutexLock lock(mutex_);
  values_[std::string(pageId)].endRendering = time;
}

// Hands out the values of a page id and clears its times, so a second end cannot report the same
// stay again. The sub-application id survives, because the next start of the page compares it with
// the new one.
PageIdStore::Values PageIdStore::endPage(std::string_view pageId) {
  platform::MutexLock lock(mutex_);
  const auto found = values_.find(pageId);
  if (found == values_.end()) return {};
  // Example: an entry with beginTime 100 and subAppId "A" is returned whole, and the store keeps
  // only "A". Without a subAppId the entry is erased, so pages that never had one do not pile up
  // in the map.
  Values taken = std::exchange(found->second, Values{});
  found->second.subAppId = taken.subAppId;
  if (!found->second.subAppId) values_.erase(found);
  return taken;
}

std::size_t PageIdStore::size() const {
  platform::MutexLock lock(mutex_);
  return values_.size();
}

// Never destroyed, like the auto event state, so late callers at process exit still find it.
PageIdStore& pageIdStore() {
  static platform::NoDestructor<PageIdStore> store;
  return *store;
}

std::size_t ZRRemoteLoggerPageIdValueCount() { return pageIdStore().size(); }

}  // namespace internal

// --- Page-id pages ----------------------------------------------------------------------------

void ZRRemoteLogger::logPageStartWithPageId(std::optional<std::string_view> pageId,
                                            std::optional<std::string_view> appId,
                                            std::optional<std::string_view> sourceAppId,
                                            std::optional<std::string_view> pageName) noexcept {
  // The method is noexcept, so an exception that left it would end the process; the catch below
  // turns it into a reported failure. Steps done before the throw stay done.
  try {
    ZRSafeMap& config = configuration();
    ZRLogAutoClickModel& model = autoClickModel();
    const auto optionalText = [](std::optional<std::string_view> text) -> std::optional<std::string> {
      if (!text) return std::nullopt;
      return std::string(*text);
    };

    // 1, 2. Where the user is.
    ZRLogAutoContext::sharedInstance().pageStatus().setSourceAppId(sourceAppId ? std::string(*sourceAppId) : "");
    // Both status objects learn of the move first, and the page id that was current until now
    // comes back for the comparison in step 3.
    const std::optional<std::string> oldPageId =
        ZRLogSpmContext::sharedInstance().pageStatus().moveToPage(optionalText(pageId), optionalText(appId));

    // 3. The respond measure starts at the control action on the previous page.
    if (oldPageId && !oldPageId->empty() && pageId && !pageId->empty() && model.pageId() == oldPageId) {
      // The click stamp is filed under the new page's action key, where respondSeconds finds it
      // when that page ends. This happens before step 4, because ending the open page calls
      // resetWithPageId on the same model.
      if (const auto stamp = model.actionClickTimestamp(); stamp && !stamp->empty()) {
        model.setAutoBizRespondTime(*stamp, ZRLogAutoClickModel::actionKeyWithPageId(*pageId));
      }
    }

    // 4. The open page ends first.
    const platform::Value current = config.objectForKeyedSubscript(kLogCurrentViewID);
    // The end must run before anything of the new page is stored. Its record reads the unit id,
    // title and trigger action of the old page from the places that the steps below overwrite. If
    // the same page id is started again, endPage would also take away a begin time that had been
    // set earlier.
    if (const std::string* open = current.asString(); open && *open != kLogCurrentViewIDNull) {
      logPageEndWithPageId(std::string_view(*open));
    }

    // 5 to 7. The new page.
    if (pageId) pageIdStore().setBeginTime(*pageId, ZRLogAbsoluteTimeNow());
    // A fresh unit id for each start: a UUID, an underscore and the wall-clock time with six
    // decimals. The page's end record repeats it.
    config.setObject(platform::Value(platform::stringWithFormat("%@_%f", ZRLogGetUUID(), platform::wallTime())),
                     kUnitID);
    config.setObject(textOrEmpty(pageId), kLogCurrentViewID);

    // 8. The control action the page was opened by.
    const auto textOfKey = [&config](std::string_view key) {
      // A key that is unset or holds something other than text counts as empty.
      const platform::Value value = config.objectForKeyedSubscript(key);
      const std::string* text = value.asString();
      return text ? *text : std::string();
    };
    // Kept until the next start, so that the end record of this page can name the action that
    // opened it.
    setTriggerAction(textOfKey(kActionControlID), textOfKey(kActionToken));

    // 9, 10. The page id's sub-application id; a conflicting one is recorded, then replaces it.
    if (pageId) {
      // Example: "A" is stored. A start with "B" writes the error record and then stores "B". A
      // start without an appId writes the record with "(null)" but leaves "A" in place, since only
      // a given id is stored. A first start, with nothing stored, is no conflict.
      const std::optional<std::string> stored = pageIdStore().subAppId(*pageId);
      if (stored && (!appId || *appId != *stored)) {
        const std::string given = appId ? std::string(*appId) : std::string("(null)");
        // The record carries two parameters: the message with both ids and the page id, and the
        // call stack, which shows who started the page with the differing id.
        platform::Array extParams{platform::Value(platform::stringWithFormat("in using:%@, new value: %@, vc name: %@",
                                                                             *stored, given, std::string(*pageId))),
                                  platform::Value(callStackSymbols())};
        writeLogWithActionId("error", platform::Value(std::move(extParams)), "", "invalid_appid_map_to_vc", "");
      }
      if (appId) pageIdStore().setSubAppId(*pageId, std::string(*appId));
    }

    // 11, 12. Source application and titles.
    config.setObject(textOrEmpty(sourceAppId), kSourceAppIdKey);
    // The old title must move to the last-title key before the next line overwrites it.
    config.setObject(platform::Value(textOfKey(kPageTitleKey)), kLastPageTitleKey);
    config.setObject(textOrEmpty(pageName), kPageTitleKey);
  } catch (...) {
    internal::reportFailure("logPageStartWithPageId");
  }
}

// Closes the open page and writes its record. The times, bizID and respond value belong to the
// given page id, while the record's current view id is the open one from the configuration. When
// the two differ, the open page is still closed, and the stay fields are empty if the given id has
// no begin time.
void ZRRemoteLogger::logPageEndWithPageId(std::optional<std::string_view> pageId) noexcept {
  try {
    ZRSafeMap& config = configuration();
    // 1. Only an open page ends.
    struct Snapshot {
      platform::Value current, last, unit, sourceAppId, title, monitorType, foundationExtended;
    };
    // One read call fetches all seven values, and the rest of the method works on this copy. The
    // record therefore still shows the page as open, with its earlier last view id, although the
    // configuration is changed before the record is written.
    const Snapshot page = config.read([](const platform::Dictionary& map) {
      return Snapshot{map.get(kLogCurrentViewID),  map.get(kLogLastViewID), map.get(kUnitID),
                      map.get(kSourceAppIdKey),    map.get(kPageTitleKey),  map.get(kMonitorTypeKey),
                      map.get(kFoundationExtended)};
    });
    const std::string* open = page.current.asString();
    // A repeated end stops here, before endPage, so it writes nothing and leaves stored times
    // untouched.
    if (!open || *open == kLogCurrentViewIDNull) return;

    // 2, 3. Stay and render times of the given page id.
    const internal::PageIdStore::Values values =
        pageId ? pageIdStore().endPage(*pageId) : internal::PageIdStore::Values{};
    // Taken from the same clock as the stored begin time, so the difference is a true duration.
    const double now = ZRLogAbsoluteTimeNow();
    std::string stayDuration, stayTime, openPageTime;
    if (values.beginTime) {
      // Without a begin time (an end under another page id, or after
      // resetCurrentPageId) there is no stay to tell.
      const double stay = now - *values.beginTime;
      // Example: begun at 100.25 and ended at 103.75, the stay is 3.5, giving stayDuration
      // "3.500000" in seconds and staytime "3500" in milliseconds. The offset is added only for
      // the opening date text; the stay needs none, since both stamps share one scale.
      stayDuration = platform::stringWithFormat("%f", stay);
      stayTime = millisecondsText(stay);
      openPageTime = ZRLogFormatter::getDatetimeString(*values.beginTime + kZRLogAbsoluteTimeOffset);
    }
    std::string renderConsume;
    // Both stamps are needed; with one missing the field stays empty. Stamps 1.00 and 1.25 give
    // "250.00" milliseconds.
    if (values.beginRendering && values.endRendering) {
      renderConsume = platform::stringWithFormat("%.2f", (*values.endRendering - *values.beginRendering) * 1000.0);
    }

    // 4, 5. Extra values.
    platform::Dictionary extra;
    extra.set("sourceappid", orEmpty(page.sourceAppId));
    extra.set("staytime", platform::Value(std::move(stayTime)));
    extra.set("openpagetime", platform::Value(std::move(openPageTime)));
    // The monitor type is not cleared here, so it goes into the end record of each later page
    // until another one is set.
    if (!page.monitorType.isNothing()) extra.set("monitortype", page.monitorType);
    // Must come before resetWithPageId below, as the respond time is computed from stamps in that
    // model.
    if (pageId && !pageId->empty()) {
      if (const auto respond = respondSeconds(*pageId))
        extra.set("respond", platform::Value(millisecondsText(*respond)));
    }

    // 6. The record.
    auto logDict = std::make_shared<platform::Dictionary>();
    logDict->reserve(12);
    logDict->set("actionID", platform::Value("auto_openPage"));
    logDict->set("stayDuration", platform::Value(std::move(stayDuration)));
    logDict->set("arg2", orEmpty(page.title));
    logDict->set(std::string(kUnitID), orEmpty(page.unit));
    // Comes from the values endPage returned, which still include the sub-application id that the
    // store keeps.
    logDict->set("bizID", platform::Value(values.subAppId.value_or(std::string())));
    logDict->set("renderConsume", platform::Value(std::move(renderConsume)));
    // The extra values travel as one text in arg4, not as fields of their own.
    logDict->set("arg4", platform::Value(convertToStringFromExtDictionary(extra)));
    logDict->set(std::string(kActionControlID), platform::Value(triggerActionId()));
    logDict->set(std::string(kActionToken), platform::Value(triggerActionToken()));
    logDict->set(std::string(kLogCurrentViewID), page.current);
    logDict->set(std::string(kLogLastViewID), orEmpty(page.last));
    logDict->set(std::string(kFoundationExtended), orEmpty(page.foundationExtended));

    // 7, 8. The page is closed.
    config.setObject(page.current, kLogLastViewID);
    config.setObject(platform::Value(kLogCurrentViewIDNull), kLogCurrentViewID);
    if (pageId) autoClickModel().resetWithPageId(*pageId);

    // 9.
    writeAutomationRecord(std::move(logDict), kAutomation2);
  } catch (...) {
    internal::reportFailure("logPageEndWithPageId");
  }
}

void ZRRemoteLogger::pageDidFinishInitializing() noexcept {
  try {
    // A call from another thread is dropped silently and not passed on to the main thread.
    if (!platform::isMainThread()) return;
    const platform::Value current = configuration().objectForKeyedSubscript(kLogCurrentViewID);
    const std::string* open = current.asString();
    if (!open || open->empty()) return;
    autoClickModel().updateRespondTimeWithPageId(*open);
    // And the update time of the last automatically started page (not of a web-container page).
    auto& autoContext = ZRLogAutoContext::sharedInstance();
    if (const auto page = autoContext.lastStartedPage()) {
      const std::string name = page->className();
      if (name != "H5SPMToken" && name != "NBLogSPMIndex") {
        autoContext.clickModel().setRespondTime(platform::stringWithFormat("%f", ZRLogAbsoluteTimeNow()),
                                                ZRLogTrackClickModel::updateKeyWithPageId(*page), page);
      }
    }
  } catch (...) {
    internal::reportFailure("pageDidFinishInitializing");
  }
}

void ZRRemoteLogger::logPageMonitorWithMonitorType(std::optional<std::string_view> monitorType) noexcept {
  try {
    // No type means no change: the earlier monitor type stays and cannot be removed by this call.
    if (!monitorType) return;
    configuration().setObject(platform::Value(*monitorType), kMonitorTypeKey);
  } catch (...) {
    internal::reportFailure("logPageMonitorWithMonitorType");
  }
}

std::optional<std::string> ZRRemoteLogger::logPageMonitorType() noexcept {
  try {
    const platform::Value value = configuration().objectForKeyedSubscript(kMonitorTypeKey);
    if (const std::string* text = value.asString()) return *text;
  } catch (...) {
    internal::reportFailure("logPageMonitorType");
  }
  return std::nullopt;
}

// Returns the raw stored value. After a page end that is the marker kLogCurrentViewIDNull, so a
// caller must not take any text for an open page.
platform::Value ZRRemoteLogger::currentPageID() noexcept {
  try {
    return configuration().objectForKeyedSubscript(kLogCurrentViewID);
  } catch (...) {
    return platform::Value();
  }
}

platform::Value ZRRemoteLogger::lastPageID() noexcept {
  try {
    return configuration().objectForKeyedSubscript(kLogLastViewID);
  } catch (...) {
    return platform::Value();
  }
}

std::optional<std::string> ZRRemoteLogger::currentSubAppID() noexcept {
  try {
    const platform::Value current = configuration().objectForKeyedSubscript(kLogCurrentViewID);
    const std::string* pageId = current.asString();
    // Two different empty answers: an empty text when the configuration holds no page id as text,
    // and nothing when the page id has no stored sub-application id.
    if (!pageId) return std::string();
    return pageIdStore().subAppId(*pageId);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> ZRRemoteLogger::lastClickSpm() noexcept {
  try {
    return ZRLogSpmContext::sharedInstance().lastClickSpm();
  } catch (...) {
    return std::nullopt;
  }
}

void ZRRemoteLogger::setLastClickSpm(std::optional<std::string_view> spm) noexcept {
  try {
    ZRLogSpmContext::sharedInstance().setLastClickSpm(spm ? std::optional<std::string>(*spm) : std::nullopt);
  } catch (...) {
    internal::reportFailure("setLastClickSpm");
  }
}

// Only swaps the id: no end record is written and no begin time is set. The next start then ends
// the page under the new id, for which there may be no begin time, while the begin time of the
// former id stays in the store until that id is ended or started again.
void ZRRemoteLogger::resetCurrentPageId(std::optional<std::string_view> pageId) noexcept {
  try {
    configuration().setObject(textOrEmpty(pageId), kLogCurrentViewID);
  } catch (...) {
    internal::reportFailure("resetCurrentPageId");
  }
}

// --- Render timing -----------------------------------------------------------------------------

std::string pageRenderName(std::string_view pageName) {
  // "Home" gives "Home_PageBeginRendering". The render stamps below are stored under the plain
  // page name, not under this text.
  return platform::stringWithFormat("%@_PageBeginRendering", std::string(pageName));
}

std::string pageDidAppearName(std::string_view pageName) {
  return platform::stringWithFormat("%@_PageEndRendering", std::string(pageName));
}

void ZRRemoteLogger::logPageBeginRenderWithPageName(std::string_view pageName) noexcept {
  try {
    configuration();  // the start-up hook first
    // The page name serves as key in the same store as the page ids. The stamp reaches an end
    // record only if the page is ended with a page id equal to this name.
    pageIdStore().setBeginRendering(pageName, ZRLogAbsoluteTimeNow());
  } catch (...) {
    internal::reportFailure("logPageBeginRenderWithPageName");
  }
}

void ZRRemoteLogger::logPageEndRenderWithPageName(std::string_view pageName) noexcept {
  try {
    configuration();
    // If no begin stamp exists under this name, the end stamp is stored all the same, but
    // renderConsume stays empty.
    pageIdStore().setEndRendering(pageName, ZRLogAbsoluteTimeNow());
    autoClickModel().appearWithPageId(pageName);
  } catch (...) {
    internal::reportFailure("logPageEndRenderWithPageName");
  }
}

// --- Auto events -------------------------------------------------------------------------------

void ZRRemoteLogger::logAutoEventWithBizType(std::string_view bizType, const platform::Value& params) noexcept {
  try {
    platform::Array values;
    if (const auto copy = internal::ownCopy(params).asArray()) values = *copy;
    while (values.size() < 4) values.emplace_back(std::string());
    // Runs after the padding, so it sees at least four values; params that are not an array arrive
    // as four empty texts.
    protectExtentionParams(values);
    const internal::PageContext page = internal::pageContextOf(configuration());
    auto logDict = std::make_shared<platform::Dictionary>();
    logDict->reserve(11);
    logDict->set("actionID", platform::Value(kAutoEventActionID));
    // The position decides the field: stayDuration, arg2, renderConsume, arg4. Params of "a" and
    // "b" fill the first two and leave the others empty; values after the fourth are not used.
    logDict->set("stayDuration", orEmpty(values[0]));
    logDict->set("arg2", orEmpty(values[1]));
    logDict->set("renderConsume", orEmpty(values[2]));
    logDict->set("arg4", orEmpty(values[3]));
    // These keys are set to empty texts and not left out, so the record still has them although an
    // auto event carries no unit, bizID or trigger action.
    for (std::string_view key : {kUnitID, std::string_view("bizID"), kActionControlID, kActionToken}) {
      logDict->set(std::string(key), platform::Value(std::string()));
    }
    logDict->set(std::string(kLogCurrentViewID), orEmpty(page.currentViewID));
    logDict->set(std::string(kLogLastViewID), orEmpty(page.lastViewID));
    writeAutomationRecord(std::move(logDict), bizType);
  } catch (...) {
    internal::reportFailure("logAutoEventWithBizType");
  }
}

void ZRRemoteLogger::logAutoEventWithActionType(std::string_view actionType, std::string_view extInfo) noexcept {
  try {
    ZRSafeMap& config = configuration();
    struct Snapshot {
      platform::Value title, current, last;
    };
    // Title, current and last page id are taken in one read call, so they are meant to describe
    // the same moment.
    const Snapshot page = config.read([](const platform::Dictionary& map) {
      return Snapshot{map.get(kPageTitleKey), map.get(kLogCurrentViewID), map.get(kLogLastViewID)};
    });
    auto logDict = std::make_shared<platform::Dictionary>();
    logDict->reserve(12);
    logDict->set("actionID", platform::Value(kAutoEventActionID));
    logDict->set("stayDuration", platform::Value(std::string()));
    logDict->set("arg2", orEmpty(page.title));
    // The action type travels in renderConsume and the extra text in arg4; neither field has its
    // page-record meaning here.
    logDict->set("renderConsume", platform::Value(actionType));
    logDict->set("arg4", platform::Value(extInfo));
    for (std::string_view key : {kUnitID, std::string_view("bizID"), kActionControlID, kActionToken}) {
      logDict->set(std::string(key), platform::Value(std::string()));
    }
    logDict->set(std::string(kLogCurrentViewID), orEmpty(page.current));
    logDict->set(std::string(kLogLastViewID), orEmpty(page.last));
    logDict->set("header", platform::Value("D-AM"));
    writeAutomationRecord(std::move(logDict), kBizTypeAutotrack);
  } catch (...) {
    internal::reportFailure("logAutoEventWithActionType");
  }
}

void ZRRemoteLogger::logAutoEventWithActionType(std::string_view actionType, std::string_view previous,
                                                std::string_view stayTime) noexcept {
  try {
    // "home" and "3" become "previous=home^stayTime=3". The call resolves to the two-argument
    // overload, and the temporary text lives until that call returns, so passing it as a view is
    // sound.
    logAutoEventWithActionType(actionType, platform::stringWithFormat("previous=%@^stayTime=%@", std::string(previous),
                                                                      std::string(stayTime)));
  } catch (...) {
    internal::reportFailure("logAutoEventWithActionType");
  }
}

std::string ZRRemoteLogger::timeIntervalSinceAutoEventDate() noexcept {
  try {
    const double now = platform::wallTime();
    double interval = 0;
    {
      AutoEventState& state = autoEventState();
      platform::MutexLock lock(state.mutex);
      // Example: with the date at 100.0 and now at 102.5 the result is "2500.000000", and the date
      // moves to 102.5, so the next call measures from here. Without a date the result is
      // "0.000000" and none is set: measuring begins only after ZRRemoteLoggerSetAutoEventDate.
      // Reading and replacing under one lock keeps two callers from measuring from the same date.
      // The wall clock can be set back, which gives a negative interval.
      if (state.date) {
        interval = (now - *state.date) * 1000.0;
        state.date = now;
      }
    }
    return platform::stringWithFormat("%f", interval);
  } catch (...) {
    return std::string();
  }
}

std::optional<double> ZRRemoteLogger::autoEventDate() noexcept {
  // Reading the date does not move it, unlike timeIntervalSinceAutoEventDate.
  AutoEventState& state = autoEventState();
  platform::MutexLock lock(state.mutex);
  return state.date;
}

namespace internal {

void ZRRemoteLoggerSetAutoEventDate(double secondsSince1970) {
  // The value must be on the scale of platform::wallTime, which the interval is later computed
  // with. It replaces any earlier date.
  AutoEventState& state = autoEventState();
  platform::MutexLock lock(state.mutex);
  state.date = secondsSince1970;
}

}  // namespace internal

}  // namespace trelwick
