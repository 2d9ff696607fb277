// The size housekeeping of the log directory: the age limit, the count and
// size limits, the files it must never touch (the running process's, files
// before the process has a run code of its own, anything outside the log
// directory), the background rule, and the newest-first order of file names.
//
// Files of "earlier runs" are made by the tests with the header an earlier
// process would have written; their names carry the stamps, so nothing waits
// days. Big files are sparse.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "helpers/TestProgramRun.h"
#include "platform/Application.h"
#include "platform/Operation.h"
#include "platform/Sandbox.h"
#include "platform/testing/TestClock.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/setupTimeForCheckFileSizeOperation.h"

namespace trelwick {
namespace {

using testing::drainExecutor;
using testing::logFilesIn;
using testing::makeContext;
using testing::onExecutor;
using testing::pendingCount;

// A wall time with a fraction, so the run code of the test process is "654321"
// and never the "000000" of a finished header.
constexpr double kWallStart = 1767225600.654321;
constexpr double kDay = 86400;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kEarlierRun = "111111";

ZRLogManager& manager() { return ZRLogManager::sharedInstance(); }

/// The stamp of a file created `secondsAgo` before now, plus `micros`.
std::string stampAgo(double secondsAgo, int micros = 0) {
  const auto value = static_cast<std::int64_t>(std::llround((platform::wallTime() - secondsAgo) * 1e6)) + micros;
  return std::to_string(value);
}

/// A log file as a process with `runCode` left it: open ('0') or finished
/// ('1', run code zeros), `size` bytes long (sparse beyond the header).
void makeLogFile(const std::string& name, bool finished, const std::string& runCode, std::uint64_t size = 17) {
  const std::string path = ZRLogDir() + "/" + name;
  const std::string header = finished ? std::string("1000000000000000\n") : "0" + runCode + "000000000\n";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(std::max<std::uint64_t>(size, header.size()))), 0);
  ::close(fd);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::set<std::string> logDirectoryNames() {
  std::vector<std::string> names = logFilesIn(ZRLogDir());
  return {names.begin(), names.end()};
}

/// The process opens a log file of its own (and so gets its run code).
void writeOwnRecord() {
  manager().writeLogWithContext(makeContext(16, "", "own$$"));
  drainExecutor();
}

void runSizeCheck() {
  onExecutor([] { ZRLogCheckFileSize(kZRLogMaxFileAge); });
}

std::uint64_t totalSize(const std::set<std::string>& names) {
  std::uint64_t total = 0;
  for (const auto& name : names) {
    struct stat st {};
    if (::stat((ZRLogDir() + "/" + name).c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

class ZRLogHousekeeping : public ::testing::Test {
 protected:
  platform::testing::TestClock clock_{kWallStart};
};

// --- Age --------------------------------------------------------------------------

TEST_F(ZRLogHousekeeping, TheTwoMinuteCheckDeletesEarlierRunsFilesOlderThanThreeDays) {
  writeOwnRecord();
  ASSERT_EQ(ZRLogFile::checkCode(), "654321");
  struct Case {
    const char* label;
    std::string name;
    bool finished;
    std::string runCode;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"earlier run, four days", "behavior." + stampAgo(4 * kDay) + ".log", false, kEarlierRun, true},
      {"earlier run, two days", "behavior." + stampAgo(2 * kDay) + ".log", false, kEarlierRun, false},
      {"just past three days", "performance." + stampAgo(3 * kDay - 60) + ".log", false, kEarlierRun, true},
      {"just under three days", "performance." + stampAgo(3 * kDay - 600) + ".log", false, kEarlierRun, false},
      {"finished, ten days", "crash." + stampAgo(10 * kDay) + ".log", true, "", true},
      {"running process, ten days", "behavior." + stampAgo(10 * kDay, 1) + ".log", false, "654321", false},
      {"four components", "pay.v2." + stampAgo(10 * kDay) + ".log", false, kEarlierRun, false},
  };
  // The check runs 120 s from now: "just past" is then 60 s over the limit.
  for (const Case& c : cases) makeLogFile(c.name, c.finished, c.runCode);
  // Too short to hold a run code: left alone.
  const std::string shortName = "behavior." + stampAgo(10 * kDay, 2) + ".log";
  ASSERT_EQ(::close(::open((ZRLogDir() + "/" + shortName).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);

  clock_.advance(kZRLogCheckFileSizeInterval - 1);
  for (const Case& c : cases) EXPECT_TRUE(exists(ZRLogDir() + "/" + c.name)) << c.label << " before 120 s";
  clock_.advance(1);
  drainExecutor();
  for (const Case& c : cases) EXPECT_EQ(exists(ZRLogDir() + "/" + c.name), !c.deleted) << c.label;
  EXPECT_TRUE(exists(ZRLogDir() + "/" + shortName));
}

TEST_F(ZRLogHousekeeping, EachScheduleAddsAnIndependentTimer) {
  writeOwnRecord();
  clock_.advance(60);
  auto queue = platform::OperationQueue::create("hosts");
  queue->addOperation(std::make_shared<setupTimeForCheckFileSizeOperation>());
  queue->waitUntilAllOperationsAreFinished();
  clock_.advance(kZRLogCheckFileSizeInterval);  // 180: both timers have run once
  // Between the manager's runs at 240 and 360 only the second timer runs, at 300.
  clock_.advance(90);  // 270
  const std::string old = "behavior." + stampAgo(4 * kDay) + ".log";
  makeLogFile(old, false, kEarlierRun);
  clock_.advance(30);  // 300
  drainExecutor();
  EXPECT_FALSE(exists(ZRLogDir() + "/" + old));
}

// --- Count and size ------------------------------------------------------------

TEST_F(ZRLogHousekeeping, FinishedFilesGoNewestFirstUntil279Remain) {
  writeOwnRecord();
  const std::set<std::string> own = logDirectoryNames();
  std::vector<std::string> names;  // oldest first
  for (int i = 300; i >= 1; --i) {
    names.push_back("behavior." + stampAgo(i * 60.0) + ".log");
    makeLogFile(names.back(), true, "", 34952);  // 300 files, 10 MB
  }
  runSizeCheck();
  std::set<std::string> expected(names.begin(), names.begin() + 279);
  expected.insert(own.begin(), own.end());
  EXPECT_EQ(logDirectoryNames(), expected);
}

TEST_F(ZRLogHousekeeping, OverThirtyFiveMegabytesTheLargestGroupLosesItsOldestFiles) {
  writeOwnRecord();
  const std::set<std::string> own = logDirectoryNames();
  // 40 MiB of unfinished files of an earlier run, "behavior" and
  // "performance" interleaved in time: 30 MiB and 10 MiB.
  std::vector<std::string> behavior;  // oldest first
  std::vector<std::string> performance;
  for (int i = 40; i >= 1; --i) {
    const bool isPerformance = i % 4 == 0;
    const std::string name = std::string(isPerformance ? "performance." : "behavior.") + stampAgo(i * 3600.0) + ".log";
    makeLogFile(name, false, kEarlierRun, kMiB);
    (isPerformance ? performance : behavior).push_back(name);
  }
  ASSERT_EQ(behavior.size(), 30u);
  runSizeCheck();

  std::set<std::string> expected(behavior.begin() + 5, behavior.end());
  expected.insert(performance.begin(), performance.end());
  std::set<std::string> left = logDirectoryNames();
  for (const auto& name : own) left.erase(name);
  EXPECT_EQ(left, expected);
  EXPECT_EQ(totalSize(left), kZRLogMaxTotalFileSize);
}

TEST_F(ZRLogHousekeeping, NeverDeletesFilesOfTheRunningProcessWhateverTheirSize) {
  writeOwnRecord();
  const std::set<std::string> own = logDirectoryNames();
  ASSERT_EQ(own.size(), 1u);
  // The write path's own file grows to 40 MiB; another file of this process is ten days old.
  ASSERT_EQ(::truncate((ZRLogDir() + "/" + *own.begin()).c_str(), 40 * kMiB), 0);
  makeLogFile("performance." + stampAgo(10 * kDay) + ".log", false, ZRLogFile::checkCode(), 40 * kMiB);
  makeLogFile("behavior." + stampAgo(3600) + ".log", false, kEarlierRun, kMiB);
  const std::set<std::string> before = logDirectoryNames();
  runSizeCheck();
  EXPECT_EQ(logDirectoryNames(), before);
}

TEST_F(ZRLogHousekeeping, DeletesNothingBeforeTheProcessHasOpenedALogFile) {
  (void)manager();
  const std::string old = "behavior." + stampAgo(4 * kDay) + ".log";
  makeLogFile(old, false, kEarlierRun);
  for (int i = 0; i < 300; ++i) makeLogFile("crash." + stampAgo(60, i) + ".log", true, "");
  const std::set<std::string> before = logDirectoryNames();
  runSizeCheck();
  EXPECT_EQ(logDirectoryNames(), before);

  writeOwnRecord();
  runSizeCheck();
  const std::set<std::string> after = logDirectoryNames();
  EXPECT_FALSE(after.contains(old));
  EXPECT_EQ(after.size(), 279u + 1);  // and the process's own file
}

TEST_F(ZRLogHousekeeping, InTheBackgroundTheCheckWaitsUnlessCheckOnlyActiveIsOff) {
  writeOwnRecord();
  const std::string old = ZRLogDir() + "/behavior." + stampAgo(4 * kDay) + ".log";
  makeLogFile(old.substr(ZRLogDir().size() + 1), false, kEarlierRun);
  platform::Application::shared().enterBackground();
  ASSERT_TRUE(clock_.runUntilIdle());
  ASSERT_EQ(platform::Application::shared().applicationState(), platform::ApplicationState::Background);

  clock_.advance(kZRLogCheckFileSizeInterval);
  drainExecutor();
  EXPECT_TRUE(exists(old));

  platform::Dictionary off;
  off.set("write", platform::Value("no"));
  platform::Dictionary profile;
  profile.set("checkOnlyActive", platform::Value(std::move(off)));
  ZRLogSetStoredSwitchForTesting(std::move(profile));
  clock_.advance(kZRLogCheckFileSizeInterval);
  drainExecutor();
  EXPECT_FALSE(exists(old));
}

// --- Order of file names ---------------------------------------------------------

TEST(ZRLogFileNameOrder, NewestFirstWithUnstampedNamesFirstAndTiesByName) {
  // In the expected order.
  const std::vector<std::string> ordered = {
      "a.log",     "b.log",     "short",    "v.abc.log", "w.0000000000000200.log",
      "x.100.log", "y.100.log", "z.99.log", "a.9.log",   "b.00009.log",
  };
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_FALSE(ZRLogFileNameIsNewer(ordered[i], ordered[i])) << ordered[i];
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(ZRLogFileNameIsNewer(ordered[i], ordered[j]), i < j) << ordered[i] << " / " << ordered[j];
    }
  }
  // Sorting many names (equal stamps among them) keeps that order.
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) {
    names.push_back("t" + std::to_string(i % 7) + "." + std::to_string(1767225600000000 + i % 50) + ".log");
    if (i % 25 == 0) names.push_back("u" + std::to_string(i) + ".log");
  }
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return ZRLogFileNameIsNewer(a, b); });
  for (std::size_t i = 1; i < names.size(); ++i) {
    EXPECT_FALSE(ZRLogFileNameIsNewer(names[i], names[i - 1])) << names[i - 1] << " / " << names[i];
  }
}

// --- Only inside the log directory --------------------------------------------------

TEST(ZRLogDirectoryBounds, TheLogDirectoryNeedsAnAbsoluteLibraryDirectory) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"Library", std::nullopt},
      {"/home/u/../../etc", std::nullopt},
      {"/home/./u", std::nullopt},
      {"/home/u/Library", "/home/u/Library/log"},
      {"/home/u/Library//", "/home/u/Library/log"},
      {"//home///u//Library", "/home/u/Library/log"},
      {"/home/u/.Library/..x", "/home/u/.Library/..x/log"},
  };
  for (const auto& [library, dir] : cases) EXPECT_EQ(ZRLogResolveLogDirectory(library), dir) << library;

  EXPECT_EQ(ZRLogPathForFile(""), ZRLogDir());
  EXPECT_EQ(ZRLogPathForFile("behavior.1.log"), ZRLogDir() + "/behavior.1.log");
  for (const char* name : {"..", ".", "../x", "a/b", "/etc"}) EXPECT_EQ(ZRLogPathForFile(name), "") << name;
}

// Set in the runs of the next test that work in a home of the given form.
constexpr const char* kHomeForm = "TRELWICK_LOG_HOME_FORM";

TEST_F(ZRLogHousekeeping, WritesStartUpChecksAndTheSizeCheckShareOneLogDirectory) {
  const char* form = std::getenv(kHomeForm);
  if (!form) {
    // Each form in a process of its own: the log directory is worked out once per process.
    for (const char* each : {"doubled", "dot", "relative"}) {
      const auto run =
          testing::runThisTestAgain("ZRLogHousekeeping.WritesStartUpChecksAndTheSizeCheckShareOneLogDirectory",
                                    {std::string(kHomeForm) + "=" + each});
      EXPECT_EQ(run.exitCode, 0) << each << "\n" << run.output;
    }
    return;
  }
  const auto sink = testing::installRecordingSink();
  const std::string base = platform::homeDirectory();
  const std::string_view which = form;
  if (which == "doubled") {
    // Repeated slashes: one directory, with the slashes dropped, for every part.
    platform::setHomeDirectory(base + "//app");
    ZRRemoteLogger::load();  // the launch (and its clean-up of a fresh installation) comes first
    const std::string dir = base + "/app/Library/log";
    EXPECT_EQ(ZRLogDir(), dir);
    EXPECT_EQ(ZRLogPathForFile(""), dir);
    const std::string old = "old." + stampAgo(4 * kDay) + ".log";
    makeLogFile(old, false, kEarlierRun);
    const std::string earlier = "pay." + stampAgo(3600) + ".log";
    makeLogFile(earlier, false, kEarlierRun);
    {
      char record[64];
      const int length = std::snprintf(record, sizeof record, "%c_%8lu_%17f_%s\n", '0', 5UL, 1767225000.0, "P-0$");
      const int fd = ::open((dir + "/" + earlier).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, record, static_cast<std::size_t>(length)), length);
      ::close(fd);
    }
    writeOwnRecord();
    EXPECT_EQ(testing::scanLogFiles("behavior").records.size(), 1u);
    ZRLogCheckLogFile();
    EXPECT_EQ(pendingCount("pay"), 1u) << "the start-up check re-queues the earlier run's record";
    runSizeCheck();
    EXPECT_FALSE(exists(dir + "/" + old)) << "the size check applies the age limit";
    return;
  }
  // A home that cannot give a sound absolute directory: refused, with one
  // line, and nothing is kept anywhere.
  std::string library;
  if (which == "dot") {
    platform::setHomeDirectory(base + "/./app");
    library = base + "/app/Library";
  } else {
    ASSERT_EQ(::chdir(base.c_str()), 0);
    platform::setHomeDirectory("rel/app");
    library = base + "/rel/app/Library";
  }
  for (int i = 0; i < 3; ++i) writeOwnRecord();
  ZRLogCheckCrashLogFile();
  ZRLogCheckLogFile();
  runSizeCheck();
  EXPECT_EQ(ZRLogDir(), "");
  EXPECT_EQ(ZRLogPathForFile(""), "");
  EXPECT_FALSE(exists(library + "/log"));
  std::size_t refused = 0;
  for (const std::string& text : sink->texts("LogMonitor")) {
    if (text.starts_with("log directory refused")) ++refused;
    EXPECT_EQ(text.find("open log"), std::string::npos) << text;
  }
  EXPECT_EQ(refused, 1u);
}

TEST(ZRLogDirectoryBounds, RemovalsNeverReachOutsideTheLogDirectory) {
  ZRRemoteLogger::load();  // the launch (and its clean-up of a fresh installation) comes first
  const std::string dir = ZRLogDir();
  const std::string outside = platform::homeDirectory() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const std::string keep = outside + "/keep.log";
  {
    const int fd = ::open(keep.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0111111000000000\n", 17), 17);
    ::close(fd);
  }
  // Inside: links to the outside directory and file (one named like an old
  // log file of an earlier run), and a directory with a file.
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/link").c_str()), 0);
  const std::string oldLink = dir + "/behavior.1000000000000000.log";
  ASSERT_EQ(::symlink(keep.c_str(), oldLink.c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::close(::open((dir + "/sub/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);

  for (const std::string& path : {outside, keep, dir + "/../outside", dir + "/link/keep.log", dir + "/sub/../link",
                                  dir + "x", std::string("/")}) {
    EXPECT_FALSE(ZRLogRemoveItemInLogDirectory(path)) << path;
  }
  EXPECT_TRUE(exists(keep));

  // The size check reads no header through a link and deletes no link.
  manager().writeLogWithContext(makeContext(16, "", "own$$"));
  drainExecutor();
  runSizeCheck();
  EXPECT_TRUE(exists(oldLink));

  EXPECT_TRUE(ZRLogRemoveItemInLogDirectory(dir + "/sub"));
  EXPECT_FALSE(exists(dir + "/sub"));
  EXPECT_TRUE(ZRLogRemoveItemInLogDirectory(dir));
  EXPECT_FALSE(exists(dir));
  EXPECT_TRUE(exists(keep));
}

}  // namespace
}  // namespace trelwick
