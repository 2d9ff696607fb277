// The demo's tracking run (see DemoTracking.h).

#include "DemoTracking.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/PageObject.h"
#include "host/View.h"
#include "host/testing/NavigationDriver.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"
#include "trelwick/Auto/ZRLogTrackAgent.h"
#include "trelwick/Auto/ZRLogTrackContext.h"
#include "trelwick/SPMTracker/Exposure/SPMExposureLogManage.h"
#include "trelwick/SPMTracker/Log/SPMTrackerLog.h"
#include "trelwick/SPMTracker/SrcSpm/SPMSrcManager.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace demo {
namespace {

using trelwick::SPMTrackerLog;
using trelwick::ZRRemoteLogger;

constexpr const char* kListSpm = "demo.list";
constexpr const char* kWebPageId = "demo-web-help";
constexpr std::size_t kCells = 12;
constexpr std::size_t kSeenAgain = 4;
// Merged exposures are written every this many distinct ones, and at the page end.
constexpr std::size_t kMergeCount = 8;

// What kind of screen a page object is, for the hooks below.
enum class Screen { Automatic, PageId, PositionId };

struct Screens {
  std::shared_ptr<host::PageObject> automatic, pageId, positionId;

  Screen of(const std::shared_ptr<host::UIObject>& object) const {
    const std::shared_ptr<host::PageObject> page = host::owningPageObject(object);
    if (page && page == pageId) return Screen::PageId;
    if (page && page == positionId) return Screen::PositionId;
    return Screen::Automatic;
  }
};

// The application's hooks: automatic tracking for the ordinary screens; the
// web container reports its page id, the list screen its position id.
struct Hooks {
  static Screens* screens;
  static Ledger* ledger;
  static std::size_t spmPageRow, spmClickRow;

  using Context = std::shared_ptr<trelwick::ZRLogTrackContext>;
  using Object = std::shared_ptr<host::UIObject>;

  static void willAppearViewController(const Object& page, const Context& context) {
    if (screens->of(page) == Screen::Automatic) trelwick::ZRLogTrackAgent::willAppearViewController(page, context);
  }
  static void didAppearViewController(const Object& page, const Context& context) {
    switch (screens->of(page)) {
      case Screen::Automatic: trelwick::ZRLogTrackAgent::didAppearViewController(page, context); break;
      case Screen::PageId: ZRRemoteLogger::logPageStartWithPageId(kWebPageId, "demoWeb", "demoApp", "Help"); break;
      case Screen::PositionId: SPMTrackerLog::onViewDidAppear(kListSpm, screens->positionId); break;
    }
  }
  static void willDisappearViewController(const Object& page) {
    switch (screens->of(page)) {
      case Screen::Automatic: trelwick::ZRLogTrackAgent::willDisappearViewController(page); break;
      case Screen::PageId: ZRRemoteLogger::logPageEndWithPageId(kWebPageId); break;
      case Screen::PositionId:
        // The page record carries its id among its parameters; its merged exposures follow it.
        SPMTrackerLog::onViewWillDisappear(
            kListSpm, screens->positionId, kTrackingBizType,
            platform::Value(platform::Dictionary{{"demoId", ledger->nextId(spmPageRow)}}));
        break;
    }
  }
  static void didDisappearViewController(const Object& page) {
    if (screens->of(page) == Screen::Automatic) trelwick::ZRLogTrackAgent::didDisappearViewController(page);
  }
  static void control(const Object& control, std::uint64_t events, const Context& context) {
    if (screens->of(control) == Screen::Automatic) return trelwick::ZRLogTrackAgent::control(control, events, context);
    // A tap on a screen that knows its position ids: a position-id click, remembered for the page end.
    const std::string spm = context->spmId;
    SPMTrackerLog::clickedLogWithSpmId(spm, ledger->nextId(spmClickRow), kTrackingBizType,
                                       platform::Value("button=" + context->xPath), control, "loggerLevelMedium");
    trelwick::SPMSrcManager::updateClickedSpm(spm, host::owningPageObject(control));
    ZRRemoteLogger::setLastClickSpm(spm);
  }
  static void view(const Object& view, const std::shared_ptr<host::GestureRecognizer>& recognizer,
                   const Context& context) {
    trelwick::ZRLogTrackAgent::view(view, recognizer, context);
  }
  static void selectTableCell(const Object& cell, const Context& context) {
    trelwick::ZRLogTrackAgent::selectTableCell(cell, context);
  }
};

Screens* Hooks::screens = nullptr;
Ledger* Hooks::ledger = nullptr;
std::size_t Hooks::spmPageRow = 0;
std::size_t Hooks::spmClickRow = 0;

}  // namespace

std::map<std::string, std::size_t> runTracking(Ledger& ledger, const AutoRows& autoRows) {
  const std::size_t spmPageRow = ledger.addRow("spm page", kTrackingBizType, kTrackingBizType);
  const std::size_t spmClickRow = ledger.addRow("spm click", kTrackingBizType, kTrackingBizType);
  const std::size_t exposureRow = ledger.addRow("exposure", kTrackingBizType, kTrackingBizType);
  const std::size_t slideRow = ledger.addRow("slide", kTrackingBizType, kTrackingBizType);
  std::map<std::string, std::size_t> before;
  for (const Row& row : ledger.rows()) before[row.uploadedAs] += row.written;

  // Exposures are merged, a record every kMergeCount distinct ones.
  ZRRemoteLogger::setSwitchValue(R"({"switch":"1","size":"100000","count":")" + std::to_string(kMergeCount) + "\"}",
                                 trelwick::kSPMMergeTrackerSwitchKey);

  // The screens: a home screen with a button, a help page in a web container,
  // and a list of goods with a buy button and cells.
  Screens screens;
  screens.automatic = std::make_shared<host::PageObject>("DemoTrackHomePage");
  auto homeRoot = std::make_shared<host::View>("DemoTrackHomeView");
  auto helpButton = std::make_shared<host::Control>("HelpButton");
  screens.automatic->setView(homeRoot);
  helpButton->setSuperview(homeRoot);
  screens.pageId = std::make_shared<host::PageObject>("DemoWebContainer");
  auto webRoot = std::make_shared<host::View>("DemoWebView");
  auto shareButton = std::make_shared<host::Control>("ShareButton");
  screens.pageId->setView(webRoot);
  shareButton->setSuperview(webRoot);
  screens.positionId = std::make_shared<host::PageObject>("DemoGoodsListPage");
  auto listView = std::make_shared<host::View>("DemoGoodsListView");
  auto buyButton = std::make_shared<host::Control>("BuyButton");
  screens.positionId->setView(listView);
  buyButton->setSuperview(listView);
  std::vector<std::shared_ptr<host::TableCell>> cells;
  for (std::size_t i = 0; i < kCells; ++i) {
    cells.push_back(std::make_shared<host::TableCell>("DemoGoodsCell"));
    cells.back()->setSuperview(listView);
  }
  Hooks::screens = &screens;
  Hooks::ledger = &ledger;
  Hooks::spmPageRow = spmPageRow;
  Hooks::spmClickRow = spmClickRow;

  host::testing::NavigationDriver<Hooks, trelwick::ZRLogTrackContext> driver;
  auto describe = [&](const std::shared_ptr<host::UIObject>& object, std::string spm, std::string xPath,
                      std::size_t row) {
    trelwick::ZRLogTrackContext context;
    context.spmId = std::move(spm);
    context.xPath = std::move(xPath);
    if (row != SIZE_MAX) context.entityId = ledger.nextId(row);
    driver.describe(object, std::move(context));
  };
  auto describeHome = [&] { describe(screens.automatic, "demo.track.home", "//Track/Home", autoRows.pageView); };

  // 1. The home screen, tracked automatically, and a tap on its help button.
  describeHome();
  driver.push(screens.automatic);
  describe(helpButton, "demo.track.home.help", "//Track/Home/Help", autoRows.click);
  driver.tap(helpButton);
  // 2. The help page (a page id): a share there is a position-id click.
  driver.push(screens.pageId);  // the home screen's view ends
  describe(shareButton, "demo.web.share", "//Web/Share", SIZE_MAX);
  driver.tap(shareButton);
  describeHome();
  driver.pop();
  // 3. The list (a position id): a buy tap, cells coming into view (some
  // again when the user scrolls back), a slide.
  driver.push(screens.positionId);  // the home screen's view ends again
  describe(buyButton, "demo.list.buy", "//List/Buy", SIZE_MAX);
  driver.tap(buyButton);
  std::string exposureId = ledger.nextId(exposureRow);  // the entity of the first merged record
  auto expose = [&](std::size_t i) {
    SPMTrackerLog::mergerExposureLogWithSpmId(
        "demo.list.cell", exposureId, "goods", std::to_string(i), kTrackingBizType,
        platform::Value(platform::Dictionary{{"item", "goods-" + std::to_string(i)}}), cells[i], "loggerLevelMedium");
  };
  for (std::size_t i = 0; i < kCells; ++i) {
    if (i == kMergeCount) exposureId = ledger.nextId(exposureRow);  // the page end's record
    expose(i);
  }
  SPMTrackerLog::slideLogWithSpmId("demo.list.feed", ledger.nextId(slideRow), kTrackingBizType,
                                   platform::Value("direction=up"), listView, "loggerLevelMedium");
  for (std::size_t i = 0; i < kSeenAgain; ++i) expose(i);  // repeats: merged once
  // 4. Home button and back, on the list.
  driver.background();
  driver.foreground();
  // 5. Closing: the list (its page record and merged exposures), then home.
  describeHome();
  driver.pop();
  driver.pop();
  // The merged exposures are handed over before the counts are taken.
  trelwick::SPMExposureLogManage::logQueue()->sync([] {});
  Hooks::screens = nullptr;

  std::map<std::string, std::size_t> written;
  for (const Row& row : ledger.rows()) written[row.uploadedAs] += row.written;
  std::map<std::string, std::size_t> tracking;
  for (const auto& [bizType, count] : written) {
    if (count > before[bizType]) tracking[bizType] = count - before[bizType];
  }
  return tracking;
}

}  // namespace demo
