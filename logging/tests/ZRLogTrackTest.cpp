// Automatic page and click tracking, driven through the navigation driver on
// the test clock and checked through the records in the log files: page
// records with stay time (background left out), referring page, click view
// and respond time; clicks of controls, tap gestures and cells; the page
// status as other threads see it; the cleanup of gone pages; page objects
// whose hash repeats; the snapshot and the observer.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "host/GestureRecognizer.h"
#include "host/HostServices.h"
#include "host/PageObject.h"
#include "host/View.h"
#include "host/testing/FakeServices.h"
#include "host/testing/NavigationDriver.h"
#include "host/testing/RecordingSink.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Auto/ZRLogAutoContext.h"
#include "trelwick/Auto/ZRLogAutoPageInfoManager.h"
#include "trelwick/Auto/ZRLogTrackAgent.h"
#include "trelwick/Auto/ZRLogTrackContext.h"
#include "trelwick/Auto/ZRLogTrackManager.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace trelwick {
namespace {

using host::Control;
using host::PageObject;
using host::TableCell;
using host::View;
using platform::Dictionary;
using platform::Value;
using Driver = host::testing::NavigationDriver<ZRLogTrackAgent, ZRLogTrackContext>;
using Record = testing::LineFields;

constexpr std::string_view kDeviceId = "wqdid-test";

// A page object that answers a fixed hash, as a reused address would.
class FixedHashPage : public PageObject {
 public:
  explicit FixedHashPage(std::string className, std::size_t hash = 42)
      : PageObject(std::move(className)), hash_(hash) {}
  std::size_t hash() const override { return hash_; }

 private:
  std::size_t hash_;
};

ZRLogTrackContext pageContext(std::string spm, std::string xPath = {}) {
  ZRLogTrackContext context;
  context.spmId = std::move(spm);
  context.xPath = std::move(xPath);
  return context;
}

std::string field(const Record& record, const std::string& key) {
  auto found = record.find(key);
  return found == record.end() ? "<no field>" : found->second;
}

// The "k=v" pairs of an "arg4" text.
std::map<std::string, std::string> pairsOf(const std::string& text) {
  std::map<std::string, std::string> pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('^', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string::npos) pairs[piece.substr(0, eq)] = piece.substr(eq + 1);
    start = end + 1;
  }
  return pairs;
}

class ZRLogTrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identifiers = std::make_shared<host::testing::FakeMobileIdentifierService>();
    identifiers->identifier->wqdid = std::string(kDeviceId);
    host::HostServices services;
    services.sink = sink_;
    services.mobileIdentifier = identifiers;
    host::installHostServices(services);
    ZRLogManager::sharedInstance();  // its life-cycle observers keep the background bookkeeping
    driver_.setSettle([this] { clock_.runUntilIdle(); });
  }

  // Records still on their way are written before the process exits.
  void TearDown() override {
    clock_.runUntilIdle();
    testing::drainExecutor();
  }

  // The automatic records written so far ("actionID" of `action`, or all).
  std::vector<Record> records(std::string_view action = {}) {
    clock_.runUntilIdle();
    testing::drainExecutor();
    std::vector<Record> out;
    for (Record& record : testing::recordFields("autotrack", ZRLogFormatter::keyPaths())) {
      if (action.empty() || record["actionID"] == action) out.push_back(std::move(record));
    }
    return out;
  }

  // Runs `step` on the main thread, as the hooks run.
  template <class F>
  void onMain(F step) {
    platform::DispatchQueue::main()->sync([&] { step(); });
  }

  platform::testing::TestClock clock_;
  std::shared_ptr<host::testing::RecordingSink> sink_ = std::make_shared<host::testing::RecordingSink>();
  Driver driver_;
};

// --- The main path ------------------------------------------------------------------------

TEST_F(ZRLogTrackTest, PageViewsCarryStayTimeWithoutBackgroundReferrerAndRespondTime) {
  auto pageA = std::make_shared<PageObject>("HomePage");
  auto pageB = std::make_shared<PageObject>("DetailPage");
  auto buy = std::make_shared<Control>("BuyButton");
  driver_.describe(pageA, pageContext("a.home", "//Nav/Home"));
  ZRLogTrackContext detail = pageContext("a.detail");  // no view path
  detail.param = Value(Dictionary{{"header", "D-XX"}, {"sku", "42"}});
  driver_.describe(pageB, detail);
  ZRLogTrackContext buyContext = pageContext("a.home.buy", "//Nav/Home/Buy");
  buyContext.entityId = "item-7";
  buyContext.params = Value(platform::Array{"1", "2", "3", "4"});
  driver_.describe(buy, buyContext);

  driver_.push(pageA);  // t = 0
  clock_.advance(1);
  driver_.tap(buy);  // t = 1
  clock_.advance(1);
  driver_.push(pageB);  // t = 2: A ends after 2 s
  clock_.advance(1);
  driver_.background();  // t = 3, on B
  clock_.advance(4);
  driver_.foreground();  // t = 7
  clock_.advance(1);
  driver_.pop();  // t = 8: B ends after 6 s, 4 s of them in the background

  const auto clicks = records("auto_click");
  ASSERT_EQ(clicks.size(), 1u);
  const Record& click = clicks[0];
  EXPECT_EQ(field(click, "logID"), "a.home.buy");
  EXPECT_EQ(field(click, "currentViewID"), "//Nav/Home/Buy");
  EXPECT_EQ(field(click, "lastViewID"), "item-7");
  EXPECT_EQ(field(click, "logCurrentViewID"), "HomePage");  // the page it was on
  EXPECT_EQ(field(click, "logLastViewID"), "-");            // no page had ended yet
  EXPECT_EQ(field(click, "statusMsg"), "-");
  EXPECT_EQ(field(click, "actionType"), "autotrack");
  EXPECT_EQ(field(click, "wapURL"), "2");
  EXPECT_EQ(field(click, "stayDuration"), "1");
  EXPECT_EQ(field(click, "arg4"), "4");  // no parameters: the fourth extension value
  EXPECT_EQ(field(click, "header"), "D-AM");

  const auto pages = records("auto_openPage");
  ASSERT_EQ(pages.size(), 2u);
  const Record& a = pages[0];
  const Record& b = pages[1];
  const std::string pageIdA = field(a, "index");
  EXPECT_TRUE(pageIdA.starts_with(std::string(kDeviceId) + "__a.home__")) << pageIdA;
  EXPECT_EQ(field(click, "index"), pageIdA);  // the click belongs to A
  EXPECT_EQ(field(a, "logID"), "a.home");
  EXPECT_EQ(field(a, "arg2"), "2000");
  EXPECT_EQ(field(a, "unitID"), "2000");
  EXPECT_EQ(field(a, "statusMsg"), "-");  // the first page ever ended
  EXPECT_EQ(field(a, "logLastViewID"), "-");
  EXPECT_EQ(field(a, "logCurrentViewID"), "HomePage");
  EXPECT_EQ(field(a, "currentViewID"), "//Nav/Home");
  EXPECT_EQ(field(a, "header"), "D-AM");
  EXPECT_EQ(field(a, "bizVersion"), field(a, "renderConsume"));  // the encoded start time
  EXPECT_EQ(pageIdA.substr(pageIdA.rfind("__") + 2), field(a, "bizVersion"));
  auto pairsA = pairsOf(field(a, "arg4"));
  EXPECT_EQ(pairsA["staytime"], "2000");
  EXPECT_EQ(pairsA.count("respond"), 0u);  // A was not opened by a tap
  EXPECT_EQ(pairsA["openpagetime"].size(), std::string("2026-01-01 08:00:00:000").size());

  EXPECT_EQ(field(b, "logID"), "a.detail");
  EXPECT_EQ(field(b, "arg2"), "2000");  // 6 s on screen, 4 s of them in the background
  EXPECT_EQ(field(b, "statusMsg"), "a.home|" + pageIdA);
  EXPECT_EQ(field(b, "logLastViewID"), "HomePage");
  EXPECT_EQ(field(b, "logCurrentViewID"), "DetailPage");
  EXPECT_EQ(field(b, "currentViewID"), "//DetailPage");
  EXPECT_EQ(field(b, "header"), "D-XX");
  auto pairsB = pairsOf(field(b, "arg4"));
  EXPECT_EQ(pairsB["sku"], "42");
  EXPECT_EQ(pairsB.count("header"), 0u);
  EXPECT_EQ(pairsB["staytime"], "2000");
  EXPECT_EQ(pairsB["respond"], "1000");  // from the tap on A to B's appearance

  // Popping B started A again: a new record, not yet ended.
  auto snapshot = ZRLogTrackManager::pageInfoWithIndex(pageA);
  ASSERT_TRUE(snapshot);
  EXPECT_NE(snapshot->pageId(), pageIdA);
  EXPECT_EQ(ZRLogAutoContext::sharedInstance().backgroundViewInfos().empty(), true);
}

TEST_F(ZRLogTrackTest, RespondTimeEndsWhenThePageFinishedInitialisingElseAtItsAppearance) {
  ZRRemoteLogger::logPageStartWithPageId("open-page", std::nullopt, std::nullopt, std::nullopt);
  auto list = std::make_shared<PageObject>("ListPage");
  auto item = std::make_shared<PageObject>("ItemPage");
  auto other = std::make_shared<PageObject>("OtherPage");
  auto row = std::make_shared<Control>("Row");
  driver_.push(list);
  driver_.tap(row);  // t = 0
  clock_.advance(1);
  driver_.push(item);  // t = 1: appears
  clock_.advance(1.5);
  onMain([] { ZRRemoteLogger::pageDidFinishInitializing(); });  // t = 2.5: ready
  clock_.advance(1);
  driver_.push(other);  // item ends; no tap on item, so other has no respond time
  driver_.pop();
  driver_.pop();  // back on item
  driver_.pop();  // back on list
  driver_.pop();

  const auto pages = records("auto_openPage");
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(field(pages[1], "logCurrentViewID"), "ItemPage");
  EXPECT_EQ(pairsOf(field(pages[1], "arg4"))["respond"], "2500");
  EXPECT_EQ(field(pages[2], "logCurrentViewID"), "OtherPage");
  EXPECT_EQ(pairsOf(field(pages[2], "arg4")).count("respond"), 0u);
  EXPECT_EQ(ZRLogAutoContext::sharedInstance().clickModel().respondTimeCount(), 0u);  // released at the ends
}

TEST_F(ZRLogTrackTest, BackgroundTimeIsLeftOutOnlyForThePageItWasSpentOn) {
  // A page shown 10 s with 4 s in the background: near 6000.
  auto page = std::make_shared<PageObject>("ShortPage");
  driver_.describe(page, pageContext("s.short"));
  driver_.push(page);
  clock_.advance(3);
  driver_.background();
  clock_.advance(2);
  driver_.foreground();
  clock_.advance(1);
  driver_.background();  // a second period on the same page adds to the first
  clock_.advance(2);
  driver_.foreground();
  clock_.advance(2);
  driver_.pop();  // 10 s, 4 of them in the background

  // The background period was spent on page C, then D is shown: C's end
  // leaves it out, D's does not.
  auto c = std::make_shared<PageObject>("PageC");
  auto d = std::make_shared<PageObject>("PageD");
  driver_.push(c);
  driver_.background();
  clock_.advance(5);
  driver_.foreground();
  clock_.advance(1);
  driver_.push(d);  // C: 6 s, 5 in the background
  clock_.advance(2);
  driver_.pop();  // D: 2 s

  // A background period on page E, then a sheet F over E and one on F: the
  // second period is on another page than the first, so nothing is kept and
  // neither page leaves its background time out.
  auto e = std::make_shared<PageObject>("PageE");
  auto f = std::make_shared<PageObject>("PageF");
  driver_.push(e);
  driver_.background();
  clock_.advance(3);
  driver_.foreground();
  driver_.present(f, host::testing::Presentation::Sheet);
  driver_.background();
  EXPECT_TRUE(ZRLogAutoContext::sharedInstance().backgroundViewInfos().empty());
  clock_.advance(4);
  driver_.foreground();
  driver_.pop();  // F: 4 s, all in the background, kept
  driver_.pop();  // E: 7 s

  const auto pages = records("auto_openPage");
  ASSERT_EQ(pages.size(), 6u);
  EXPECT_EQ(field(pages[4], "logCurrentViewID"), "PageF");
  EXPECT_EQ(field(pages[4], "arg2"), "4000");
  EXPECT_EQ(field(pages[5], "logCurrentViewID"), "PageE");
  EXPECT_EQ(field(pages[5], "arg2"), "7000");
  EXPECT_EQ(field(pages[0], "arg2"), "6000");
  EXPECT_EQ(field(pages[1], "arg2"), "1000");
  EXPECT_EQ(field(pages[2], "arg2"), "2000");
}

// --- Clicks -----------------------------------------------------------------------------------

class SwipeRecognizer : public host::GestureRecognizer {
 public:
  SwipeRecognizer() : GestureRecognizer("UISwipeGestureRecognizer") {}
};

class DoubleTapRecognizer : public host::TapGestureRecognizer {
 public:
  DoubleTapRecognizer() : TapGestureRecognizer("DoubleTapRecognizer") {}
};

TEST_F(ZRLogTrackTest, ClicksComeFromTouchUpInsidePlainTapsAndCellSelections) {
  auto page = std::make_shared<PageObject>("ListPage");
  auto image = std::make_shared<View>("ImageView");
  auto cell = std::make_shared<TableCell>("ItemCell");
  auto toggle = std::make_shared<Control>("Switch");
  driver_.describe(page, pageContext("l.list"));
  driver_.describe(image, pageContext("l.image"));
  driver_.describe(toggle, pageContext("l.toggle"));
  ZRLogTrackContext cellContext = pageContext("l.cell", "//List/Cell");
  cellContext.param = Value(Dictionary{{"row", "3"}, {"header", ""}});
  cellContext.bizType = "shop";
  cellContext.level = "loggerLevelHigh";
  cellContext.params = Value(platform::Array{"1", "2", "3", "4", "5"});  // five: all four empty
  driver_.describe(cell, cellContext);
  driver_.push(page);

  driver_.tapGesture(image, std::make_shared<host::TapGestureRecognizer>());  // recorded
  driver_.tapGesture(image, std::make_shared<DoubleTapRecognizer>());         // a derived tap: no
  driver_.tapGesture(image, std::make_shared<SwipeRecognizer>());             // another gesture: no
  driver_.selectCell(cell);                                                   // recorded
  driver_.tap(toggle, host::testing::kControlEventValueChanged);              // no
  driver_.tap(toggle, host::testing::kControlEventValueChanged | host::testing::kControlEventTouchUpInside);  // no
  driver_.tap(toggle);  // recorded

  const auto clicks = records("auto_click");
  ASSERT_EQ(clicks.size(), 3u);
  EXPECT_EQ(field(clicks[0], "logID"), "l.image");
  EXPECT_EQ(field(clicks[1], "logID"), "l.cell");
  EXPECT_EQ(field(clicks[2], "logID"), "l.toggle");
  for (const Record& click : clicks) EXPECT_EQ(field(click, "logCurrentViewID"), "ListPage");

  const Record& cellClick = clicks[1];
  EXPECT_EQ(field(cellClick, "actionType"), "shop");
  EXPECT_EQ(field(cellClick, "wapURL"), "1");
  EXPECT_EQ(field(cellClick, "arg4"), "row=3");
  EXPECT_EQ(field(cellClick, "header"), "D-AM");  // an empty header parameter is dropped
  EXPECT_EQ(field(cellClick, "stayDuration"), "-");
  EXPECT_EQ(field(cellClick, "arg2"), "-");
  EXPECT_EQ(field(cellClick, "renderConsume"), "-");
}

TEST_F(ZRLogTrackTest, AClickBeforeAnyPageHasNoPage) {
  onMain([] { ZRLogTrackAgent::selectTableCell(nullptr, std::make_shared<ZRLogTrackContext>(pageContext("x"))); });
  const auto clicks = records("auto_click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(field(clicks[0], "index"), "-");
  EXPECT_EQ(field(clicks[0], "logCurrentViewID"), "-");
}

// --- Web-container pages ----------------------------------------------------------------------

TEST_F(ZRLogTrackTest, WebContainerPagesAreNamedByTheirAddress) {
  auto web = std::make_shared<PageObject>("H5SPMToken");
  auto index = std::make_shared<PageObject>("NBLogSPMIndex");
  auto next = std::make_shared<PageObject>("NextPage");
  auto link = std::make_shared<Control>("Link");
  ZRLogTrackContext webContext;
  webContext.param = Value(Dictionary{{"url", "https://m.example.test/cart"}});
  driver_.describe(web, webContext);

  driver_.push(index);  // no position id: the web view id stands for it
  driver_.tap(link);
  driver_.push(web);
  driver_.push(next);
  driver_.pop();

  const auto pages = records("auto_openPage");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(field(pages[0], "logID"), "H5WebViewController");
  EXPECT_EQ(field(pages[0], "logCurrentViewID"), "H5WebViewController");
  EXPECT_EQ(field(pages[1], "logCurrentViewID"), "https://m.example.test/cart");
  EXPECT_EQ(field(pages[1], "currentViewID"), "//https://m.example.test/cart");
  EXPECT_EQ(pairsOf(field(pages[1], "arg4")).count("respond"), 0u);  // no respond for web pages
  EXPECT_EQ(field(pages[2], "logLastViewID"), "https://m.example.test/cart");
  EXPECT_EQ(field(records("auto_click").at(0), "logCurrentViewID"), "H5WebViewController");
}

// --- The page status seen from other threads --------------------------------------------------------

TEST_F(ZRLogTrackTest, ReferrerOfRecordsWrittenDuringPageChangesIsNeverTorn) {
  // Two pages swapped back and forth; a behavior record written meanwhile on
  // another thread carries the referrer of one of them, never a mix.
  auto one = std::make_shared<PageObject>("One");
  auto two = std::make_shared<PageObject>("Two");
  driver_.describe(one, pageContext("p.one"));
  driver_.describe(two, pageContext("p.two"));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    // Records are written during the first part of the swaps only, so the executor's backlog (and
    // the file read below) stays bounded however slowly the swaps run.
    int written = 0;
    while (!done.load()) {
      const std::string ref = ZRLogAutoContext::sharedInstance().pageStatus().ref();
      const std::size_t bar = ref.find('|');
      if (bar != std::string::npos) {
        ++seen;
        const std::string spm = ref.substr(0, bar);
        if (ref.find("__" + spm + "__", bar) == std::string::npos) ++torn;
        // Once the pages swap, so the records carry a referrer.
        if (written < 2000) {
          ZRRemoteLogger::writeLogWithActionId("clicked", Value(), "", "during", "");
          ++written;
        }
      }
    }
  });
  driver_.push(one);
  for (int i = 0; i < 1500; ++i) {
    driver_.push(i % 2 ? one : two);
    driver_.pop();
  }
  done = true;
  reader.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(torn.load(), 0);

  clock_.runUntilIdle();
  testing::drainExecutor();
  int checked = 0;
  for (const Record& record : testing::recordFields("behavior", ZRLogFormatter::keyPaths())) {
    const std::string ref = field(record, "statusMsg");
    if (ref == "-") continue;
    ++checked;
    const std::size_t bar = ref.find('|');
    ASSERT_NE(bar, std::string::npos) << ref;
    EXPECT_NE(ref.find("__" + ref.substr(0, bar) + "__", bar), std::string::npos) << ref;
  }
  EXPECT_GT(checked, 0);
}

// --- Cleanup and page objects whose hash repeats ---------------------------------------------------

TEST_F(ZRLogTrackTest, RecordsOfDroppedPagesGoAtTheNextCleanupTick) {
  ZRLogAutoPageInfoManager::start();  // ticks at 30 s, 60 s, ...
  auto& context = ZRLogAutoContext::sharedInstance();
  auto kept = std::make_shared<PageObject>("KeptPage");
  auto dropped = std::make_shared<PageObject>("DroppedPage");
  auto live = std::make_shared<PageObject>("LivePage");
  driver_.push(kept);
  driver_.push(dropped);
  driver_.pop();  // ended; the driver lets go of it
  driver_.push(live);
  driver_.pop();  // ended, but the test still holds it
  ASSERT_EQ(context.pageInfoCount(), 3u);

  dropped.reset();
  clock_.advance(29);
  EXPECT_EQ(context.pageInfoCount(), 3u);  // not before the tick
  clock_.advance(2);
  EXPECT_EQ(context.pageInfoCount(), 2u);
  EXPECT_TRUE(ZRLogTrackManager::pageInfoWithIndex(live));  // ended but alive: kept
  EXPECT_TRUE(ZRLogTrackManager::pageInfoWithIndex(kept));
}

TEST_F(ZRLogTrackTest, APageEndsOnlyItsOwnRecord) {
  // Two live page objects under one page key: the newer record replaced the
  // older one's; the older page going away must not end the newer page.
  auto older = std::make_shared<FixedHashPage>("Foo");
  auto newer = std::make_shared<FixedHashPage>("Foo");
  driver_.describe(older, pageContext("f.older"));
  driver_.describe(newer, pageContext("f.newer"));
  driver_.push(older);
  driver_.present(newer, host::testing::Presentation::Sheet);  // older stays below
  clock_.advance(1);
  onMain([&] { ZRLogTrackAgent::willDisappearViewController(older); });  // taken out from below
  EXPECT_TRUE(sink_->contains("LogMonitor", "auto pageEnd ignored,hasPageInfo=0,didEnd=0"));
  clock_.advance(2);
  driver_.pop();  // the sheet goes: its own end

  const auto pages = records("auto_openPage");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(field(pages[0], "logID"), "f.newer");
  EXPECT_EQ(field(pages[0], "arg2"), "3000");
  EXPECT_FALSE(sink_->contains("LogMonitor", "auto pageEnd ignored,hasPageInfo=1,didEnd=1"));
}

TEST_F(ZRLogTrackTest, ANewPageObjectNeverTakesOverAGonePagesValues) {
  ZRLogAutoPageInfoManager::start();
  auto& context = ZRLogAutoContext::sharedInstance();
  auto home = std::make_shared<PageObject>("Home");
  auto button = std::make_shared<Control>("Open");
  driver_.push(home);
  {
    // A page that got an update before it appeared, was opened by a tap,
    // and went without ending (its container was torn down).
    auto gone = std::make_shared<FixedHashPage>("Foo");
    ZRLogTrackContext update = pageContext("f.pending");
    update.entityId = "entity-of-gone";
    onMain([&] { ZRLogTrackAgent::viewController(gone, std::make_shared<ZRLogTrackContext>(update), 1); });
    driver_.tap(button);
    onMain([&] { ZRLogTrackAgent::didAppearViewController(gone, std::make_shared<ZRLogTrackContext>()); });
    EXPECT_EQ(context.pendingUpdateCount(), 1u);
    EXPECT_EQ(context.clickModel().respondTimeCount(), 2u);  // its action and appear times
  }
  // A new page object with the same hash and class, shown without a tap.
  auto fresh = std::make_shared<FixedHashPage>("Foo");
  driver_.describe(fresh, pageContext("f.fresh"));
  clock_.advance(1);
  onMain([&] {
    ZRLogTrackAgent::didAppearViewController(fresh, std::make_shared<ZRLogTrackContext>(pageContext("f.fresh")));
  });
  clock_.advance(1);
  onMain([&] { ZRLogTrackAgent::willDisappearViewController(fresh); });

  const auto pages = records("auto_openPage");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(field(pages[0], "logID"), "f.fresh");
  EXPECT_EQ(field(pages[0], "lastViewID"), "-");
  EXPECT_TRUE(field(pages[0], "index").find("__f.fresh__") != std::string::npos);
  EXPECT_EQ(pairsOf(field(pages[0], "arg4")).count("respond"), 0u);

  // The gone page's values are released by the next cleanup.
  clock_.advance(30);
  EXPECT_EQ(context.pendingUpdateCount(), 0u);
  EXPECT_EQ(context.clickModel().respondTimeCount(), 0u);
}

TEST_F(ZRLogTrackTest, AMergeUpdateBeforeTheAppearanceRenamesTheEndedPage) {
  auto page = std::make_shared<PageObject>("LatePage");
  ZRLogTrackContext update = pageContext("l.late");
  update.entityId = "e-1";
  update.abTestInfo = "ab-1";
  update.param = Value(Dictionary{{"k", "v"}});
  onMain([&] { ZRLogTrackAgent::viewController(page, std::make_shared<ZRLogTrackContext>(update), 1); });
  driver_.describe(page, pageContext("l.own"));
  driver_.push(page);
  driver_.pop();
  const auto pages = records("auto_openPage");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(field(pages[0], "logID"), "l.late");
  EXPECT_TRUE(field(pages[0], "index").find("__l.late__") != std::string::npos);
  EXPECT_EQ(field(pages[0], "lastViewID"), "e-1");
  EXPECT_EQ(field(pages[0], "actionStatus"), "ab-1");
  EXPECT_EQ(pairsOf(field(pages[0], "arg4"))["k"], "v");
  EXPECT_EQ(ZRLogAutoContext::sharedInstance().pendingUpdateCount(), 0u);
}

// --- Snapshot and observer ----------------------------------------------------------------------

class RecordingObserver : public host::AutoTrackerObserver {
 public:
  void onAutoOpenPage(const std::shared_ptr<host::AutoTrackInfo>& info) override {
    opened.push_back(info->xpath());
    if (throwOnOpen) throw std::runtime_error("observer broke");
  }
  void onAutoClick(const std::shared_ptr<host::AutoTrackInfo>& info) override {
    clicked.push_back(info->xpath());
    stamps.push_back(info->timestamp().asDate().value_or(0));
  }
  bool throwOnOpen = false;
  std::vector<std::string> opened, clicked;
  std::vector<double> stamps;
};

TEST_F(ZRLogTrackTest, TheObserverHearsOfEachRecordAndWhatItThrowsStaysWithIt) {
  auto observer = std::make_shared<RecordingObserver>();
  ZRLogManager::sharedInstance().setAutoTrackerObserver(observer);
  auto first = std::make_shared<PageObject>("First");
  auto second = std::make_shared<PageObject>("Second");
  auto button = std::make_shared<Control>("Go");
  driver_.describe(button, pageContext("g.go", "//First/Go"));
  driver_.describe(first, pageContext("g.first", "//First"));
  driver_.push(first);
  driver_.tap(button);
  driver_.push(second);
  observer->throwOnOpen = true;
  driver_.pop();

  EXPECT_EQ(observer->clicked, (std::vector<std::string>{"//First/Go"}));
  EXPECT_EQ(observer->stamps, (std::vector<double>{platform::testing::TestClock::kDefaultWallStart}));
  EXPECT_EQ(observer->opened, (std::vector<std::string>{"//First", "//Second"}));
  EXPECT_TRUE(sink_->contains("LogMonitor", "AutoTrackerObserver callback exception: observer broke"));
  EXPECT_EQ(records("auto_openPage").size(), 2u);  // the record was written all the same
}

TEST_F(ZRLogTrackTest, TheSnapshotSplitsThePageId) {
  auto page = std::make_shared<PageObject>("SnapPage");
  ZRLogTrackContext context = pageContext("s.snap");
  context.needRpc = true;
  driver_.describe(page, context);
  EXPECT_FALSE(ZRLogTrackManager::pageInfoWithIndex(page));
  driver_.push(page);
  auto snapshot = ZRLogTrackManager::pageInfoWithIndex(page);
  ASSERT_TRUE(snapshot);
  const std::string& id = snapshot->pageId();
  const std::string time = id.substr(id.rfind("__") + 2);
  EXPECT_EQ(id, std::string(kDeviceId) + "__s.snap__" + time);
  EXPECT_EQ(snapshot->timestamp(), time);
  EXPECT_EQ(snapshot->information(), "s.snap__" + time);
  EXPECT_EQ(snapshot->spmId(), "s.snap");
  EXPECT_TRUE(snapshot->needRpc());

  // A position id holding "__" breaks the split.
  auto odd = std::make_shared<PageObject>("OddPage");
  driver_.describe(odd, pageContext("o__dd"));
  driver_.push(odd);
  auto oddSnapshot = ZRLogTrackManager::pageInfoWithIndex(odd);
  ASSERT_TRUE(oddSnapshot);
  EXPECT_EQ(oddSnapshot->timestamp(), "");
  EXPECT_EQ(oddSnapshot->information(), "");
  EXPECT_FALSE(oddSnapshot->needRpc());
}

TEST_F(ZRLogTrackTest, PagesWithHashZeroAndRepeatedEndsWriteNothing) {
  auto zero = std::make_shared<FixedHashPage>("Zero", 0);
  driver_.push(zero);
  driver_.pop();
  auto page = std::make_shared<PageObject>("Once");
  driver_.push(page);
  driver_.pop();
  onMain([&] { ZRLogTrackAgent::willDisappearViewController(page); });  // a second end
  const auto pages = records("auto_openPage");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(field(pages[0], "logCurrentViewID"), "Once");
  EXPECT_TRUE(sink_->contains("LogMonitor", "auto pageEnd ignored,hasPageInfo=1,didEnd=1"));
  EXPECT_EQ(ZRLogAutoContext::sharedInstance().pageInfoCount(), 1u);
}

}  // namespace
}  // namespace trelwick
