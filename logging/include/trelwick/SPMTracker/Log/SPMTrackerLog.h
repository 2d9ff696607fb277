#pragma once
// SPMTrackerLog: click, slide and exposure records of elements the
// application knows the position id of, merged exposures (through
// SPMExposureLogManage), position-id page starts and ends per page object,
// and the channel info of pages opened from a scheme.
//
// Every record is a behavior record (ZRRemoteLogger::writeLogWithActionId)
// with app id "", user id "", the business type given as the biz code, the
// position id trimmed of white space as its seed, the caller's value as the
// fourth extension value (a text, or a dictionary, which the record renders
// as "k=v^k=v"), and the hints "loggerLevel", "index" (the page id of the
// page object on the view's responder chain, when its page started) and
// "lastViewID" (the entity id, when given). The short forms fill entity id
// "" and level "loggerLevelMedium".
//
// Expected on the main thread; safe on any thread (the channel infos have
// their own lock).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/PageObject.h"
#include "host/UIObject.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/Value.h"
#include "trelwick/SPMTracker/Exposure/SPMExposureLogManage.h"
#include "trelwick/SPMTracker/Exposure/SPMExposureLogProtocel.h"

namespace trelwick {

/// The level the short forms fill in.
inline constexpr std::string_view kSPMDefaultLogLevel = "loggerLevelMedium";

class SPMTrackerLog final : public SPMExposureLogProtocel {
 public:
  using View = std::shared_ptr<host::UIObject>;
  using Page = std::shared_ptr<host::PageObject>;

  /// `shareInstance` — created once on first use, with its merge manager
  /// (which writes through it); lives for the process.
  static SPMTrackerLog& shareInstance();

  /// The merge manager.
  SPMExposureLogManage& exposureManage() { return *exposureManage_; }

  // --- Records ----------------------------------------------------------------

  /// `writeLogWithActionId:extParams:spmId:entityId:bizCode:view:logLevel:`
  /// — the common writer; `extParams` is the list of extension values. An
  /// empty level adds no "loggerLevel".
  static void writeLogWithActionId(std::string_view actionId, const platform::Value& extParams, std::string_view spmId,
                                   std::string_view entityId, std::string_view bizCode, const View& view,
                                   std::string_view logLevel) noexcept;
  /// `writeLogWithActionId:extParams:spmId:bizCode:view:logLevel:`
  static void writeLogWithActionId(std::string_view actionId, const platform::Value& extParams, std::string_view spmId,
                                   std::string_view bizCode, const View& view, std::string_view logLevel) noexcept;

  /// `clickedLogWithSpmId:entityId:bizCode:extParams4:view:logLevel:` —
  /// action id "clicked", extension values "", "", "", `extParams4`.
  static void clickedLogWithSpmId(std::string_view spmId, std::string_view entityId, std::string_view bizCode,
                                  const platform::Value& extParams4, const View& view,
                                  std::string_view logLevel) noexcept;
  /// `clickedLogWithSpmId:bizCode:extParams4:view:logLevel:`
  static void clickedLogWithSpmId(std::string_view spmId, std::string_view bizCode, const platform::Value& extParams4,
                                  const View& view, std::string_view logLevel) noexcept;
  /// `clickedLogWithSpmId:bizCode:extParams4:view:`
  static void clickedLogWithSpmId(std::string_view spmId, std::string_view bizCode, const platform::Value& extParams4,
                                  const View& view) noexcept;
  /// `slideLogWithSpmId:entityId:bizCode:extParams4:view:logLevel:` — action id "slided".
  static void slideLogWithSpmId(std::string_view spmId, std::string_view entityId, std::string_view bizCode,
                                const platform::Value& extParams4, const View& view,
                                std::string_view logLevel) noexcept;
  static void slideLogWithSpmId(std::string_view spmId, std::string_view bizCode, const platform::Value& extParams4,
                                const View& view, std::string_view logLevel) noexcept;
  static void slideLogWithSpmId(std::string_view spmId, std::string_view bizCode, const platform::Value& extParams4,
                                const View& view) noexcept;
  /// `exposureLogWithSpmId:entityId:bizCode:extParams4:view:logLevel:` — action id "exposure".
  static void exposureLogWithSpmId(std::string_view spmId, std::string_view entityId, std::string_view bizCode,
                                   const platform::Value& extParams4, const View& view,
                                   std::string_view logLevel) noexcept;
  static void exposureLogWithSpmId(std::string_view spmId, std::string_view bizCode, const platform::Value& extParams4,
                                   const View& view, std::string_view logLevel) noexcept;
  static void exposureLogWithSpmId(std::string_view spmId, std::string_view bizCode, const platform::Value& extParams4,
                                   const View& view) noexcept;

  // --- Merged exposures -------------------------------------------------------

  /// `mergerExposureLogWithSpmId:entityId:rid:position:bizCode:extParams:view:logLevel:`
  /// — SPMExposureLogManage::writeMergerExposureLogWithSpmId.
  static void mergerExposureLogWithSpmId(std::string_view spmId, std::string_view entityId, std::string_view rid,
                                         std::string_view position, std::string_view bizCode,
                                         const platform::Value& extParams, const View& view,
                                         std::string_view logLevel) noexcept;
  /// `mergerExposureLogWithSpmId:rid:position:bizCode:extParams:view:logLevel:`
  static void mergerExposureLogWithSpmId(std::string_view spmId, std::string_view rid, std::string_view position,
                                         std::string_view bizCode, const platform::Value& extParams, const View& view,
                                         std::string_view logLevel) noexcept;
  /// `mergerExposureLogWithSpmId:rid:position:bizCode:extParams:view:`
  static void mergerExposureLogWithSpmId(std::string_view spmId, std::string_view rid, std::string_view position,
                                         std::string_view bizCode, const platform::Value& extParams,
                                         const View& view) noexcept;
  /// `commiteMergerExposureLogWithSpmId:view:` — writes the view's page's
  /// merged exposures of the position id (and those it is part of) now.
  static void commiteMergerExposureLogWithSpmId(std::string_view spmId, const View& view) noexcept;

  // --- Pages --------------------------------------------------------------------

  /// `onViewDidAppear:view:` — ZRRemoteLogger::logPageStartWithSpmId.
  static void onViewDidAppear(std::string_view spmId, const Page& viewController) noexcept;
  /// `onViewWillDisappear:view:bizCode:param:` — ends the page with the
  /// parameters of handlePageParams plus "srcSpm" (the page's first clicked
  /// position id, "" when none), then writes its merged exposures.
  static void onViewWillDisappear(std::string_view spmId, const Page& viewController, std::string_view bizCode,
                                  const platform::Value& param) noexcept;
  /// `onDealloc:` — forgets the page's channel info.
  static void onDealloc(const Page& viewController) noexcept;
  /// `spliteSchemaOptions:viewController:` — with a non-empty options
  /// dictionary and a page object: keeps options["chInfo"] (when a non-empty
  /// text) as the page's channel info and answers YES; NO otherwise.
  static bool spliteSchemaOptions(const platform::Value& options, const Page& viewController) noexcept;
  /// `chInfoForViewController:` — the page's channel info, "" when none.
  static std::string chInfoForViewController(const Page& viewController) noexcept;
  /// `handlePageParams:view:` — a copy of the parameters (an empty
  /// dictionary for none) with "chInfo" = the page's channel info, which is
  /// then forgotten (it is reported once).
  static platform::Dictionary handlePageParams(const platform::Value& params, const Page& view) noexcept;
  /// `getMiniPageId:` — "pagetsNil" for nothing; the page's position id and
  /// encoded start time ("spm__time", ZRRemoteLogger::pageInfomationForIndex)
  /// when its page started; else its class name.
  static std::string getMiniPageId(const std::shared_ptr<platform::Object>& page) noexcept;
  /// `headerParamsForPagets:` — {"pagets": getMiniPageId}.
  static platform::Dictionary headerParamsForPagets(const std::shared_ptr<platform::Object>& page) noexcept;
  /// `viewControllerForUIView:` — the object when it is a page object; for a
  /// view, the first page object up its responder chain; else nothing.
  static Page viewControllerForUIView(const View& object) noexcept;

  // --- SPMExposureLogProtocel ---------------------------------------------------------

  /// Writes the exposure record of a merged (or single) exposure: the
  /// extension dictionary as its fourth extension value.
  void uploadMergerExposureLogWithSpmId(std::string_view spmId, std::string_view entityId, std::string_view bizCode,
                                        const platform::Dictionary& extParams,
                                        const std::shared_ptr<host::UIObject>& view, std::string_view logLevel,
                                        std::optional<std::string_view> pageId) override;

  SPMTrackerLog(const SPMTrackerLog&) = delete;
  SPMTrackerLog& operator=(const SPMTrackerLog&) = delete;
  SPMTrackerLog() = default;  // for the singleton (use shareInstance)

 private:
  static void write(std::string_view actionId, const platform::Value& extParams, std::string_view spmId,
                    std::string_view entityId, std::string_view bizCode, const View& view, std::string_view logLevel,
                    std::optional<std::string_view> pageId);

  std::unique_ptr<SPMExposureLogManage> exposureManage_;
  platform::Mutex chInfoMutex_;
  std::unordered_map<std::string, std::string> shemeChInfoDic_ GUARDED_BY(chInfoMutex_);
};

}  // namespace trelwick
