// The position-id click, slide and exposure records and pages.

#include "trelwick/SPMTracker/Log/SPMTrackerLog.h"

#include <utility>

#include "platform/Format.h"
#include "trelwick/SPMTracker/SrcSpm/SPMSrcManager.h"
#include "trelwick/SPMTracker/Utils/SPMHelper.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {
namespace {

constexpr std::string_view kClicked = "clicked";
constexpr std::string_view kSlided = "slided";
constexpr std::string_view kExposure = "exposure";
// The same key is read from a page's options and written into its page-end parameters.
constexpr std::string_view kChInfoKey = "chInfo";

// "%zd" of the object's hash; "" for none.
std::string pageKeyOf(const std::shared_ptr<platform::Object>& object) {
  // The key is the one SPMSrcManager files clicks under, so a page has the same key in both
  // classes. Callers take "" to mean that there is no page and skip the map.
  return SPMSrcManager::hasdCodeKey(object).value_or(std::string());
}

// The four extension values of a click, slide or exposure.
platform::Value extensionWithFourth(const platform::Value& extParams4) {
  // Nothing is turned into an empty string, so the array has four entries whatever the caller
  // passes. A dictionary {"a": 1} gives ["", "", "", {"a": 1}], and nothing gives four empty
  // strings.
  platform::Value fourth = extParams4.isNothing() ? platform::Value(std::string()) : extParams4;
  return platform::Value(platform::Array{platform::Value(std::string()), platform::Value(std::string()),
                                         platform::Value(std::string()), std::move(fourth)});
}

}  // namespace

// Builds the one instance on the first call; the language makes that initialisation run once even
// when several threads arrive together.
SPMTrackerLog& SPMTrackerLog::shareInstance() {
  static const platform::NoDestructor<std::shared_ptr<SPMTrackerLog>> instance([] {
    auto log = std::make_shared<SPMTrackerLog>();
    // The exposure manager is handed the shared pointer to its log, so the log must already be
    // held by one before the manager can be made. That is why this is not done in a constructor.
    log->exposureManage_ = std::make_unique<SPMExposureLogManage>(log);
    return log;
  }());
  // The first dereference opens the NoDestructor wrapper, the second the shared pointer inside it.
  return **instance;
}

// --- Records ------------------------------------------------------------------------------------

void SPMTrackerLog::write(std::string_view actionId, const platform::Value& extParams, std::string_view spmId,
                          std::string_view entityId, std::string_view bizCode, const View& view,
                          std::string_view logLevel, std::optional<std::string_view> pageId) {
  // 1. The seed: the position id without white space at either end.
  const std::string seed = SPMHelper::trimmedSpmId(spmId);
  // 2, 3. The hints.
  platform::Dictionary hints;
  // An empty level, page index or entity id leaves its hint out altogether instead of sending an
  // empty value.
  if (!logLevel.empty()) hints.set("loggerLevel", platform::Value(logLevel));
  std::optional<std::string> index;
  // A page id that is given wins over the view, even when it is empty: the view is then not looked
  // up and the record carries no page hint. Only an absent page id leads to the search for the
  // page that owns the view.
  if (pageId) {
    index = std::string(*pageId);
  } else if (const Page vc = viewControllerForUIView(view)) {
    index = ZRRemoteLogger::pageIdForIndex(vc);
  }
  if (index && !index->empty()) hints.set(std::string(kLogPageIdKey), platform::Value(std::move(*index)));
  if (!entityId.empty()) hints.set(std::string(kLogEntityIdKey), platform::Value(entityId));
  // 4.
  ZRRemoteLogger::writeLogWithActionId(actionId, extParams, "", seed, "", bizCode, platform::Value(std::move(hints)));
}

// Passes no page id, so the page is worked out from the view. Exceptions end here and are
// reported, because the function is noexcept and a throw that left it would end the process.
void SPMTrackerLog::writeLogWithActionId(std::string_view actionId, const platform::Value& extParams,
                                         std::string_view spmId, std::string_view entityId, std::string_view bizCode,
                                         const View& view, std::string_view logLevel) noexcept {
  try {
    write(actionId, extParams, spmId, entityId, bizCode, view, logLevel, std::nullopt);
  } catch (...) {
    internal::reportFailure("SPMTrackerLog writeLogWithActionId");
  }
}

// The form without an entity id; the empty string makes write leave that hint out.
void SPMTrackerLog::writeLogWithActionId(std::string_view actionId, const platform::Value& extParams,
                                         std::string_view spmId, std::string_view bizCode, const View& view,
                                         std::string_view logLevel) noexcept {
  writeLogWithActionId(actionId, extParams, spmId, "", bizCode, view, logLevel);
}

// Defines three overloads for each name: the full one, one without an entity id, and one that also
// takes the default log level. The shorter two forward to the full one. The full one has its own
// try block because extensionWithFourth allocates while the arguments are built, before
// writeLogWithActionId and its own handler are entered.
#define TRELWICK_SPM_RECORD(name, actionId)                                                                           \
  void SPMTrackerLog::name(std::string_view spmId, std::string_view entityId, std::string_view bizCode,               \
                           const platform::Value& extParams4, const View& view, std::string_view logLevel) noexcept { \
    try {                                                                                                             \
      writeLogWithActionId(actionId, extensionWithFourth(extParams4), spmId, entityId, bizCode, view, logLevel);      \
    } catch (...) {                                                                                                   \
      internal::reportFailure("SPMTrackerLog " #name);                                                                \
    }                                                                                                                 \
  }                                                                                                                   \
  void SPMTrackerLog::name(std::string_view spmId, std::string_view bizCode, const platform::Value& extParams4,       \
                           const View& view, std::string_view logLevel) noexcept {                                    \
    name(spmId, "", bizCode, extParams4, view, logLevel);                                                             \
  }                                                                                                                   \
  void SPMTrackerLog::name(std::string_view spmId, std::string_view bizCode, const platform::Value& extParams4,       \
                           const View& view) noexcept {                                                               \
    name(spmId, "", bizCode, extParams4, view, kSPMDefaultLogLevel);                                                  \
  }

// Each use expands to whole function definitions, so no semicolon follows it.
TRELWICK_SPM_RECORD(clickedLogWithSpmId, kClicked)
TRELWICK_SPM_RECORD(slideLogWithSpmId, kSlided)
TRELWICK_SPM_RECORD(exposureLogWithSpmId, kExposure)

#undef TRELWICK_SPM_RECORD

void SPMTrackerLog::uploadMergerExposureLogWithSpmId(std::string_view spmId, std::string_view entityId,
                                                     std::string_view bizCode, const platform::Dictionary& extParams,
                                                     const std::shared_ptr<host::UIObject>& view,
                                                     std::string_view logLevel,
                                                     std::optional<std::string_view> pageId) {
  try {
    // Goes straight to write, since the public writeLogWithActionId has no way to pass a page id
    // on. The dictionary is wrapped as the fourth extension value, so a merged exposure has the
    // same four-entry form as a single one.
    write(kExposure, extensionWithFourth(platform::Value(extParams)), spmId, entityId, bizCode, view, logLevel, pageId);
  } catch (...) {
    internal::reportFailure("uploadMergerExposureLogWithSpmId");
  }
}

// --- Merged exposures ----------------------------------------------------------------------------

void SPMTrackerLog::mergerExposureLogWithSpmId(std::string_view spmId, std::string_view entityId, std::string_view rid,
                                               std::string_view position, std::string_view bizCode,
                                               const platform::Value& extParams, const View& view,
                                               std::string_view logLevel) noexcept {
  try {
    // Nothing is written here: the exposure manager receives the values and decides when a record
    // goes out. The try block also covers the first call of shareInstance, which allocates.
    shareInstance().exposureManage().writeMergerExposureLogWithSpmId(spmId, entityId, rid, position, bizCode, extParams,
                                                                     view, logLevel);
  } catch (...) {
    internal::reportFailure("mergerExposureLogWithSpmId");
  }
}

// The form without an entity id, with the log level given by the caller.
void SPMTrackerLog::mergerExposureLogWithSpmId(std::string_view spmId, std::string_view rid, std::string_view position,
                                               std::string_view bizCode, const platform::Value& extParams,
                                               const View& view, std::string_view logLevel) noexcept {
  mergerExposureLogWithSpmId(spmId, "", rid, position, bizCode, extParams, view, logLevel);
}

// The form without an entity id that uses the default log level.
void SPMTrackerLog::mergerExposureLogWithSpmId(std::string_view spmId, std::string_view rid, std::string_view position,
                                               std::string_view bizCode, const platform::Value& extParams,
                                               const View& view) noexcept {
  mergerExposureLogWithSpmId(spmId, "", rid, position, bizCode, extParams, view, kSPMDefaultLogLevel);
}

void SPMTrackerLog::commiteMergerExposureLogWithSpmId(std::string_view spmId, const View& view) noexcept {
  try {
    // Both the position id and the view are needed to commit; if either is missing, the call does
    // nothing.
    if (spmId.empty() || !view) return;
    shareInstance().exposureManage().commiteMergerExposureLogWithSpmId(spmId, view);
  } catch (...) {
    internal::reportFailure("commiteMergerExposureLogWithSpmId");
  }
}

// --- Pages -----------------------------------------------------------------------------------------

void SPMTrackerLog::onViewDidAppear(std::string_view spmId, const Page& viewController) noexcept {
  // A page start needs both a position id and a page, the same test that onViewWillDisappear makes
  // for the page end.
  if (spmId.empty() || !viewController) return;
  ZRRemoteLogger::logPageStartWithSpmId(spmId, viewController);
}

// Ends a page in a fixed order: gather the parameters, add the source position id, write the page
// end, then commit the merged exposures. Gathering the parameters uses up the stored chInfo, so a
// second call for the same page carries none unless spliteSchemaOptions has stored it again.
void SPMTrackerLog::onViewWillDisappear(std::string_view spmId, const Page& viewController, std::string_view bizCode,
                                        const platform::Value& param) noexcept {
  try {
    if (spmId.empty() || !viewController) return;
    // 1, 2.
    platform::Dictionary params = handlePageParams(param, viewController);
    // Set after the caller's parameters are copied, so it replaces a "srcSpm" of theirs. It is an
    // empty string when no click was recorded for the page.
    params.set("srcSpm", platform::Value(SPMSrcManager::getFirstClickedSpmInfoWithVC(viewController)));
    // 3.
    ZRRemoteLogger::logPageEndWithSpmId(spmId, viewController, bizCode, platform::Value(std::move(params)));
    // 4. The page's merged exposures, after those still queued.
    shareInstance().exposureManage().commiteMergerExposureLogWithSpmId(spmId, viewController);
  } catch (...) {
    internal::reportFailure("onViewWillDisappear");
  }
}

// Drops a chInfo that no page end has used up. Entries are filed by hash alone, so a later object
// with the same hash would otherwise pick up the old page's value.
void SPMTrackerLog::onDealloc(const Page& viewController) noexcept {
  try {
    const std::string key = pageKeyOf(viewController);
    if (key.empty()) return;
    SPMTrackerLog& self = shareInstance();
    // The key is worked out before the lock is taken, so the mutex covers only the map access.
    platform::MutexLock lock(self.chInfoMutex_);
    self.shemeChInfoDic_.erase(key);
  } catch (...) {
    internal::reportFailure("onDealloc");
  }
}

// The result tells whether the options were a non-empty dictionary and a page was given, not
// whether a chInfo was stored. Options without that key still return true.
bool SPMTrackerLog::spliteSchemaOptions(const platform::Value& options, const Page& viewController) noexcept {
  try {
    if (!SPMHelper::isDictionaryValid(options) || !viewController) return false;
    const std::string key = pageKeyOf(viewController);
    if (!key.empty()) {
      const platform::Value chInfo = options.asDictionary()->get(kChInfoKey);
      // A chInfo that is missing, empty or not a string leaves an earlier value for the page in
      // place.
      if (SPMHelper::isValidString(chInfo)) {
        SPMTrackerLog& self = shareInstance();
        platform::MutexLock lock(self.chInfoMutex_);
        // The test above has shown that the value is a string, so the pointer is not null. A
        // second call for the same page replaces the first value.
        self.shemeChInfoDic_[key] = *chInfo.asString();
      }
    }
    return true;
  } catch (...) {
    internal::reportFailure("spliteSchemaOptions");
    return false;
  }
}

// Reads the page's chInfo and leaves it stored, unlike handlePageParams, which takes it out. No
// page, no entry and a failure all give an empty string.
std::string SPMTrackerLog::chInfoForViewController(const Page& viewController) noexcept {
  try {
    const std::string key = pageKeyOf(viewController);
    if (key.empty()) return {};
    SPMTrackerLog& self = shareInstance();
    platform::MutexLock lock(self.chInfoMutex_);
    const auto found = self.shemeChInfoDic_.find(key);
    // The returned string is a copy made while the lock is still held, so a later erase cannot
    // affect it.
    return found == self.shemeChInfoDic_.end() ? std::string() : found->second;
  } catch (...) {
    return {};
  }
}

// Returns the caller's parameters with the page's stored chInfo added, and removes that chInfo
// from the map. Calling it is therefore not a plain read: the next call for the same page finds
// nothing.
platform::Dictionary SPMTrackerLog::handlePageParams(const platform::Value& params, const Page& view) noexcept {
  try {
    platform::Dictionary result;
    // Works on a copy; parameters that are empty or not a dictionary simply start the result off
    // empty.
    if (SPMHelper::isDictionaryValid(params)) result = *params.asDictionary();
    const std::string key = pageKeyOf(view);
    if (!key.empty()) {
      SPMTrackerLog& self = shareInstance();
      std::optional<std::string> chInfo;
      {
        // Finding, moving out and erasing happen under one lock, so two threads cannot both take
        // the same value. The inner block releases the mutex before the result is filled in.
        platform::MutexLock lock(self.chInfoMutex_);
        if (const auto found = self.shemeChInfoDic_.find(key); found != self.shemeChInfoDic_.end()) {
          chInfo = std::move(found->second);
          self.shemeChInfoDic_.erase(found);
        }
      }
      // A stored chInfo replaces one that the caller passed under the same key; without a stored
      // one, the caller's stays.
      if (chInfo && !chInfo->empty()) result.set(std::string(kChInfoKey), platform::Value(std::move(*chInfo)));
    }
    return result;
  } catch (...) {
    internal::reportFailure("handlePageParams");
    return {};
  }
}

// Tries three sources in turn: a fixed text for a null page, then the logger's page information if
// it is not empty, and last the class name of the page.
std::string SPMTrackerLog::getMiniPageId(const std::shared_ptr<platform::Object>& page) noexcept {
  try {
    if (!page) return "pagetsNil";
    const std::optional<std::string> information = ZRRemoteLogger::pageInfomationForIndex(page, 0);
    if (information && !information->empty()) return *information;
    return page->className();
  } catch (...) {
    return {};
  }
}

platform::Dictionary SPMTrackerLog::headerParamsForPagets(const std::shared_ptr<platform::Object>& page) noexcept {
  try {
    // A null page still gives an entry, with the value "pagetsNil"; the dictionary is empty only
    // after a failure.
    return platform::Dictionary{{"pagets", platform::Value(getMiniPageId(page))}};
  } catch (...) {
    return {};
  }
}

// Turns a failed lookup into a null page, which write treats like a view without one: the record
// goes out without the page hint.
SPMTrackerLog::Page SPMTrackerLog::viewControllerForUIView(const View& object) noexcept {
  try {
    return host::owningPageObject(object);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace trelwick
