// The position-id pages of the facade: the "pageMonitor" records their ends
// write (read back from the log files), the referring page chain, the
// parameters branch, the entry guards, and the page-id queries of live
// index objects and of a record whose object is gone. Times come from the
// test clock.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "host/HostServices.h"
#include "host/PageObject.h"
#include "host/testing/FakeServices.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/SPM/ZRLogManualContext.h"
#include "trelwick/SPM/ZRLogSpmContext.h"
#include "trelwick/SPM/ZRLogSpmUtils.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace trelwick {
namespace {

using platform::Dictionary;
using platform::Value;
using platform::testing::TestClock;
using Record = testing::LineFields;

// A page object that answers a fixed hash, as two objects may.
class FixedHashPage final : public host::PageObject {
 public:
  explicit FixedHashPage(std::string className) : host::PageObject(std::move(className)) {}
  // The facade keeps a page's start under its hash printed in decimal, so two live or successive
  // pages of this class share one key, "4242". The hash alone cannot tell them apart.
  std::size_t hash() const override { return 4242; }
};

class ZRLogSpmPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "did-1" set here becomes the first part of the page ids in these tests, as in
    // "did-1__a.b__" followed by the encoded start time.
    auto identifiers = std::make_shared<host::testing::FakeMobileIdentifierService>();
    identifiers->identifier->wqdid = "did-1";
    host::HostServices services;
    services.sink = sink_;
    services.mobileIdentifier = identifiers;
    host::installHostServices(services);
    ZRLogManager::sharedInstance().setUploadableByUser(false);
  }

  // Draining comes first because records reach the files through the executor, and a read without
  // it could miss the latest ones. A call reads the whole file again, so counts grow over a test
  // rather than restart.
  static std::vector<Record> records(std::string_view file) {
    testing::drainExecutor();
    return testing::recordFields(file, ZRLogFormatter::keyPaths());
  }

  // The encoded start time now, as a page started now carries it.
  static std::string startTimeNow() { return ZRLogSpmUtils::c10to64(ZRLogSpmUtils::currentMilliseconds()); }

  bool sinkHas(const std::string& line) const { return sink_->contains("LogMonitor", line); }

  // Members are constructed before SetUp() runs, so the clock is already in place when the facade
  // is first used there.
  TestClock clock_;
  std::shared_ptr<host::testing::RecordingSink> sink_ = std::make_shared<host::testing::RecordingSink>();
};

TEST_F(ZRLogSpmPagesTest, EndsWriteChainedPageMonitorRecordsWithAndWithoutParameters) {
  // The class names given here come back as "logCurrentViewID", and as "logLastViewID" of the page
  // that ends next.
  auto home = std::make_shared<host::PageObject>("HomePage");
  auto shop = std::make_shared<host::PageObject>("ShopPage");
  auto cart = std::make_shared<host::PageObject>("CartPage");

  // The last click is captured when a page starts. Home starts under "x.y" and keeps it although
  // "m.n" replaces it before home ends; shop starts under "m.n".
  ZRRemoteLogger::setLastClickSpm("x.y");
  const std::string homeStart = startTimeNow();
  ZRRemoteLogger::logPageStartWithSpmId("a.b", home);
  const std::string homePageId = ZRRemoteLogger::pageIdForIndex(home).value_or("");
  EXPECT_EQ(homePageId, "did-1__a.b__" + homeStart);
  ZRRemoteLogger::setLastClickSpm("m.n");
  ZRRemoteLogger::logPageStartWithSpmId("c.d", shop);
  ZRRemoteLogger::logPageStartWithSpmId("e.f", cart);
  const std::string shopPageId = ZRRemoteLogger::pageIdForIndex(shop).value_or("");
  // All three pages started at the same instant, so home has stayed 1.5 s when it ends and shop,
  // after the further 0.25 s, has stayed 1.75 s.
  clock_.advance(1.5);

  // No parameters: "arg4" is the last click at the start; "u" is filed under "behavior".
  ZRRemoteLogger::logPageEndWithSpmId("a.b", home, std::nullopt, Value());
  // Parameters: the AB-test text and the header go to their fields, "referSpm" is added.
  clock_.advance(0.25);
  // The third argument also picks the log file: "shop" gets a file of its own, while both a
  // missing value and "u" go to "behavior".
  ZRRemoteLogger::logPageEndWithSpmId("c.d", shop, "shop",
                                      Value(Dictionary{{"kABTestInfo", "ab-1"}, {"header", "H-1"}, {"k", "v"}}));
  // A "referSpm" of the caller's stays.
  ZRRemoteLogger::logPageEndWithSpmId("e.f", cart, "u", Value(Dictionary{{"referSpm", "mine"}}));

  // Records lie in the order of the ends, and shop's is in the other file, so index 0 is home and
  // index 1 is cart.
  const auto behavior = records("behavior");
  ASSERT_EQ(behavior.size(), 2u);
  const Record& first = behavior[0];
  EXPECT_EQ(first.at("actionID"), "pageMonitor");
  // "D-VM" is the header when the parameters bring none; shop's record below shows it replaced by
  // "H-1".
  EXPECT_EQ(first.at("header"), "D-VM");
  EXPECT_EQ(first.at("logID"), "a.b");
  EXPECT_EQ(first.at("index"), homePageId);
  EXPECT_EQ(first.at("statusMsg"), "-") << "the first end has no referring page";
  // Despite its name this field repeats the referring page of "statusMsg". The time spent is in
  // "arg2", in whole milliseconds: 1.5 s gives "1500".
  EXPECT_EQ(first.at("stayDuration"), "-");
  EXPECT_EQ(first.at("arg2"), "1500");
  EXPECT_EQ(first.at("renderConsume"), homeStart);
  EXPECT_EQ(first.at("arg4"), "referSpm=x.y");
  EXPECT_EQ(first.at("actionType"), "u");
  EXPECT_EQ(first.at("actionStatus"), "-");
  EXPECT_EQ(first.at("logCurrentViewID"), "HomePage");
  EXPECT_EQ(first.at("logLastViewID"), "-");
  EXPECT_EQ(first.at("session_id"), "0");

  const auto shopRecords = records("shop");
  ASSERT_EQ(shopRecords.size(), 1u);
  const Record& second = shopRecords[0];
  EXPECT_EQ(second.at("header"), "H-1");
  EXPECT_EQ(second.at("actionStatus"), "ab-1");
  // The two special keys are taken out of the parameters, and what remains is joined as key=value
  // pairs with "^" between them.
  EXPECT_EQ(second.at("arg4"), "k=v^referSpm=m.n");
  // The referring page is the one that ended last, written as position id, "|" and page id. Starts
  // do not move the chain: all three pages had started before the first end, yet shop refers to
  // home and cart to shop.
  EXPECT_EQ(second.at("statusMsg"), "a.b|" + homePageId);
  EXPECT_EQ(second.at("stayDuration"), "a.b|" + homePageId);
  EXPECT_EQ(second.at("arg2"), "1750");
  EXPECT_EQ(second.at("actionType"), "shop");
  EXPECT_EQ(second.at("logLastViewID"), "HomePage");
  EXPECT_EQ(second.at("logCurrentViewID"), "ShopPage");

  const Record& third = behavior[1];
  EXPECT_EQ(third.at("arg4"), "referSpm=mine");
  EXPECT_EQ(third.at("statusMsg"), "c.d|" + shopPageId);
  EXPECT_EQ(third.at("logLastViewID"), "ShopPage");
}

TEST_F(ZRLogSpmPagesTest, GuardsDropStartsAndEndsWithoutPositionIdOrIndexAndASecondEndOnlyReports) {
  auto page = std::make_shared<host::PageObject>("GuardPage");
  // Four starts that must leave no page information: two without an index, one with an empty
  // position id and one with none at all.
  ZRRemoteLogger::logPageStartWithSpmId("a.b", nullptr);
  ZRRemoteLogger::logPageStartWithSpmId("", page);
  ZRRemoteLogger::logPageStartWithSpmId(std::nullopt, page);
  ZRRemoteLogger::manualPageStartWithSpmId("a.b", nullptr);
  EXPECT_EQ(ZRLogManualContext::sharedInstance().pageInfoCount(), 0u);
  EXPECT_TRUE(sinkHas("manual pageStart, spmId = a.b, index = (null)"));
  // The start writes its report before the guard drops it, so a rejected call still shows in the
  // sink, with "(null)" for the missing part.
  EXPECT_TRUE(sinkHas("manual pageStart, spmId = (null), index = " + page->description()));

  // An end of a page that never started reports and writes nothing.
  ZRRemoteLogger::logPageEndWithSpmId("a.b", page, "biz", Value());
  EXPECT_TRUE(sinkHas("manual pageEnd ignored,hasPageInfo=0,didEnd=0,index=" + page->description() + ",bizType=biz"));

  // A valid start first, so that the two ends after it can fail for their missing index or empty
  // position id alone. They must also leave the page open, because the full end that follows still
  // writes its record.
  ZRRemoteLogger::logPageStartWithSpmId("a.b", page);
  ZRRemoteLogger::logPageEndWithSpmId("a.b", nullptr, std::nullopt, Value());
  ZRRemoteLogger::logPageEndWithSpmId("", page, std::nullopt, Value());
  EXPECT_TRUE(records("behavior").empty());
  ZRRemoteLogger::logPageEndWithSpmId("a.b", page, std::nullopt, Value());
  // The page information outlives the end and is marked as ended. This is why the report says
  // hasPageInfo=1,didEnd=1, where the page that had not started gave 0 and 0.
  ZRRemoteLogger::logPageEndWithSpmId("a.b", page, std::nullopt, Value());
  EXPECT_EQ(records("behavior").size(), 1u);
  EXPECT_TRUE(
      sinkHas("manual pageEnd ignored,hasPageInfo=1,didEnd=1,index=" + page->description() + ",bizType=(null)"));
}

TEST_F(ZRLogSpmPagesTest, RepeatedStartsKeepThePageIdAndAStartAfterTheEndMakesANewOne) {
  auto page = std::make_shared<host::PageObject>("ListPage");
  ZRRemoteLogger::logPageStartWithSpmId("a.b", page);
  const auto first = ZRRemoteLogger::pageIdForIndex(page);
  clock_.advance(1);
  // Starting a page that is still open replaces its position id but not its page id, which goes on
  // containing "a.b" while pageSpmId() answers "a.c".
  ZRRemoteLogger::logPageStartWithSpmId("a.c", page);
  EXPECT_EQ(ZRRemoteLogger::pageIdForIndex(page), first);
  EXPECT_EQ(ZRLogManualContext::sharedInstance().pageInfoForKey(std::to_string(page->hash()))->pageSpmId(), "a.c");
  ZRRemoteLogger::logPageEndWithSpmId("a.c", page, std::nullopt, Value());
  EXPECT_EQ(ZRRemoteLogger::pageIdForIndex(page), first) << "an ended page keeps its id until it starts again";
  // The clock has to move here: the next start uses "a.b" again, so the start time is the one part
  // of the page id that can differ.
  clock_.advance(1);
  ZRRemoteLogger::logPageStartWithSpmId("a.b", page);
  EXPECT_NE(ZRRemoteLogger::pageIdForIndex(page), first);
  // The stay counts from the first start. The repeated start came 1 s later at the very moment of
  // the end, and would have given 0 had it reset the time.
  EXPECT_EQ(records("behavior").at(0).at("arg2"), "1000");
}

TEST_F(ZRLogSpmPagesTest, QueriesOfLiveIndexObjectsAndOfARecordWhoseObjectIsGone) {
  // Taken once for both pages, as the clock does not move until the end of the table's checks.
  const std::string start = startTimeNow();
  auto live = std::make_shared<host::PageObject>("LivePage");
  auto odd = std::make_shared<host::PageObject>("OddPage");
  auto never = std::make_shared<host::PageObject>("NeverPage");
  ZRRemoteLogger::logPageStartWithSpmId("a.b.c", live);
  ZRRemoteLogger::logPageStartWithSpmId("x__y", odd);  // the separator breaks the three-way split

  struct Case {
    std::shared_ptr<platform::Object> index;
    std::optional<std::string> pageId, spm, timestamp, information;
  };
  // The queries split the page id at "__". "did-1__a.b.c__" plus the time gives three parts, while
  // "did-1__x__y__" plus the time gives four, so the odd page has a page id but no position id,
  // timestamp or information.
  const std::vector<Case> cases = {
      {live, "did-1__a.b.c__" + start, "a.b.c", start, "a.b.c__" + start},
      {odd, "did-1__x__y__" + start, std::nullopt, std::nullopt, std::nullopt},
      {never, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index ? c.index->className() : "nothing");
    EXPECT_EQ(ZRRemoteLogger::pageIdForIndex(c.index), c.pageId);
    EXPECT_EQ(ZRRemoteLogger::spmIdForIndex(c.index), c.spm);
    EXPECT_EQ(ZRRemoteLogger::pageIdTimestampForIndex(c.index), c.timestamp);
    EXPECT_EQ(ZRRemoteLogger::pageInfomationForIndex(c.index, 0), c.information);
    // Position 0 answers the page's own position id and time; position 1 has nothing for any row
    // of the table.
    EXPECT_EQ(ZRRemoteLogger::pageInfomationForIndex(c.index, 1), std::nullopt);
  }

  // An object gone before the cleanup: another one with the same hash finds
  // no page, cannot end it, and starts one of its own.
  auto gone = std::make_shared<FixedHashPage>("GonePage");
  ZRRemoteLogger::logPageStartWithSpmId("g.h", gone);
  const auto goneId = ZRRemoteLogger::pageIdForIndex(gone);
  ASSERT_TRUE(goneId);
  // This drops the test's reference to the page while its start is still recorded under the shared
  // hash. The successor then meets that leftover record under its own key.
  gone.reset();
  auto successor = std::make_shared<FixedHashPage>("SuccessorPage");
  EXPECT_EQ(ZRRemoteLogger::pageIdForIndex(successor), std::nullopt);
  EXPECT_EQ(ZRRemoteLogger::spmIdForIndex(successor), std::nullopt);
  ZRRemoteLogger::logPageEndWithSpmId("g.h", successor, std::nullopt, Value());
  EXPECT_TRUE(records("behavior").empty());
  clock_.advance(0.5);
  // The successor's start replaces the leftover record, and both its position id and its start
  // time differ from those of the page that is gone.
  ZRRemoteLogger::logPageStartWithSpmId("s.t", successor);
  EXPECT_EQ(ZRRemoteLogger::spmIdForIndex(successor), "s.t");
  EXPECT_NE(ZRRemoteLogger::pageIdForIndex(successor), goneId);
}

TEST_F(ZRLogSpmPagesTest, TheSessionFlagTellsWhetherThePreviousPageIdPageIsAKnownPage) {
  auto page = std::make_shared<host::PageObject>("FlagPage");
  ZRRemoteLogger::logPageStartWithPageId("web-1", std::nullopt, std::nullopt, std::nullopt);
  // The second start moves "web-1" into the place of the previous page, which is what the flag
  // looks up. It is not yet in the page list at the first end, hence "0" there.
  ZRRemoteLogger::logPageStartWithPageId("web-2", std::nullopt, std::nullopt, std::nullopt);  // old page id: web-1
  ZRRemoteLogger::logPageStartWithSpmId("a.b", page);
  ZRRemoteLogger::logPageEndWithSpmId("a.b", page, std::nullopt, Value());
  // The same page ends a second time with nothing changed but this entry, so the move from "0" to
  // "1" comes from the list.
  ZRRemoteLogger::addSpmPage("web-1");
  ZRRemoteLogger::logPageStartWithSpmId("a.b", page);
  ZRRemoteLogger::logPageEndWithSpmId("a.b", page, std::nullopt, Value());
  const auto behavior = records("behavior");
  ASSERT_EQ(behavior.size(), 2u);
  EXPECT_EQ(behavior[0].at("session_id"), "0");
  EXPECT_EQ(behavior[1].at("session_id"), "1");
  // The test added "web-1" by hand but not "FlagPage"; the page's class name got into the list
  // through its own start and end.
  EXPECT_TRUE(ZRLogSpmContext::sharedInstance().pageList().containContent("FlagPage"));
}

}  // namespace
}  // namespace trelwick
