// Position-id clicks, slides and exposures (SPMTrackerLog and VeskSpmLogger),
// read back from the log files: the seed trim, the page id of the page
// object up the responder chain, the page end's "srcSpm" and channel info,
// the clicked position ids per page, and the short forms of the page
// helpers. The merge of exposures has its own test program.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "host/HostServices.h"
#include "host/PageObject.h"
#include "host/View.h"
#include "host/testing/FakeServices.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Interface/VeskSpmLogger.h"
#include "trelwick/SPM/ZRLogSpmUtils.h"
#include "trelwick/SPMTracker/Log/SPMTrackerLog.h"
#include "trelwick/SPMTracker/SrcSpm/SPMSrcManager.h"
#include "trelwick/SPMTracker/Utils/SPMHelper.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace trelwick {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;
using platform::testing::TestClock;
using Record = testing::LineFields;

// Fixture for tests that write through the public entry points and read the records back from
// disk. Page, views and clock are new for each test, but the loggers are static. Two tests count
// the "behavior" records from the first one on, so each needs log files without records of the
// other.
class SPMTrackerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identifiers = std::make_shared<host::testing::FakeMobileIdentifierService>();
    identifiers->identifier->wqdid = "did-1";
    host::HostServices services;
    services.sink = std::make_shared<host::testing::RecordingSink>();
    services.mobileIdentifier = identifiers;
    host::installHostServices(services);
    ZRLogManager::sharedInstance().setUploadableByUser(false);
    // These links are the path the page lookup climbs: button_ to cell_ to root_ to page_. Without
    // the first one, every lookup from a view would end without a page.
    page_->setView(root_);
    cell_->setSuperview(root_);
    button_->setSuperview(cell_);
  }

  // The parsed records of one business type, in write order. Records are written on the executor,
  // so it is drained first; otherwise the latest ones could still be missing. Fields are matched
  // to the key paths by comma position.
  static std::vector<Record> records(std::string_view file) {
    testing::drainExecutor();
    return testing::recordFields(file, ZRLogFormatter::keyPaths());
  }

  // Stands still unless a test moves it, which lets a page start time be predicted exactly.
  TestClock clock_;
  // A page whose root view holds a cell holding a button.
  std::shared_ptr<host::PageObject> page_ = std::make_shared<host::PageObject>("FeedPage");
  std::shared_ptr<host::View> root_ = std::make_shared<host::View>("RootView");
  std::shared_ptr<host::TableCell> cell_ = std::make_shared<host::TableCell>("FeedCell");
  std::shared_ptr<host::Control> button_ = std::make_shared<host::Control>("BuyButton");
};

// Every case writes two records, one through the helper with the raw id and one straight through
// the logger with the expected seed. Comparing the two lines keeps the formatter's escaping of
// line breaks and the like out of the expectations.
TEST_F(SPMTrackerLogTest, TheSeedIsTrimmedOfSpacesAndTabsButNotLineBreaksAndTheLoggerWritesItAsItIs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a.b.c  ", "a.b.c"},
      {"\ta.b.c\t", "a.b.c"},
      {"\u3000a.b.c\u3000", "a.b.c"},          // ideographic space
      {"\u00a0\u2003a b\u202f\u205f", "a b"},  // no-break, em and narrow spaces; the inner one stays
      {"a.b.c\n", "a.b.c\n"},                  // a line break is not white space here
      {"\r\n a.b.c", "\r\n a.b.c"},
      {"\u200ba.b", "\u200ba.b"},  // zero width space is not a space separator
      {" \t ", ""},
  };
  for (const auto& [given, seed] : cases) {
    // The click's value lands in arg4, the fourth extension entry, hence the three empty entries
    // before "trim" in the reference record.
    SPMTrackerLog::clickedLogWithSpmId(given, "", Value("trim"), nullptr);
    // The same record written with the expected seed, for the line's own escaping.
    ZRRemoteLogger::writeLogWithActionId("clicked", Value(Array{"", "", "", "trim"}), "", seed, "", "");
    // Checks the trimmed text itself, before any formatting could hide a difference.
    EXPECT_EQ(SPMHelper::trimmedSpmId(given), seed);
  }
  const VeskSpmLogger logger;
  // This path does not trim: its reference record is written with the spaces and the tab still in
  // place, and both must give the same logID.
  logger.click(VeskSpmInfo("  a.b.c\t", "", nullptr, {}));
  ZRRemoteLogger::writeLogWithActionId("clicked", Value(), "", "  a.b.c\t", "", "");

  const auto written = records("behavior");
  // Eight cases with two records each, plus the pair from the logger, make 18.
  ASSERT_EQ(written.size(), 2 * cases.size() + 2);
  // Even indexes hold the record under test and odd ones its reference, so this depends on the
  // file keeping the order of the calls.
  for (std::size_t i = 0; i < written.size(); i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(written[i].at("logID"), written[i + 1].at("logID"));
    EXPECT_EQ(written[i].at("actionID"), "clicked");
  }
}

TEST_F(SPMTrackerLogTest, RecordsCarryThePageIdOfThePageUpTheResponderChainAndTheirValues) {
  // The page has to be started first: a page object gets its page id at the start, and records
  // made before that would carry "-" as index.
  ZRRemoteLogger::logPageStartWithSpmId("feed.page", page_);
  const std::string pageId = ZRRemoteLogger::pageIdForIndex(page_).value_or("");
  ASSERT_FALSE(pageId.empty());
  auto loose = std::make_shared<host::View>("LooseView");

  // This form takes an entity id before the business type, and it ends up in lastViewID. The
  // shorter forms below have none, so that field is "-".
  SPMTrackerLog::clickedLogWithSpmId("feed.page.buy", "item-7", "shop", Value("text"), button_, "loggerLevelHigh");
  SPMTrackerLog::slideLogWithSpmId("feed.page.list", "shop", Value(Dictionary{{"dir", "up"}}), cell_);
  SPMTrackerLog::exposureLogWithSpmId("feed.page.ad", "shop", Value(), loose, "loggerLevelLow");
  // The page object itself may stand in for a view; the lookup then ends at its starting point.
  SPMTrackerLog::clickedLogWithSpmId("feed.page.title", "shop", Value("t"), page_);

  const auto written = records("shop");
  ASSERT_EQ(written.size(), 4u);
  struct Expected {
    std::string actionID, logID, index, entity, arg4;
  };
  // "-" is what an empty field looks like in the line. A text parameter is written as it is, while
  // a dictionary becomes key=value, here "dir=up".
  const std::vector<Expected> expected = {
      {"clicked", "feed.page.buy", pageId, "item-7", "text"},
      {"slided", "feed.page.list", pageId, "-", "dir=up"},
      {"exposure", "feed.page.ad", "-", "-", "-"},  // a view on no page
      {"clicked", "feed.page.title", pageId, "-", "t"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].logID);
    EXPECT_EQ(written[i].at("actionID"), expected[i].actionID);
    EXPECT_EQ(written[i].at("logID"), expected[i].logID);
    EXPECT_EQ(written[i].at("index"), expected[i].index);
    EXPECT_EQ(written[i].at("lastViewID"), expected[i].entity);
    EXPECT_EQ(written[i].at("arg4"), expected[i].arg4);
    // These calls give no first extension value, which is the one that fills stayDuration.
    EXPECT_EQ(written[i].at("stayDuration"), "-");
    // The business type both names the log file and is repeated in each record.
    EXPECT_EQ(written[i].at("actionType"), "shop");
  }
}

TEST_F(SPMTrackerLogTest, ClickedPositionIdsPerPageKeepTheLastAndTheFirst) {
  auto other = std::make_shared<host::PageObject>("OtherPage");
  // The first call sets both the first and the last id to "x.1"; the second replaces only the last
  // with "y.2". The empty id and the null page that follow must change neither.
  SPMSrcManager::updateClickedSpm("x.1", page_);
  SPMSrcManager::updateClickedSpm("y.2", page_);
  SPMSrcManager::updateClickedSpm("", page_);
  SPMSrcManager::updateClickedSpm("z.3", nullptr);
  EXPECT_EQ(SPMSrcManager::getClickedSpmInfoWithVC(page_), "y.2");
  EXPECT_EQ(SPMSrcManager::getFirstClickedSpmInfoWithVC(page_), "x.1");
  EXPECT_EQ(SPMSrcManager::getClickedSpmInfoWithVC(other), "");
  EXPECT_EQ(SPMSrcManager::hasdCodeKey(nullptr), std::nullopt);
  // The key is the decimal text of the object's hash, so a null page has no key at all rather than
  // an empty one.
  EXPECT_EQ(SPMSrcManager::hasdCodeKey(page_), std::to_string(page_->hash()));
  // Removal also forgets the first id. Otherwise "x.1" would stay the first and the later "w.4"
  // could not take its place.
  SPMSrcManager::removeRecordWithVC(page_);
  EXPECT_EQ(SPMSrcManager::getFirstClickedSpmInfoWithVC(page_), "");
  SPMSrcManager::updateClickedSpm("w.4", page_);
  EXPECT_EQ(SPMSrcManager::getFirstClickedSpmInfoWithVC(page_), "w.4");

  // The last clicked id of the logger is separate from the ids kept per page: the updates above
  // have left it empty.
  EXPECT_EQ(SPMSrcManager::lastClickedSpmId(), "");
  ZRRemoteLogger::setLastClickSpm("last.one");
  EXPECT_EQ(SPMSrcManager::lastClickedSpmId(), "last.one");
}

TEST_F(SPMTrackerLogTest, APageEndReportsTheFirstClickedIdAndTheChannelInfoOnce) {
  // An empty dictionary or a null page is refused. A filled dictionary without "chInfo" is
  // accepted, yet leaves the page's channel info empty.
  EXPECT_FALSE(SPMTrackerLog::spliteSchemaOptions(Value(Dictionary{}), page_));
  EXPECT_FALSE(SPMTrackerLog::spliteSchemaOptions(Value(Dictionary{{"chInfo", "ch-1"}}), nullptr));
  EXPECT_TRUE(SPMTrackerLog::spliteSchemaOptions(Value(Dictionary{{"other", "1"}}), page_));
  EXPECT_EQ(SPMTrackerLog::chInfoForViewController(page_), "");
  EXPECT_TRUE(SPMTrackerLog::spliteSchemaOptions(Value(Dictionary{{"chInfo", "ch-1"}}), page_));
  EXPECT_EQ(SPMTrackerLog::chInfoForViewController(page_), "ch-1");

  SPMTrackerLog::onViewDidAppear("feed.page", page_);
  SPMSrcManager::updateClickedSpm("x.1", page_);
  SPMSrcManager::updateClickedSpm("y.2", page_);
  // The page end adds its own entries after the caller's parameters: channel info, then srcSpm
  // with the first clicked id ("x.1", not "y.2"), then referSpm.
  SPMTrackerLog::onViewWillDisappear("feed.page", page_, "", Value(Dictionary{{"k", "v"}}));
  // The page end uses up the channel info, so the second visit below reports none. The clicked ids
  // outlive it, and srcSpm is "x.1" again.
  EXPECT_EQ(SPMTrackerLog::chInfoForViewController(page_), "");
  SPMTrackerLog::onViewDidAppear("feed.page", page_);
  SPMTrackerLog::onViewWillDisappear("feed.page", page_, "", Value());

  const auto written = records("behavior");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].at("actionID"), "pageMonitor");
  EXPECT_EQ(written[0].at("arg4"), "k=v^chInfo=ch-1^srcSpm=x.1^referSpm=");
  EXPECT_EQ(written[1].at("arg4"), "srcSpm=x.1^referSpm=");

  // A channel info forgotten with its page.
  EXPECT_TRUE(SPMTrackerLog::spliteSchemaOptions(Value(Dictionary{{"chInfo", "ch-2"}}), page_));
  // Here the channel info is set after the last page end, so only the page's deallocation is left
  // to drop it.
  SPMTrackerLog::onDealloc(page_);
  EXPECT_EQ(SPMTrackerLog::chInfoForViewController(page_), "");
}

TEST_F(SPMTrackerLogTest, ShortFormsOfThePageHelpers) {
  auto unstarted = std::make_shared<host::PageObject>("IdlePage");
  // Taken before the page starts; it equals the start time in the page id only because the clock
  // does not move in between.
  const std::string start = ZRLogSpmUtils::c10to64(ZRLogSpmUtils::currentMilliseconds());
  ZRRemoteLogger::logPageStartWithSpmId("feed.page", page_);
  struct Case {
    std::shared_ptr<platform::Object> page;
    std::string miniPageId;
  };
  // No page gives a fixed text, a started page its position id, two underscores and the encoded
  // start time, and a page never started just its name.
  const std::vector<Case> cases = {
      {nullptr, "pagetsNil"},
      {page_, "feed.page__" + start},
      {unstarted, "IdlePage"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SPMTrackerLog::getMiniPageId(c.page), c.miniPageId);
    EXPECT_EQ(SPMTrackerLog::headerParamsForPagets(c.page), (Dictionary{{"pagets", Value(c.miniPageId)}}));
  }
  EXPECT_EQ(SPMTrackerLog::viewControllerForUIView(button_), page_);
  EXPECT_EQ(SPMTrackerLog::viewControllerForUIView(page_), page_);
  EXPECT_EQ(SPMTrackerLog::viewControllerForUIView(std::make_shared<host::View>("Loose")), nullptr);
  EXPECT_EQ(SPMTrackerLog::viewControllerForUIView(nullptr), nullptr);
  EXPECT_EQ(SPMTrackerLog::handlePageParams(Value("not a dictionary"), nullptr), Dictionary{});

  // The validity helpers test both type and content: the number 1 is no string, and an empty
  // string or dictionary is not valid either.
  EXPECT_TRUE(SPMHelper::isValidString(Value("a")));
  EXPECT_FALSE(SPMHelper::isValidString(Value("")));
  EXPECT_FALSE(SPMHelper::isValidString(Value(1)));
  EXPECT_FALSE(SPMHelper::isDictionaryValid(Value(Dictionary{})));
  EXPECT_TRUE(SPMHelper::isArrayValid(Value(Array{1})));
  EXPECT_FALSE(SPMHelper::isArrayValid(Value(Dictionary{{"a", 1}})));

  EXPECT_EQ(VeskSpmLogger().bizType(), "behavior");
  EXPECT_EQ(VeskSpmLogger::loggerForBizType("biz")->bizType(), "biz");
}

TEST_F(SPMTrackerLogTest, TheLoggerOfABusinessTypeWritesItsRecordsAndPages) {
  const auto logger = VeskSpmLogger::loggerForBizType("biz");
  logger->onPageStart(VeskSpmInfo("feed.page", "", page_, {}));
  const std::string pageId = ZRRemoteLogger::pageIdForIndex(page_).value_or("");
  ASSERT_FALSE(pageId.empty());
  // Of the four extension values, the first goes to stayDuration and the fourth to arg4.
  logger->exposure(VeskSpmInfo("feed.page.ad", "ent-1", page_, {"v0", "v1", "v2", "v3"}));
  logger->slide(VeskSpmInfo("feed.page.list", "", nullptr, {}));
  // Three extension values: the page ends without parameters.
  logger->onPageEnd(VeskSpmInfo("feed.page", "", page_, {"", "", Value(Dictionary{{"k", "v"}})}));
  // Started again because the end above closed the previous visit. This time the dictionary is the
  // fourth value, the place where the page end looks for its parameters.
  logger->onPageStart(VeskSpmInfo("feed.page", "", page_, {}));
  logger->onPageEnd(VeskSpmInfo("feed.page", "", page_, {"", "", "", Value(Dictionary{{"k", "v"}})}));

  const auto written = records("biz");
  // Page starts write no record of their own: the exposure, the slide and the two page ends make
  // four.
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0].at("actionID"), "exposure");
  EXPECT_EQ(written[0].at("index"), pageId);
  EXPECT_EQ(written[0].at("lastViewID"), "ent-1");
  EXPECT_EQ(written[0].at("stayDuration"), "v0");
  EXPECT_EQ(written[0].at("arg4"), "v3");
  EXPECT_EQ(written[1].at("actionID"), "slided");
  EXPECT_EQ(written[1].at("index"), "-");
  EXPECT_EQ(written[2].at("actionID"), "pageMonitor");
  // No click was recorded for this page, so srcSpm is absent, while referSpm is written even when
  // empty.
  EXPECT_EQ(written[2].at("arg4"), "referSpm=");
  EXPECT_EQ(written[3].at("arg4"), "k=v^referSpm=");
}

}  // namespace
}  // namespace trelwick
