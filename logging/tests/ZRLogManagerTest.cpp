// The write path of the log manager: routing by log type and business type,
// pending lists and upload thresholds, crash de-duplication, file rotation,
// formatter failures, the write policy, synchronous writes, names that are
// outside input, and many writers at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "UploadTestSupport.h"
#include "helpers/TestProgramRun.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Sandbox.h"
#include "platform/Thread.h"
#include "platform/testing/TestClock.h"
#include "trelwick/ZRLog/VeskLogInterface.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogTypes.h"

namespace trelwick {
namespace {

using testing::drainExecutor;
using testing::makeContext;
using testing::onExecutor;
using testing::pendingCount;
using testing::recordTexts;
using testing::scanLogFiles;

ZRLogManager& manager() { return ZRLogManager::sharedInstance(); }

// --- Routing --------------------------------------------------------------------

TEST(ZRLogManagerRouting, ChoosesTheFileByLogTypeAndBusinessType) {
  struct Case {
    std::int32_t logType;
    std::string bizType;
    std::string file;  // "" = nothing written
  };
  const std::vector<Case> cases = {
      {0, "", ""},
      {23, "", ""},
      {-1, "autotrack", ""},
      {23, "autotrack", ""},
      {16, "autotrack", "autotrack"},
      {16, "", "behavior"},
      {9, "", "applog"},
      {10, "", "romesync"},
      {11, "", "romesync"},
      {22, "", "NetMonitor"},
      {12, kBizTypePerformance.data(), "performance"},
  };
  // The expectations grow with the loop rather than being reset: two cases share "romesync", so
  // its second record must raise that file's count to 2, not start a new file.
  std::map<std::string, std::size_t> expectedCounts;
  std::size_t expectedIndexArray = 0;
  std::map<std::string, std::size_t> expectedBizLists;
  int n = 0;
  std::size_t skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("logType " + std::to_string(c.logType) + ", bizType \"" + c.bizType + "\"");
    const std::string line = "record-" + std::to_string(n++);
    manager().writeLogWithContext(makeContext(c.logType, c.bizType, line));
    drainExecutor();
    // n already includes this case and skipped only the earlier refused ones. In the first case
    // that gives 1 - 0 - 1 = 0 records; in the fifth, the first one written, 5 - 4 - 0 = 1.
    EXPECT_EQ(testing::totalRecordCount(), static_cast<std::size_t>(n) - skipped - (c.file.empty() ? 1 : 0));
    if (c.file.empty()) {
      ++skipped;
      continue;
    }
    ++expectedCounts[c.file];
    const auto texts = recordTexts(c.file);
    EXPECT_EQ(texts.size(), expectedCounts[c.file]);
    EXPECT_THAT(texts, ::testing::Contains(line));
    // Records without a business type share one pending list whatever file they land in. By the
    // NetMonitor case that list holds five records from four files, while a record with a business
    // type is counted under its own name.
    if (c.bizType.empty()) {
      ++expectedIndexArray;
    } else {
      ++expectedBizLists[c.bizType];
    }
    EXPECT_EQ(pendingCount(""), expectedIndexArray);
    for (auto& [bizType, count] : expectedBizLists) EXPECT_EQ(pendingCount(bizType), count) << bizType;
  }
  // The write path keeps every file it opened, under the name it chose.
  onExecutor([&] {
    // The buffer may be touched only on the executor, hence the wrapper. A failing ASSERT in here
    // leaves just this lambda, not the test.
    for (auto& [name, count] : expectedCounts) {
      auto found = logFileBuffer().find(name);
      ASSERT_NE(found, logFileBuffer().end()) << name;
      EXPECT_EQ(found->second->name(), name);
    }
  });
}

TEST(ZRLogManagerRouting, NamesForTypesAndContexts) {
  EXPECT_EQ(ZRLogNameForType(0), "");
  EXPECT_EQ(ZRLogNameForType(1), "network");
  EXPECT_EQ(ZRLogNameForType(16), "behavior");
  EXPECT_EQ(ZRLogNameForType(22), "NetMonitor");
  EXPECT_EQ(ZRLogNameForType(23), "");
  EXPECT_EQ(ZRLogNameForType(-5), "");
  EXPECT_EQ(ZRLogNameForContext(*makeContext(16, "autotrack", "x")), "autotrack");
  EXPECT_EQ(ZRLogNameForContext(*makeContext(16, "", "x")), "behavior");
  // Log type 0 yields no name even with a business type, so the type is a gate that comes before
  // the business type is considered.
  EXPECT_EQ(ZRLogNameForContext(*makeContext(0, "autotrack", "x")), "");
  // Lookup only: no file for a name the write path never opened.
  EXPECT_EQ(onExecutor([] { return ZRLogFileForContext(*makeContext(16, "", "x"), false); }), nullptr);
}

// --- Upload thresholds ----------------------------------------------------------

struct ThresholdCase {
  // Becomes part of the test's name through the generator below, so it must be unique and made of
  // letters, digits or underscores.
  const char* label;
  std::int32_t logType;
  std::string bizType;
  // 0 asks for the default threshold: 40 records for a list with a business type, 100 for the one
  // without.
  std::uint64_t perUploadNum;
  // Ordinal of the record whose write starts the upload, counted from 1.
  std::size_t triggerAt;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failure message would show the
// struct as raw bytes, pointers included, which differ from run to run.
void PrintTo(const ThresholdCase& c, std::ostream* out) { *out << c.label; }

class ZRLogManagerThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ZRLogManagerThreshold, StartsAnUploadAtTheThreshold) {
  const ThresholdCase& c = GetParam();
  testing::TestGateway gateway;
  testing::UploadOutcomes outcomes;
  std::vector<std::string> lines;
  // Stops one short of the threshold. With triggerAt 5 it writes r1 to r4, the list must then hold
  // 4, and the "last" record below is the fifth.
  for (std::size_t i = 1; i < c.triggerAt; ++i) {
    lines.push_back("r" + std::to_string(i) + "$$");
    manager().writeLogWithContext(makeContext(c.logType, c.bizType, lines.back(), {}, c.perUploadNum));
  }
  // Writes are queued, so the counts mean something only once the executor has handled them.
  // Checked earlier, a list still filling up could hide an upload that starts too soon.
  drainExecutor();
  // Below the threshold nothing leaves the list.
  EXPECT_EQ(pendingCount(c.bizType), c.triggerAt - 1);
  EXPECT_EQ(outcomes.count(), 0u);

  lines.push_back("last$$");
  manager().writeLogWithContext(makeContext(c.logType, c.bizType, lines.back(), {}, c.perUploadNum));
  // The write only starts the upload. Waiting for its outcome comes first, because the checks on
  // the list and the gateway below describe the state after delivery.
  ASSERT_TRUE(outcomes.waitFor(1));
  EXPECT_TRUE(outcomes.all()[0].success);
  EXPECT_EQ(pendingCount(c.bizType), 0u);

  const auto uploads = gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The list without business type travels with neither a business code nor an event. A typed list
  // names both, and "maxLogCount" tells that the threshold was the trigger.
  if (c.bizType.empty()) {
    EXPECT_EQ(uploads[0].bizCode, std::nullopt);
    EXPECT_EQ(uploads[0].event, std::nullopt);
  } else {
    EXPECT_EQ(uploads[0].bizCode, c.bizType);
    EXPECT_EQ(uploads[0].event, "maxLogCount");
  }
  // The whole list, in the order written.
  std::string expected;
  // The lines keep their "$$" ends, so plain concatenation is the exact expected payload. One
  // comparison catches a lost, doubled or reordered record.
  for (const auto& line : lines) expected += line;
  EXPECT_EQ(testing::joinedRecords(gateway->records()), expected);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, ZRLogManagerThreshold,
                         ::testing::Values(ThresholdCase{"BizTypeDefault40", 16, "autotrack", 0, 40},
                                           ThresholdCase{"BizTypePerUploadNum5", 16, "autotrack", 5, 5},
                                           ThresholdCase{"NoBizType100", 16, "", 0, 100},
                                           ThresholdCase{"NoBizTypeFileTriggerCount3", 9, "", 3, 3}),
                         [](const auto& p) { return std::string(p.param.label); });

// --- Crash records -------------------------------------------------------------

struct CrashCase {
  const char* label;
  platform::Dictionary fields;
  // Seconds the test clock moves between the two writes; the values lie on either side of the
  // two-second limit.
  double gap;
  // Records expected in the crash file after both writes: 1 when the second is dropped, 2 when it
  // is kept.
  std::size_t written;
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.label; }

class ZRLogManagerCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(ZRLogManagerCrash, DropsACrashRecordCloserThanTwoSecondsToTheLast) {
  platform::testing::TestClock clock;
  const CrashCase& c = GetParam();
  manager().writeLogWithContext(makeContext(17, "", "first", c.fields));
  drainExecutor();  // the record time is taken on the executor
  // If the clock jumped before the first record had been handled, both could take the same time.
  // The gap would then be 0 and the 2.5 s cases would lose their second record too.
  clock.advance(c.gap);
  manager().writeLogWithContext(makeContext(17, "", "second", c.fields));
  drainExecutor();
  EXPECT_EQ(recordTexts("crash").size(), c.written);
}

// The labels write 1.5 s as "1_5s", since a dot is not allowed in a test name.
INSTANTIATE_TEST_SUITE_P(
    Gaps, ZRLogManagerCrash,
    ::testing::Values(
        CrashCase{"Exception1_5s", {{"actionID", "exception"}, {"ExceptionType", "MonitorPoint_Crash"}}, 1.5, 1},
        CrashCase{"Exception2_5s", {{"actionID", "exception"}, {"ExceptionType", "MonitorPoint_Crash"}}, 2.5, 2},
        CrashCase{"FlashBroken1_5s", {{"actionID", "flashBroken"}}, 1.5, 1},
        CrashCase{"FlashBroken2_5s", {{"actionID", "flashBroken"}}, 2.5, 2},
        // Not a crash record: an exception of another type is never de-duplicated.
        CrashCase{"OtherException", {{"actionID", "exception"}, {"ExceptionType", "Other"}}, 0.5, 2}),
    [](const auto& p) { return std::string(p.param.label); });

// A plain TEST can share this name with the parameterized fixture because those cases are
// registered as "Gaps/ZRLogManagerCrash", a separate suite at run time. The answer is true for a
// date within two seconds of a known one and for a value that is no date; only a false answer adds
// the date to the list.
TEST(ZRLogManagerCrash, CheckDateKeepsTheNewestHundredDates) {
  platform::Array recent;
  EXPECT_TRUE(manager().checkDate(platform::Value(), recent));
  EXPECT_TRUE(manager().checkDate(platform::Value(1000.0), recent));  // a number, not a date
  EXPECT_TRUE(recent.empty());

  // Steps of 10 s keep each date clear of its neighbours, so the hundred dates from 1000 to 1990
  // are accepted and fill the list to its limit.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(manager().checkDate(platform::Value::date(1000.0 + 10 * i), recent));
  ASSERT_EQ(recent.size(), 100u);
  // 1991.999 lies 1.999 s after the last date, 1990. The next line tries 1498.5, which is 1.5 s
  // before 1500, so the distance counts in both directions and against older dates, not just the
  // latest.
  EXPECT_TRUE(manager().checkDate(platform::Value::date(1000.0 + 10 * 99 + 1.999), recent));
  EXPECT_TRUE(manager().checkDate(platform::Value::date(1000.0 + 10 * 50 - 1.5), recent));  // also before a date
  // The 101st accepted date: it goes to the front, and the one at the back is dropped to stay at a
  // hundred. Newest first is the order the checks below rely on.
  EXPECT_FALSE(manager().checkDate(platform::Value::date(5000.0), recent));
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().asDate(), 5000.0);
  EXPECT_EQ(recent.back().asDate(), 1010.0);  // the oldest one, 1000, is gone
}

// --- File rotation -------------------------------------------------------------

TEST(ZRLogManagerFiles, RetiresAFileThatGrewPastTwoMillionBytes) {
  // One record that brings the file to exactly 2,000,000 bytes: 17 + (L + 30).
  const std::string big(2'000'000 - 17 - 30, 'x');
  // The 17 bytes are the file's header line: 16 characters and a newline. The 30 are a record's
  // fixed cost: flag, 8-wide length and 17-wide time, each followed by an underscore, plus the
  // closing newline. That leaves 1,999,953 characters for the text.
  manager().writeLogWithContext(makeContext(16, "rotate", big));
  manager().writeLogWithContext(makeContext(16, "rotate", "still-first"));  // 2,000,000 is not past the cap
  // The previous record added 11 + 30 bytes, so the file stands at 2,000,041 and is past the cap.
  // The size is judged before an append, which is why that record could still cross the line and
  // this one starts the second file.
  manager().writeLogWithContext(makeContext(16, "rotate", "second-file"));
  drainExecutor();

  const auto scan = scanLogFiles("rotate");
  ASSERT_EQ(scan.files.size(), 2u);
  EXPECT_TRUE(scan.damaged.empty());
  ASSERT_EQ(scan.records.size(), 3u);
  EXPECT_EQ(scan.records[0].fileName, scan.files[0]);
  EXPECT_EQ(scan.records[1].fileName, scan.files[0]);
  EXPECT_EQ(scan.records[1].text, "still-first");
  EXPECT_EQ(scan.records[2].fileName, scan.files[1]);
  EXPECT_EQ(scan.records[2].text, "second-file");
  onExecutor([&] {
    auto file = logFileBuffer().at("rotate");
    // The buffer maps a name to the file now being written, so after the rotation it must answer
    // the second one.
    EXPECT_EQ(file->filePath(), ZRLogDir() + "/" + scan.files[1]);
    // Pending records of the retired file keep it alive and readable.
    auto& list = *manager().bizTypeDictionary().at("rotate");
    // Rotation leaves the pending list alone: its three entries span two files, and each entry
    // holds the file its own text has to be read from.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->file->filePath(), ZRLogDir() + "/" + scan.files[0]);
    auto text = list[0]->file->dataForIndex(*list[0]);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), big.size());
  });
}

TEST(ZRLogManagerFiles, TheAppendsOfOnePassAreInTheirFileBeforeAnythingElseRuns) {
  auto sink = testing::installRecordingSink();
  // The huge per-upload number keeps the threshold out of reach, so no upload empties the list or
  // marks records while the test counts them.
  manager().writeLogWithContext(makeContext(16, "pass", "first$$", {}, 1'000'000));
  drainExecutor();
  // Taken while the file holds just its header line and "first$$", 17 + 37 = 54 bytes. The file
  // size limit further down is built on this figure.
  const std::size_t fileSize = testing::readWholeFile(ZRLogDir() + "/" + scanLogFiles("pass").files.at(0)).size();
  std::vector<std::string> seen;
  std::size_t pendingSeen = 0;
  {
    // Everything queued meanwhile runs in one pass: five appends, then a task that looks.
    ZRLogSerialExecutor::HoldForTesting hold;
    for (int i = 0; i < 5; ++i) {
      manager().writeLogWithContext(makeContext(16, "pass", "p-" + std::to_string(i) + "$$", {}, 1'000'000));
    }
    // Queued behind the five appends within the same pass. If the pass gathered its appends and
    // wrote them only at the end, this task would see one record on disk instead of six. It
    // captures locals by reference, so the drain below must come before they are read.
    ZRLogSerialExecutor::executeTaskAsync([&] {
      seen = recordTexts("pass");
      pendingSeen = manager().bizTypeDictionary().at("pass")->size();
    });
  }
  drainExecutor();
  EXPECT_EQ(seen, (std::vector<std::string>{"first$$", "p-0$$", "p-1$$", "p-2$$", "p-3$$", "p-4$$"}));
  EXPECT_EQ(pendingSeen, 6u);

  // A short batch: the records written whole are kept and pending, the rest reported.
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  // A write past the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
  // the write comes back short or fails, and that is the result under test.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit lowered = previous;
  // Each "p-N$$" record takes 5 + 30 = 35 bytes, so the limit is 54 + 175 + 70 + 10 = 309. Of p-5
  // to p-8, two fit whole and ten bytes of p-7 would still go in.
  lowered.rlim_cur = fileSize + 5 * 35 + 2 * 35 + 10;  // two more whole records and a part
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  {
    ZRLogSerialExecutor::HoldForTesting hold;
    for (int i = 5; i < 9; ++i) {
      manager().writeLogWithContext(makeContext(16, "pass", "p-" + std::to_string(i) + "$$", {}, 1'000'000));
    }
  }
  // The appends must have run before the limit is lifted, or they could succeed in full. The limit
  // and the signal handler belong to the whole process, so both are put back for whatever runs
  // next.
  drainExecutor();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previousHandler);
  const auto scan = scanLogFiles("pass");
  // The ten bytes of p-7 must not stay behind as a torn record. What remains is "first$$" and p-0
  // to p-6, eight records both on disk and pending.
  EXPECT_TRUE(scan.damaged.empty());
  EXPECT_EQ(recordTexts("pass").back(), "p-6$$");
  EXPECT_EQ(recordTexts("pass").size(), 8u);
  EXPECT_EQ(pendingCount("pass"), 8u);
  EXPECT_TRUE(sink->containsFragment("LogMonitor", "2 records not written"));
}

TEST(ZRLogManagerFiles, ClearsAStaleTimeWindowWhenTheProfileGivesNone) {
  onExecutor([] {
    auto context = makeContext(16, "windowed", "x");
    auto file = ZRLogFileForContext(*context, true);
    ASSERT_NE(file, nullptr);
    // A window that refuses every time. If the next lookup kept it, the file would go on filtering
    // by a rule the profile no longer contains.
    file->setTimeFilter([](double) { return false; });
    // The same object comes back: the lookup refreshes the policy of the open file instead of
    // replacing it.
    EXPECT_EQ(ZRLogFileForContext(*context, true), file);
    EXPECT_FALSE(file->timeFilter());
    // The policy of a name outside the default upload set comes from the profile.
    EXPECT_TRUE(file->editable());
    EXPECT_TRUE(file->uploadable());
    EXPECT_EQ(file->triggerCount(), 0u);
  });
}

// --- Formatter failures ---------------------------------------------------------

class ThrowingFormatter final : public ZRLogFormatter {
 public:
  explicit ThrowingFormatter(int kind) : kind_(kind) {}
  std::string stringFromLog(platform::Dictionary&) override {
    if (kind_ == 0) throw std::runtime_error("format failed");
    // Not derived from std::exception, so only a catch-all handler stops it. The remaining kind
    // returns an empty string, which must count as nothing to write.
    if (kind_ == 1) throw 42;
    return {};
  }

 private:
  int kind_;
};

TEST(ZRLogManagerFormatter, AFormatterThatThrowsOrAnswersNothingWritesNothing) {
  auto sink = testing::installRecordingSink();
  std::vector<std::shared_ptr<ZRLogFormatter>> formatters = {std::make_shared<ThrowingFormatter>(0),
                                                             std::make_shared<ThrowingFormatter>(1),
                                                             std::make_shared<ThrowingFormatter>(2), nullptr};
  for (auto& formatter : formatters) {
    // Both routes are tried for each formatter, since the shared list and the typed lists must
    // both stay free of a record that has no text.
    for (std::string bizType : {"", "biz"}) {
      auto context = makeContext(16, bizType, "unused");
      context->formatter = formatter;
      manager().writeLogWithContext(context);
    }
  }
  // A good record at the end shows that the earlier failures did not stop the write path.
  manager().writeLogWithContext(makeContext(16, "", "after"));
  drainExecutor();
  EXPECT_THAT(recordTexts("behavior"), ::testing::ElementsAre("after"));
  EXPECT_TRUE(recordTexts("biz").empty());
  EXPECT_EQ(pendingCount(""), 1u);
  EXPECT_EQ(pendingCount("biz"), 0u);
  // The write path drops the record itself: nothing reaches the executor's last resort.
  EXPECT_FALSE(sink->containsFragment("ZRLogSerialExecutor", "threw"));
}

// --- Write policy ---------------------------------------------------------------

TEST(ZRLogManagerPolicy, Automation2IsNotWrittenWithoutAProfileEntry) {
  struct Case {
    std::int32_t logType;
    std::string bizType;
    std::string file;
    bool written;
  };
  const std::vector<Case> cases = {
      {18, "automation2", "automation2", false},
      {16, "automation2", "automation2", false},
      {18, "", "automation", true},
      {16, "automation", "automation", true},  // the name decides, not the type
      {9, "", "applog", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bizType + " / " + std::to_string(c.logType));
    // Compared with the count before the write because two cases land in "automation": the first
    // takes it from 0 to 1, the second from 1 to 2.
    const std::size_t before = recordTexts(c.file).size();
    manager().writeLogWithContext(makeContext(c.logType, c.bizType, "policy"));
    drainExecutor();
    EXPECT_EQ(recordTexts(c.file).size(), before + (c.written ? 1 : 0));
  }
  EXPECT_FALSE(ZRLogWriteStatusForType("automation2"));
  EXPECT_TRUE(ZRLogWriteStatusForType("automation"));
  EXPECT_TRUE(ZRLogWriteStatusForType("autotrack"));
  EXPECT_EQ(pendingCount("automation2"), 0u);
}

// --- Synchronous writes -----------------------------------------------------------

TEST(ZRLogManagerSync, CrashReportsAndReportActiveAreOnDiskWhenTheCallReturns) {
  testing::TestGateway gateway;
  testing::UploadOutcomes outcomes;
  struct Case {
    const char* key;
    const char* value;
    std::string bizType;
  };
  const std::vector<Case> cases = {
      {"ExceptionType", "MonitorPoint_Crash", ""},
      {"logID", "reportActive", "active"},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh formatter for each case, so ranOnExecutor can only have been set by this case's
    // write.
    auto formatter = std::make_shared<testing::LineFormatter>();
    const std::string line = "sync-" + std::to_string(n++) + "$$";
    auto context = makeContext(17, c.bizType, line, {{c.key, c.value}});
    context->formatter = formatter;
    manager().writeLogWithContext(context);
    // No barrier: the record is on disk when the call returns.
    EXPECT_THAT(recordTexts(c.bizType.empty() ? "crash" : c.bizType), ::testing::Contains(line));
    // Being synchronous does not move the formatting to the caller's thread: the caller waits
    // while the executor does the work.
    EXPECT_TRUE(formatter->ranOnExecutor);
    // And a flush of every pending list was asked for: the record goes out.
    ASSERT_TRUE(outcomes.waitFor(n));
    // The newest upload must hold this record alone, because the previous case waited until its
    // own had gone out.
    const auto records = gateway->records({.uploadId = gateway->uploads().back().id});
    ASSERT_EQ(records.size(), 1u);
    // The gateway splits the payload at "$$" and stores the text without it.
    EXPECT_EQ(records[0].text + "$$", line);
    EXPECT_EQ(records[0].event, c.bizType.empty() ? std::nullopt : std::optional<std::string>("default"));
  }
  // An ordinary record asks for no flush.
  manager().writeLogWithContext(makeContext(17, "", "async$$"));
  drainExecutor();
  EXPECT_EQ(pendingCount(""), 1u);
  EXPECT_EQ(outcomes.count(), cases.size());
}

// --- Business types are outside input ---------------------------------------------

TEST(ZRLogManagerNames, BusinessTypesStayInsideTheLogDirectory) {
  // Path steps, separators and an absolute path, but also the characters the file names themselves
  // use: the dot before the stamp and the percent sign of the escapes.
  const std::vector<std::string> bizTypes = {"../x", "a/b", "com.app", "..", "/etc/passwd", "%41", "tab\there"};
  for (const std::string& bizType : bizTypes) {
    manager().writeLogWithContext(makeContext(16, bizType, "line of " + bizType));
  }
  drainExecutor();
  const std::string dir = ZRLogDir();
  for (const std::string& bizType : bizTypes) {
    SCOPED_TRACE(bizType);
    const auto scan = scanLogFiles(bizType);
    ASSERT_EQ(scan.files.size(), 1u);
    ASSERT_EQ(scan.records.size(), 1u);
    EXPECT_EQ(scan.records[0].text, "line of " + bizType);
    // A stamped file: name, stamp, extension.
    EXPECT_TRUE(ZRLogFile::stampForFileName(scan.files[0]).has_value()) << scan.files[0];
    // The buffer is keyed by the business type as given; escaping applies to the file name alone.
    onExecutor([&] { EXPECT_EQ(logFileBuffer().at(bizType)->filePath(), dir + "/" + scan.files[0]); });
  }
  // Nothing was created anywhere else under the home directory.
  std::vector<std::string> all;
  testing::walkFiles(platform::homeDirectory(), all);
  for (const std::string& path : all) {
    if (!path.ends_with(".log")) continue;
    EXPECT_EQ(path.substr(0, path.rfind('/')), dir) << path;
  }
  // One file per type: no two of these names may collapse into the same escaped form.
  EXPECT_EQ(testing::logFilesIn(dir).size(), bizTypes.size());
}

TEST(ZRLogManagerNames, LongNonAsciiBusinessTypesAreWrittenAndUnfitOnesReportedOnce) {
  auto sink = testing::installRecordingSink();
  std::string cjk;
  for (int i = 0; i < 27; ++i) cjk += "\xE6\x94\xAF";  // 81 bytes of UTF-8
  std::string unfit;
  // A stamped name adds a dot, 16 digits and ".log", 21 bytes. 240 + 21 = 261 is over the usual
  // 255-byte limit for a file name, whereas 81 + 21 = 102 fits.
  for (int i = 0; i < 80; ++i) unfit += "\xE6\x94\xAF";  // 240 bytes: no room for the stamp
  for (int i = 0; i < 3; ++i) {
    manager().writeLogWithContext(makeContext(16, cjk, "cjk " + std::to_string(i)));
    manager().writeLogWithContext(makeContext(16, unfit, "unfit " + std::to_string(i)));
  }
  drainExecutor();
  const auto scan = scanLogFiles(cjk);
  ASSERT_EQ(scan.files.size(), 1u);
  EXPECT_TRUE(scan.files[0].starts_with(cjk + ".")) << "the name as it is: " << scan.files[0];
  EXPECT_EQ(recordTexts(cjk), (std::vector<std::string>{"cjk 0", "cjk 1", "cjk 2"}));
  EXPECT_EQ(pendingCount(cjk), 3u);

  EXPECT_TRUE(scanLogFiles(unfit).files.empty());
  EXPECT_EQ(pendingCount(unfit), 0u);
  std::size_t refused = 0;
  for (const std::string& line : sink->texts("LogMonitor")) {
    // The name is turned down before any open is attempted, so a failed open must not show up in
    // the log either.
    EXPECT_EQ(line.find("open log file failed"), std::string::npos) << "nothing is tried: " << line;
    if (line.find("log file name refused") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 1u) << "once per name and process, not once per record";
}

TEST(ZRLogManagerNames, BusinessTypesThatCannotBeAHeaderAreRefusedAtTheWrite) {
  auto sink = testing::installRecordingSink();
  // The explicit length 8 keeps the embedded NUL; built from the bare literal, the string would
  // end after "nul".
  const std::vector<std::string> refused = {"line\nbreak", "carriage\rreturn", std::string("nul\0byte", 8), "\n"};
  for (int i = 0; i < 3; ++i) {
    for (const std::string& bizType : refused) manager().writeLogWithContext(makeContext(16, bizType, "refused"));
    manager().writeLogWithContext(makeContext(16, "tab\tis fine", "kept"));
  }
  // The synchronous path refuses them too.
  manager().writeLogWithContext(
      makeContext(17, "crash\n", "refused", platform::Dictionary{{"ExceptionType", "MonitorPoint_Crash"}}));
  drainExecutor();

  EXPECT_EQ(testing::recordTexts("tab\tis fine").size(), 3u);
  EXPECT_EQ(testing::totalRecordCount(), 3u) << "no record of a refused business type is written";
  for (const std::string& bizType : refused) EXPECT_EQ(pendingCount(bizType), 0u);
  std::vector<std::string> lines;
  for (const std::string& line : sink->texts("LogMonitor")) {
    if (line.find("business type refused") != std::string::npos) lines.push_back(line);
  }
  // The extra one is "crash\n" from the synchronous write. The four types in the list were each
  // written three times and still give one line apiece.
  ASSERT_EQ(lines.size(), refused.size() + 1) << "one line per type and process";
  // Lines appear in the order of first refusal, so index 0 is the line break and index 2 the NUL.
  // The type is escaped in the message, which keeps the report on a single line.
  EXPECT_NE(lines[0].find("bizType=line%0Abreak"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find("bizType=nul%00byte"), std::string::npos) << lines[2];
}

// --- Open descriptors -------------------------------------------------------------

TEST(ZRLogManagerFiles, FourHundredBusinessTypesUnderADescriptorLimitOfThreeHundred) {
  // The limit is lowered in a process of its own, so no other test sees it.
  constexpr const char* kChild = "TRELWICK_TEST_NOFILE_CHILD";
  // The first run lands here, starts the program again with the variable set, and judges only that
  // run's result. The variable is what stops the child from starting yet another one.
  if (std::getenv(kChild) == nullptr) {
    const auto run = testing::runThisTestAgain(
        "ZRLogManagerFiles.FourHundredBusinessTypesUnderADescriptorLimitOfThreeHundred", {std::string(kChild) + "=1"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The exit code alone is not enough: a filter that matches no test also exits with 0. The name
    // passed above therefore has to follow any renaming of this test.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    return;
  }
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Only the soft limit is lowered. With 400 files and at most 300 descriptors, the files cannot
  // all be kept open at once.
  limit.rlim_cur = 300;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  auto sink = testing::installRecordingSink();
  manager().setUploadableByServer(false);
  constexpr int kTypes = 400;
  // The rounds are the outer loop, so a file is written again only after 399 others. By then many
  // descriptors must have been given up, and the append has to reopen the right file and continue
  // it.
  for (int round = 0; round < 3; ++round) {
    for (int t = 0; t < kTypes; ++t) {
      manager().writeLogWithContext(
          makeContext(16, "page" + std::to_string(t), "page " + std::to_string(t) + " round " + std::to_string(round)));
    }
  }
  drainExecutor();
  EXPECT_FALSE(sink->containsFragment("LogMonitor", "failed"));
  EXPECT_EQ(testing::logFilesIn(ZRLogDir()).size(), static_cast<std::size_t>(kTypes));
  for (int t = 0; t < kTypes; ++t) {
    const std::string n = std::to_string(t);
    const auto scan = scanLogFiles("page" + n);
    EXPECT_TRUE(scan.damaged.empty()) << n;
    std::vector<std::string> texts;
    for (const auto& record : scan.records) texts.push_back(record.text);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"page " + n + " round 0", "page " + n + " round 1", "page " + n + " round 2"}));
    EXPECT_EQ(pendingCount("page" + n), 3u);
  }
}

// --- Many writers -----------------------------------------------------------------

TEST(ZRLogManagerConcurrency, SixteenWritersLoseAndCorruptNothing) {
  // The write path alone: the thresholds hand lists over, but nothing is sent.
  manager().setUploadableByServer(false);
  constexpr int kThreads = 16;
  constexpr int kRecords = 10'000;
  // One serial queue per writer keeps that writer's records in order while the sixteen queues
  // compete with one another.
  std::vector<std::shared_ptr<platform::DispatchQueue>> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.push_back(platform::DispatchQueue::createSerial("writer." + std::to_string(t)));
  }
  auto formatter = std::make_shared<testing::LineFormatter>();
  for (int t = 0; t < kThreads; ++t) {
    writers[t]->async([t, formatter] {
      for (int i = 0; i < kRecords; ++i) {
        auto context = std::make_shared<ZRLoggingContext>();
        context->logType = 16;
        context->formatter = formatter;
        char line[64];
        std::snprintf(line, sizeof line, "writer %02d record %05d with some padding text", t, i);
        context->logDict = std::make_shared<platform::Dictionary>(platform::Dictionary{{"line", line}});
        context->bizType = "stress";
        ZRLogManager::sharedInstance().writeLogWithContext(std::move(context));
      }
    });
  }
  // An empty synchronous block returns once the writer's loop has finished. Only then is the last
  // record queued, so draining the executor first could miss some.
  for (auto& writer : writers) writer->sync([] {});
  drainExecutor();

  const auto scan = scanLogFiles("stress");
  EXPECT_TRUE(scan.damaged.empty());
  // Each line has 45 characters, so a record takes 75 bytes and the 160,000 records about
  // 12,000,000, several times the 2,000,000-byte cap.
  EXPECT_GT(scan.files.size(), 1u) << "the files should have rotated";
  ASSERT_EQ(scan.records.size(), static_cast<std::size_t>(kThreads * kRecords));
  // Every record exactly once, and each writer's records in the order written.
  std::vector<int> next(kThreads, 0);
  for (const auto& record : scan.records) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(record.text.c_str(), "writer %d record %d", &t, &i), 2) << record.text;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // A gap, a repeat or a swap within one writer shows up here as a number other than the next
    // expected one. Together with the total above, that proves each record is there exactly once.
    ASSERT_EQ(i, next[t]) << "writer " << t;
    ++next[t];
    EXPECT_EQ(record.flag, '0');
  }
  EXPECT_EQ(pendingCount("stress"), static_cast<std::size_t>(kThreads * kRecords));
}

// --- VeskLogInterface -------------------------------------------------------------

TEST(ZRLogManagerInterface, TriggersReachTheManagerAndObserversAreWeak) {
  auto sink = testing::installRecordingSink();
  VeskLogInterface& api = VeskLogInterfaceGet();
  EXPECT_EQ(&api, static_cast<VeskLogInterface*>(&manager()));

  api.triggerUploadForBizType("a");
  api.triggerUploadForBizType("b", "http://127.0.0.1:9/u");
  api.triggerUploadForBizType("c", "boot", "");
  // The triggers are handled on the executor. Each overload must log the call itself and then, as
  // these types have nothing pending, end at "count=0,ignored" without sending anything.
  drainExecutor();
  for (const char* bizType : {"a", "b", "c"}) {
    EXPECT_TRUE(
        sink->contains("LogMonitor", std::string("VeskLogInterface,apiCall,triggerUploadForBizType:") + bizType));
    EXPECT_TRUE(sink->contains(
        "LogMonitor", std::string("VeskLogInterface,triggerUploadForBizType:") + bizType + ",count=0,ignored"));
  }

  auto observer = std::make_shared<host::AutoTrackerObserver>();
  auto provider = std::make_shared<host::ABTestInfoProvider>();
  api.setAutoTrackerObserver(observer);
  api.setABTestInfoProvider(provider);
  EXPECT_EQ(api.getAutoTrackerObserver(), observer);
  EXPECT_EQ(api.getABTestInfoProvider(), provider);
  // These were the only strong references. The getters must now answer null, so whoever registers
  // an observer or provider has to keep it alive.
  observer.reset();
  provider.reset();
  EXPECT_EQ(api.getAutoTrackerObserver(), nullptr);
  EXPECT_EQ(api.getABTestInfoProvider(), nullptr);
}

// --- Confinement ---------------------------------------------------------------------

#if defined(PLATFORM_DCHECK_IS_ON)
TEST(ZRLogManagerDeathTest, PipelineStateIsTouchedOnlyOnTheExecutor) {
  // The "threadsafe" style runs the test program afresh for the dying statement. A plain fork
  // would copy only the calling thread, leaving the child without the executor's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Called from the test's own thread, not the executor, so the confinement check must end the
  // process.
  EXPECT_DEATH(manager().indexArray(), "executor confinement broken");
  EXPECT_DEATH(logFileBuffer(), "executor confinement broken");
  EXPECT_DEATH(ZRLogFileForContext(*makeContext(16, "", "x"), true), "executor confinement broken");
}
#endif

}  // namespace
}  // namespace trelwick
