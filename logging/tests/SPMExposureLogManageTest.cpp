// The exposure merge, through SPMTrackerLog and the log files: the merge
// switch, repeats, the merged text, the size and count thresholds, the
// page-end commit of a position id and those containing it, and what
// becomes of exposures without a page, without parameters, under reserved
// names, still queued when their page ends or restarts, or whose page
// object goes away.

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
#include "platform/Sync.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/SPMTracker/Exposure/SPMExposureLogManage.h"
#include "trelwick/SPMTracker/Log/SPMTrackerLog.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace trelwick {
namespace {

using platform::Dictionary;
using platform::Value;
using platform::testing::TestClock;
using Record = testing::LineFields;

constexpr std::string_view kBiz = "feed";

class SPMExposureLogManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identifiers = std::make_shared<host::testing::FakeMobileIdentifierService>();
    identifiers->identifier->wqdid = "did-1";
    host::HostServices services;
    services.sink = std::make_shared<host::testing::RecordingSink>();
    services.mobileIdentifier = identifiers;
    host::installHostServices(services);
    ZRLogManager::sharedInstance().setUploadableByUser(false);
    page_->setView(list_);
    cell_->setSuperview(list_);
  }

  static void setSwitch(std::string_view json) { ZRRemoteLogger::setSwitchValue(json, kSPMMergeTrackerSwitchKey); }
  // Merging with thresholds that never fire unless given.
  static void merge(std::string size = "100000", std::string count = "1000") {
    setSwitch(R"({"switch":"1","size":")" + size + R"(","count":")" + count + R"("})");
  }

  void startPage() {
    SPMTrackerLog::onViewDidAppear("a.b", page_);
    pageId_ = ZRRemoteLogger::pageIdForIndex(page_).value_or("");
    ASSERT_FALSE(pageId_.empty());
  }

  void expose(std::string_view spm, std::string_view k, std::string_view rid = "R", std::string_view pos = "",
              std::shared_ptr<host::UIObject> view = nullptr) {
    SPMTrackerLog::mergerExposureLogWithSpmId(spm, rid, pos, kBiz, Value(Dictionary{{"k", Value(k)}}),
                                              view ? view : cell_);
  }

  // The exposure records so far (after the merge queue and the executor).
  static std::vector<Record> exposures() {
    SPMExposureLogManage::logQueue()->sync([] {});
    testing::drainExecutor();
    return testing::recordFields(kBiz, ZRLogFormatter::keyPaths());
  }

  static std::vector<std::string> field(const std::vector<Record>& records, const std::string& key) {
    std::vector<std::string> values;
    for (const Record& record : records) values.push_back(record.at(key));
    return values;
  }

  TestClock clock_;
  std::shared_ptr<host::PageObject> page_ = std::make_shared<host::PageObject>("FeedPage");
  std::shared_ptr<host::View> list_ = std::make_shared<host::View>("ListView");
  std::shared_ptr<host::TableCell> cell_ = std::make_shared<host::TableCell>("FeedCell");
  std::string pageId_;
};

TEST_F(SPMExposureLogManageTest, WithoutTheSwitchEveryExposureIsWrittenAtOnceWithItsPositionAndRid) {
  startPage();
  EXPECT_EQ(SPMExposureLogManage::currentSwitch().mode, kSPMExposureModeSingle);
  expose("a.b.c", "1", "R", "3");
  expose("a.b.c", "1", "R", "3");  // no merge: no repeat test either
  const auto written = exposures();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].at("actionID"), "exposure");
  EXPECT_EQ(written[0].at("logID"), "a.b.c");
  EXPECT_EQ(written[0].at("arg4"), "k=1^pos=3^rid=R");
  EXPECT_EQ(written[0].at("index"), pageId_);
}

TEST_F(SPMExposureLogManageTest, TheSwitchIsReadAtStartAndOnEveryChange) {
  setSwitch(R"({"switch":"2","size":"50","count":"4"})");  // before the manager exists
  startPage();
  expose("a.b.c", "1");
  EXPECT_TRUE(exposures().empty()) << "mode 2 drops exposures";

  struct Case {
    std::optional<std::string> json;  // nothing: the switch is removed
    SPMExposureLogManage::Switch expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {2, 50, 4}},                      // nothing to read: the values stay
      {R"({"switch":"1"})", {1, 50, 4}},               // absent entries keep theirs
      {R"({"switch":0,"size":"7"})", {1, 7, 4}},       // a number is not a text
      {R"({"count":"12abc","size":""})", {1, 7, 12}},  // a text's leading integer; "" is absent
      {"not json", {1, 7, 12}},
      {"{}", {1, 7, 12}},
      {"[\"switch\"]", {1, 7, 12}},
      {R"({"switch":"-3","size":"-1","count":" 5"})", {-3, -1, 5}},
      {R"({"switch":"0"})", {0, -1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.value_or("(removed)"));
    setSwitch(c.json.value_or(""));
    const auto now = SPMExposureLogManage::currentSwitch();
    EXPECT_EQ(now.mode, c.expected.mode);
    EXPECT_EQ(now.size, c.expected.size);
    EXPECT_EQ(now.count, c.expected.count);
  }
}

TEST_F(SPMExposureLogManageTest, RepeatsAreDroppedAndThePageEndWritesTheMergedTextOfEachPositionIdContainingIt) {
  merge();
  startPage();
  auto other = std::make_shared<host::TableCell>("OtherCell");
  other->setSuperview(list_);
  expose("a.b.c", "A");
  expose("a.b.c", "A", "R", "", other);  // the same page, position id, rid and parameters
  expose("a.b.c", "B");
  expose("a.b.c", "C");
  expose("a.b.c", "D", "S", "9");
  expose("a.b.d", "E");
  expose("x.y", "F");
  EXPECT_TRUE(exposures().empty());
  EXPECT_EQ(SPMTrackerLog::shareInstance().exposureManage().joinedTextForTesting(pageId_, "a.b.c"),
            "rid|R:k|A&k|B&k|C__rid|S:k|D;pos|9");

  SPMTrackerLog::onViewWillDisappear("a.b", page_, kBiz, Value());
  auto written = exposures();
  std::erase_if(written, [](const Record& r) { return r.at("actionID") != "exposure"; });
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(field(written, "logID"), (std::vector<std::string>{"a.b.c", "a.b.d"}));
  EXPECT_EQ(written[0].at("arg4"), "exposed=rid|R:k|A&k|B&k|C__rid|S:k|D;pos|9^cityid=");
  EXPECT_EQ(written[1].at("arg4"), "exposed=rid|R:k|E^cityid=");
  EXPECT_EQ(written[0].at("index"), pageId_);
  EXPECT_EQ(written[0].at("actionType"), "feed");

  // "x.y" is still merged; the committed ones start afresh, repeats included.
  EXPECT_EQ(SPMTrackerLog::shareInstance().exposureManage().joinedTextForTesting(pageId_, "x.y"), "rid|R:k|F");
  expose("a.b.c", "A");
  SPMTrackerLog::commiteMergerExposureLogWithSpmId("a.b.c", page_);
  SPMTrackerLog::commiteMergerExposureLogWithSpmId("x.y", page_);
  written = exposures();
  EXPECT_EQ(field(written, "arg4").back(), "exposed=rid|R:k|F^cityid=");
  EXPECT_EQ(field(written, "arg4").at(written.size() - 2), "exposed=rid|R:k|A^cityid=");
  EXPECT_EQ(SPMTrackerLog::shareInstance().exposureManage().valuePageCountForTesting(), 0u);
  EXPECT_EQ(SPMTrackerLog::shareInstance().exposureManage().itemPageCountForTesting(), 0u);
}

TEST_F(SPMExposureLogManageTest, ThresholdsCommitByCountAndSizeAndANegativeOneNeverFires) {
  struct Case {
    std::string size, count;
    std::vector<std::string> exposed;  // parameter values, in order
    std::vector<std::string> written;  // merged texts written before the page end
    std::string atEnd;                 // what the page end writes ("" for nothing)
  };
  const std::vector<Case> cases = {
      // The third distinct exposure commits; repeats of the first three stay suppressed.
      {"100000", "3", {"A", "B", "A", "C", "B", "A", "D"}, {"rid|R:k|A&k|B&k|C"}, "rid|R:k|D"},
      // Size 0: every merged exposure at once.
      {"0", "1000", {"A", "B", "A"}, {"rid|R:k|A", "rid|R:k|B"}, ""},
      // (9 + 9) / 2 + 20 = 29: "rid|R:k|A" alone reaches 29, not 30.
      {"29", "1000", {"A"}, {"rid|R:k|A"}, ""},
      {"30", "1000", {"A"}, {}, "rid|R:k|A"},
      // Characters count in UTF-16 units: (10 + 12) / 2 + 20 = 31 for a four-byte character.
      {"31", "1000", {"\U0001F600"}, {"rid|R:k|\U0001F600"}, ""},
      {"32", "1000", {"\U0001F600"}, {}, "rid|R:k|\U0001F600"},
      // Negative thresholds compare as huge numbers.
      {"-1", "-1", {"A", "B", "C", "D"}, {}, "rid|R:k|A&k|B&k|C&k|D"},
  };
  startPage();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.size + "/" + c.count);
    merge(c.size, c.count);
    const std::string spm = "a.b.case" + std::to_string(i);
    for (const std::string& value : c.exposed) expose(spm, value);
    const auto texts = [&] {
      std::vector<std::string> arg4;
      for (const Record& r : exposures()) {
        if (r.at("logID") == spm) arg4.push_back(r.at("arg4"));
      }
      return arg4;
    };
    std::vector<std::string> expected;
    for (const std::string& text : c.written) expected.push_back("exposed=" + text + "^cityid=");
    EXPECT_EQ(texts(), expected);
    SPMTrackerLog::commiteMergerExposureLogWithSpmId(spm, page_);
    if (!c.atEnd.empty()) expected.push_back("exposed=" + c.atEnd + "^cityid=");
    EXPECT_EQ(texts(), expected);
  }
}

// --- Exposures the merge must not lose or invent -------------------------------------------------

TEST_F(SPMExposureLogManageTest, AnExposureWithoutPageIsWrittenAtOnce) {
  merge();
  auto loose = std::make_shared<host::View>("LooseView");
  auto idle = std::make_shared<host::PageObject>("IdlePage");  // a page object whose page never started
  auto idleView = std::make_shared<host::View>("IdleView");
  idle->setView(idleView);
  expose("a.b.c", "1", "R", "1", loose);
  expose("a.b.c", "2", "R", "2", idleView);
  SPMTrackerLog::mergerExposureLogWithSpmId("a.b.c", "R", "3", kBiz, Value(), nullptr);
  const auto written = exposures();
  EXPECT_EQ(field(written, "arg4"), (std::vector<std::string>{"k=1^pos=1^rid=R", "k=2^pos=2^rid=R", "pos=3^rid=R"}));
  EXPECT_EQ(field(written, "index"), (std::vector<std::string>{"-", "-", "-"}));
}

TEST_F(SPMExposureLogManageTest, AnExposureWithoutParametersKeepsItsPositionInBothModes) {
  startPage();
  SPMTrackerLog::mergerExposureLogWithSpmId("a.b.c", "R", "5", kBiz, Value(), cell_);
  merge();
  SPMTrackerLog::mergerExposureLogWithSpmId("a.b.c", "R", "6", kBiz, Value(), cell_);
  SPMTrackerLog::mergerExposureLogWithSpmId("a.b.c", "", "7", kBiz, Value("not a dictionary"), cell_);
  SPMTrackerLog::commiteMergerExposureLogWithSpmId("a.b", page_);
  EXPECT_EQ(field(exposures(), "arg4"),
            (std::vector<std::string>{"pos=5^rid=R", "exposed=rid|R:pos|6__rid|:pos|7^cityid="}));
}

TEST_F(SPMExposureLogManageTest, PositionIdsNamedLikeThePagesOwnEntriesMergeAndCommitAsAnyOther) {
  merge();
  startPage();
  const auto exposeCity = [&](std::string_view spm, std::string_view k) {
    SPMTrackerLog::mergerExposureLogWithSpmId(
        spm, "ent-1", "R", "", kBiz, Value(Dictionary{{"k", Value(k)}, {"cityid", "c-9"}}), cell_, "loggerLevelHigh");
  };
  exposeCity("cityid", "1");
  exposeCity("spm.list", "2");
  exposeCity("spmBizCode", "3");
  // "spm" is part of every reserved name but "cityid": only real position ids are committed.
  SPMTrackerLog::commiteMergerExposureLogWithSpmId("spm", page_);
  auto written = exposures();
  EXPECT_EQ(field(written, "logID"), (std::vector<std::string>{"spm.list", "spmBizCode"}));
  EXPECT_EQ(field(written, "arg4"),
            (std::vector<std::string>{"exposed=rid|R:k|2^cityid=c-9", "exposed=rid|R:k|3^cityid=c-9"}));
  EXPECT_EQ(field(written, "lastViewID"), (std::vector<std::string>{"ent-1", "ent-1"}));
  SPMTrackerLog::commiteMergerExposureLogWithSpmId("cityid", page_);
  written = exposures();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[2].at("logID"), "cityid");
  EXPECT_EQ(written[2].at("arg4"), "exposed=rid|R:k|1^cityid=c-9");
}

// Holds the merge queue until it goes out of scope, so that what is asked
// for meanwhile waits there.
class QueueHold {
 public:
  QueueHold() {
    SPMExposureLogManage::logQueue()->async([events = events_] {
      events->held.signal();
      events->release.wait();
    });
    events_->held.wait();
  }
  ~QueueHold() { events_->release.signal(); }

 private:
  struct Events {
    platform::Event held, release;
  };
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(SPMExposureLogManageTest, APageEndCommitsTheExposuresQueuedBeforeItEvenWhenThePageStartsAgain) {
  merge();
  startPage();
  const std::string firstPageId = pageId_;
  {
    QueueHold hold;
    expose("a.b.c", "1");
    expose("a.b.c", "2");
    SPMTrackerLog::onViewWillDisappear("a.b", page_, kBiz, Value());
    clock_.setWallTime(TestClock::kDefaultWallStart + 1);  // the queue is held: no advance
    startPage();                                           // a new page id before the queue has merged anything
    expose("a.b.c", "3");
    SPMTrackerLog::onViewWillDisappear("a.b", page_, kBiz, Value());
  }
  auto written = exposures();
  std::erase_if(written, [](const Record& r) { return r.at("actionID") != "exposure"; });
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(pageId_, firstPageId);
  EXPECT_EQ(written[0].at("arg4"), "exposed=rid|R:k|1&k|2^cityid=");
  EXPECT_EQ(written[0].at("index"), firstPageId);
  EXPECT_EQ(written[1].at("arg4"), "exposed=rid|R:k|3^cityid=");
  EXPECT_EQ(written[1].at("index"), pageId_);
}

TEST_F(SPMExposureLogManageTest, AThresholdCommitFindsItsPageAfterThePageObjectHasGone) {
  merge("100000", "2");
  startPage();
  {
    QueueHold hold;
    expose("a.b.c", "1");
    expose("a.b.c", "2");
    // The screen goes away before the queue gets to its exposures.
    page_.reset();
    list_.reset();
    cell_.reset();
  }
  const auto written = exposures();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].at("arg4"), "exposed=rid|R:k|1&k|2^cityid=");
  EXPECT_EQ(written[0].at("index"), pageId_);
}

}  // namespace
}  // namespace trelwick
