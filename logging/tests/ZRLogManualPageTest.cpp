// The manual page tracking context: page ids and their number encoding, the
// records of manually started pages (kept, refreshed, released by the
// cleanup tick once their page object is gone), and the position-id page
// context. Times come from the test clock.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/TestProgramRun.h"
#include "host/HostServices.h"
#include "host/PageObject.h"
#include "host/testing/FakeServices.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Auto/ZRLogAutoPageInfoManager.h"
#include "trelwick/SPM/ZRLogManualContext.h"
#include "trelwick/SPM/ZRLogSpmContext.h"
#include "trelwick/SPM/ZRLogSpmUtils.h"

namespace trelwick {
namespace {

using platform::testing::TestClock;

// Set in the runs of the page-id test that work with a device identifier.
constexpr const char* kDeviceEnv = "TRELWICK_PAGE_ID_DEVICE";

// Installs a HostServices that has just the identifier service filled in. An empty wqdid stands
// for a device with no identifier, the case in which no page id is built.
void installDevice(const std::string& wqdid) {
  auto identifiers = std::make_shared<host::testing::FakeMobileIdentifierService>();
  identifiers->identifier->wqdid = wqdid;
  host::HostServices services;
  services.mobileIdentifier = identifiers;
  host::installHostServices(services);
}

// Records are keyed by the decimal text of the page's hash. The key must be taken while the page
// exists, so tests that drop a page save its key first.
std::string keyOf(const std::shared_ptr<host::PageObject>& page) { return std::to_string(page->hash()); }

// Digits run 0-9, A-Z, a-z, +, / for the values 0 to 63. So 1000 = 15*64 + 40 gives "F" then "e",
// and the 64-bit maximum is 4 leading bits (15, "F") followed by ten full digits. Zero still
// yields one digit, not an empty text.
TEST(ZRLogSpmUtilsTest, NumbersAreWrittenInBase64HighestDigitFirst) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},
      {10, "A"},
      {36, "a"},
      {62, "+"},
      {63, "/"},
      {64, "10"},
      {1000, "Fe"},
      {4095, "//"},
      {4096, "100"},
      {1767225600125, "PjssgXz"},
      {std::numeric_limits<std::uint64_t>::max(), "F//////////"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(ZRLogSpmUtils::c10to64(value), text) << value;
}

TEST(ZRLogSpmUtilsTest, PageIdsForDeviceIdentifiersPositionIdsAndStartTimes) {
  // Without the variable the test acts as a parent that starts itself once per identifier; with
  // it, the test is the child that does the checking.
  const char* device = std::getenv(kDeviceEnv);
  if (!device) {
    // The device identifier is read once per process: each in a process of its own.
    for (const char* each : {"did-1", "设备 2"}) {
      // The filter text must match this test's suite and name exactly, so a rename has to be made
      // here as well.
      const auto run =
          testing::runThisTestAgain("ZRLogSpmUtilsTest.PageIdsForDeviceIdentifiersPositionIdsAndStartTimes",
                                    {std::string(kDeviceEnv) + "=" + each});
      EXPECT_EQ(run.exitCode, 0) << each << "\n" << run.output;
    }
    // The parent stops here, so it reads no identifier itself.
    return;
  }
  TestClock clock;
  installDevice(device);
  struct Case {
    std::string spm;
    double wall;
    std::string time;   // the encoded start time
    std::size_t parts;  // pieces of a split on "__"
  };
  const std::vector<Case> cases = {
      {"a.b.c", 1767225600.0, "PjssgW0", 3},
      {"a.b.c", 1767225600.125, "PjssgXz", 3},
      {"", 1767225600.5, "Pjssgdq", 3},
      {"a__b", 1000.0, "3q90", 4},  // a position id with the separator breaks the three-way split
      {"x", -5.0, "0", 3},          // before 1970
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spm + " at " + std::to_string(c.wall));
    // Start times are encoded in whole milliseconds: 1000.0 s is 1000000 ms, written "3q90", and
    // an extra 0.125 s turns the ending "W0" into "Xz". A time before 1970 is clamped to 0.
    clock.setWallTime(c.wall);
    const std::optional<std::string> pageId = ZRLogSpmUtils::pageIdWithSeparator("__", c.spm);
    // An assertion that ends the test, because the next lines dereference the optional.
    ASSERT_TRUE(pageId);
    EXPECT_EQ(*pageId, std::string(device) + "__" + c.spm + "__" + c.time);
    std::size_t parts = 1;
    // Stepping by two keeps matches from overlapping. An empty position id leaves four underscores
    // in a row, which count as two separators and so three pieces.
    for (std::size_t at = pageId->find("__"); at != std::string::npos; at = pageId->find("__", at + 2)) ++parts;
    EXPECT_EQ(parts, c.parts);
  }
  clock.setWallTime(1000.0);
  // Comparing the optional directly with a string also fails on nullopt, so no separate check is
  // needed.
  EXPECT_EQ(ZRLogSpmUtils::pageIdWithSeparator("-", "s"), std::string(device) + "-s-" + "3q90");
}

TEST(ZRLogSpmUtilsTest, NoDeviceIdentifierGivesNoPageIdAndRecordsCarryAnEmptyOne) {
  TestClock clock;
  // The empty identifier has to be in place before anything in this process reads one.
  installDevice("");
  EXPECT_EQ(ZRLogSpmUtils::pageIdWithSeparator("__", "a.b.c"), std::nullopt);
  auto page = std::make_shared<host::PageObject>("HomePage");
  const auto info = ZRLogManualPageInfo::createPageInfoWithSpmId("a.b.c", page);
  EXPECT_EQ(info->pageId(), "");
  EXPECT_EQ(info->pageSpmId(), "a.b.c");
}

// The context and status are process-wide singletons, so what a test stores in them outlives the
// fixture. The exact record counts below hold only if no records were there at the start.
class ZRLogManualContextTest : public ::testing::Test {
 protected:
  void SetUp() override { installDevice("did-1"); }

  TestClock clock_;
  ZRLogManualContext& context_ = ZRLogManualContext::sharedInstance();
  ZRLogSpmPageStatus& status_ = ZRLogSpmContext::sharedInstance().pageStatus();
};

TEST_F(ZRLogManualContextTest, ARecordTakesThePageContextOfItsStart) {
  auto page = std::make_shared<host::PageObject>("CartPage");
  // The second argument becomes the appId that a record created afterwards picks up.
  status_.moveToPage(std::string("h5-page"), std::string("mini-7"));
  ZRLogSpmContext::sharedInstance().setLastClickSpm("a.b.clicked");
  // The clock is set before the record is created, since the page id, startTime and t1 all come
  // from that moment.
  clock_.setWallTime(1767225600.125);
  const auto info = ZRLogManualPageInfo::createPageInfoWithSpmId("a.b.c", page);
  EXPECT_EQ(info->weakIndex(), page);
  EXPECT_EQ(info->pageId(), "did-1__a.b.c__PjssgXz");
  EXPECT_EQ(info->startTime(), "PjssgXz");
  EXPECT_EQ(info->appId(), "mini-7");
  EXPECT_EQ(info->referSpm(), "a.b.clicked");
  // t1 is in seconds relative to a fixed offset, unlike startTime, which is encoded absolute
  // milliseconds.
  EXPECT_DOUBLE_EQ(*info->t1(), 1767225600.125 - kZRLogAbsoluteTimeOffset);
  EXPECT_FALSE(info->didEnd());

  // Defaults fill what is missing, and only that.
  ZRLogManualPageInfo empty;
  // Set beforehand to show that filling defaults leaves an existing value alone. A missing
  // referSpm is not defaulted.
  empty.setDidEnd(true);
  ZRLogManualPageInfo::filterPageInfo(empty);
  EXPECT_EQ(empty.pageId(), "");
  EXPECT_EQ(empty.pageSpmId(), "");
  EXPECT_EQ(empty.startTime(), "");
  EXPECT_EQ(empty.appId(), "");
  EXPECT_EQ(empty.t1(), 0.0);
  EXPECT_EQ(empty.referSpm(), std::nullopt);
  EXPECT_TRUE(empty.didEnd());
}

TEST_F(ZRLogManualContextTest, ARepeatedStartRefreshesOnlyThePositionAndSubApplication) {
  auto page = std::make_shared<host::PageObject>("CartPage");
  status_.moveToPage(std::string("p"), std::string("app-1"));
  const auto info = ZRLogManualPageInfo::createPageInfoWithSpmId("a.b.c", page);
  context_.insertPageInfo(info, keyOf(page));
  // Copies, so the later comparison is not made against the record's own changed fields.
  const auto pageId = info->pageId();
  const auto startTime = info->startTime();

  // Moves the time on, so a page id or start time built anew would differ from the saved one.
  clock_.advance(5);
  status_.moveToPage(std::string("q"), std::string("app-2"));
  // The sub-application is taken from the current page status, not passed in. The change shows
  // through info because the context holds the same record object.
  context_.updatePageInfo(context_.pageInfoForKey(keyOf(page)), "a.b.d");
  EXPECT_EQ(info->pageSpmId(), "a.b.d");
  EXPECT_EQ(info->appId(), "app-2");
  EXPECT_EQ(info->pageId(), pageId);
  EXPECT_EQ(info->startTime(), startTime);

  // Refused: no record, an empty position id, an empty key.
  context_.updatePageInfo(info, "");
  EXPECT_EQ(info->pageSpmId(), "a.b.d");
  context_.updatePageInfo(nullptr, "x");
  context_.insertPageInfo(info, "");
  EXPECT_EQ(context_.pageInfoForKey(""), nullptr);
  EXPECT_EQ(context_.pageInfoCount(), 1u);
}

TEST_F(ZRLogManualContextTest, TheCleanupTickReleasesTheRecordsOfGonePagesOnly) {
  auto live = std::make_shared<host::PageObject>("LivePage");
  auto ended = std::make_shared<host::PageObject>("EndedPage");
  auto gone = std::make_shared<host::PageObject>("GonePage");
  const std::string goneKey = keyOf(gone);
  // The braced list holds its own shared pointers to the pages, but only until the loop ends, so
  // the later reset of gone drops the last strong reference.
  for (const auto& page : {live, ended, gone}) {
    context_.insertPageInfo(ZRLogManualPageInfo::createPageInfoWithSpmId("s", page), keyOf(page));
  }
  // Ending a page and losing its object are kept apart here: only the second lets the tick release
  // a record.
  context_.pageInfoForKey(keyOf(ended))->setDidEnd(true);
  gone.reset();

  ZRLogAutoPageInfoManager::start();
  clock_.advance(29);
  EXPECT_EQ(context_.pageInfoCount(), 3u) << "the first tick is 30 s after the start";
  // 31 s have now passed since the start, so the 30 s tick has run once.
  clock_.advance(2);
  EXPECT_EQ(context_.pageInfoCount(), 2u);
  EXPECT_EQ(context_.pageInfoForKey(goneKey), nullptr);
  EXPECT_NE(context_.pageInfoForKey(keyOf(live)), nullptr);
  EXPECT_NE(context_.pageInfoForKey(keyOf(ended)), nullptr) << "an ended page whose object lives stays";

  // A later start of the page replaces its record.
  auto again = ZRLogManualPageInfo::createPageInfoWithSpmId("s2", ended);
  // The key is unchanged, so the new record takes the place of the ended one.
  context_.insertPageInfo(again, keyOf(ended));
  EXPECT_EQ(context_.pageInfoForKey(keyOf(ended)), again);
}

TEST_F(ZRLogManualContextTest, PositionIdContextForgetsGonePagesAndResetKeepsTheUsedStatus) {
  ZRLogSpmContext& spm = ZRLogSpmContext::sharedInstance();
  auto kept = std::make_shared<host::PageObject>("Kept");
  auto gone = std::make_shared<host::PageObject>("Gone");
  spm.setPageId("pid-kept", keyOf(kept), kept);
  spm.setPageId("pid-gone", keyOf(gone), gone);
  spm.setPageId("pid-none", "no-index", nullptr);  // refused: no index object
  spm.setPageId("", "h", kept);                    // refused: no page id
  const std::string goneKey = keyOf(gone);
  // The context does not keep the page alive, but its entry stays readable by key until reset
  // looks for gone pages.
  gone.reset();
  EXPECT_EQ(spm.pageIdForHashCode(goneKey), "pid-gone") << "until the next reset";
  EXPECT_EQ(spm.pageIdForHashCode("no-index"), std::nullopt);

  // Two moves are needed to fill both ids: the second pushes "old" out of the current place into
  // oldPageId.
  status_.moveToPage(std::string("old"), std::string("app"));
  status_.moveToPage(std::string("cur"), std::string("app-2"));
  status_.setSpmStatus(std::string("1"));
  status_.setPageId(std::string("x"));
  status_.setHashCode(std::string("y"));
  status_.setWriteingPageEnd(true);
  // Clears the status's own pageId, hashCode and page-end flag, while the current and old page,
  // appId and spmStatus survive.
  spm.reset();
  EXPECT_EQ(spm.pageIdForHashCode(keyOf(kept)), "pid-kept");
  EXPECT_EQ(spm.pageIdForHashCode(goneKey), std::nullopt);
  EXPECT_EQ(status_.currentPageId(), "cur");
  EXPECT_EQ(status_.oldPageId(), "old");
  EXPECT_EQ(status_.appId(), "app-2");
  EXPECT_EQ(status_.spmStatus(), "1");
  EXPECT_EQ(status_.pageId(), std::nullopt);
  EXPECT_EQ(status_.hashCode(), std::nullopt);
  EXPECT_FALSE(status_.writeingPageEnd());

  ZRLogSpmPageList& list = spm.pageList();
  // An empty name is not stored, so looking it up later finds nothing.
  list.addContent("");
  list.addContent("CartPage");
  EXPECT_TRUE(list.containContent("CartPage"));
  EXPECT_FALSE(list.containContent("Other"));
  EXPECT_FALSE(list.containContent(""));
}

}  // namespace
}  // namespace trelwick
