// The log manager's life cycle: what its creation starts (reachability
// watching, the pending-list check, the start-up checks 8 s later), the
// background task and its kill timer, the host's diagnosis hook, and the
// start-up checks end to end — records that earlier processes (the log_writer
// helper, run for real) left undelivered reach the reference gateway.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "UploadTestSupport.h"
#include "gateway/Gateway.h"
#include "helpers/LogWriterProcess.h"
#include "host/HostServices.h"
#include "host/testing/RecordingLogMgr.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/Operation.h"
#include "platform/Reachability.h"
#include "platform/Sandbox.h"
#include "platform/Sync.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Auto/ZRLogAutoPageInfoManager.h"
#include "trelwick/ZRLog/ZRCheckLogsOperation.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogReachability.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"

namespace trelwick {
namespace {

using platform::Application;
using testing::drainExecutor;
using testing::makeContext;
using testing::onExecutor;
using testing::pendingCount;
using testing::runLogWriter;
using testing::TestGateway;
using ::testing::UnorderedElementsAreArray;
using testing::UploadOutcomes;

ZRLogManager& manager() { return ZRLogManager::sharedInstance(); }

void write(std::int32_t logType, const std::string& bizType, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    manager().writeLogWithContext(makeContext(logType, bizType, prefix + "-" + std::to_string(i) + "$$"));
  }
  drainExecutor();
}

std::vector<std::string> texts(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + "-" + std::to_string(i));
  return out;
}

platform::Dictionary entry(std::initializer_list<std::pair<const char*, platform::Value>> fields) {
  platform::Dictionary dict;
  for (const auto& [key, value] : fields) dict.set(key, value);
  return dict;
}

platform::Value list(std::initializer_list<platform::Value> values) {
  platform::Array array(values);
  return platform::Value(std::move(array));
}

// --- Creation -----------------------------------------------------------------------

TEST(ZRLogLifecycleCreation, WatchesReachabilitySoTheNetworkNameFollowsChanges) {
  platform::testing::TestClock clock;
  using F = platform::ReachabilityFlags;
  (void)manager();
  ASSERT_TRUE(clock.runUntilIdle());
  struct Case {
    F flags;
    std::optional<std::string> technology;
    const char* name;
  };
  // Each change reaches the manager's watch; a cached status would keep the previous name.
  const Case cases[] = {
      {F::Reachable, std::nullopt, "WIFI"},
      {F::Reachable | F::IsWWAN, std::string(platform::kRadioAccessTechnologyLTE), "LTE"},
      {F::Reachable | F::IsWWAN | F::TransientConnection, std::string("RadioAccessTechnologyNR"), "WWAN"},
      {F::None, std::nullopt, "OFFLINE"},
      {F::Reachable | F::ConnectionRequired | F::ConnectionOnDemand, std::nullopt, "WIFI"},
  };
  for (const Case& c : cases) {
    platform::Telephony::setCurrentRadioAccessTechnology(c.technology);
    platform::setHostReachabilityFlags(c.flags);
    ASSERT_TRUE(clock.runUntilIdle());
    EXPECT_EQ(ZRLogGetNetworkName(), c.name);
  }
}

TEST(ZRLogLifecycleCreation, ThePendingListCheckUploadsTheListWithoutBusinessTypeFrom101Records) {
  platform::testing::TestClock clock;
  TestGateway gateway;
  ASSERT_TRUE(gateway.started());
  UploadOutcomes watcher;
  // Held back while they are written, so the write path's own threshold sends nothing.
  manager().setUploadableByUser(false);
  write(16, "", "P", 105);
  ASSERT_EQ(pendingCount(""), 105u);
  manager().setUploadableByUser(true);

  // Single-thread mode: the timer is made after 60 s and first fires one interval later.
  clock.advance(89);
  EXPECT_EQ(pendingCount(""), 105u);
  clock.advance(1);
  EXPECT_EQ(pendingCount(""), 0u);
  ASSERT_TRUE(watcher.waitFor(1));
  const auto outcomes = watcher.all();
  EXPECT_TRUE(outcomes[0].success);
  EXPECT_EQ(outcomes[0].recordCount, 105u);
  EXPECT_EQ(gateway->records().size(), 105u);
}

TEST(ZRLogLifecycleCreation, StartUpChecksAndPageRecordCleanupStartEightSecondsLater) {
  platform::testing::TestClock clock;
  (void)manager();
  clock.advance(kZRLogStartUpCheckDelay - 0.5);
  EXPECT_FALSE(manager().isHistoryLogFileChecked());
  EXPECT_FALSE(ZRLogAutoPageInfoManager::isStarted());
  clock.advance(0.5);
  EXPECT_TRUE(manager().isHistoryLogFileChecked());
  EXPECT_TRUE(ZRLogAutoPageInfoManager::isStarted());
}

TEST(ZRLogLifecycleCreation, TheCheckLogsOperationRunsTheChecksOnceBeforeTheirTime) {
  platform::testing::TestClock clock;
  (void)manager();
  auto queue = platform::OperationQueue::create("host");
  queue->addOperation(std::make_shared<ZRCheckLogsOperation>());
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(manager().isHistoryLogFileChecked());
  EXPECT_FALSE(ZRLogAutoPageInfoManager::isStarted());
}

// --- Background ----------------------------------------------------------------------

class ZRLogLifecycleBackground : public ::testing::Test {
 protected:
  void enterBackgroundWith(double seconds) {
    Application::shared().setBackgroundTimeAllowance(seconds);
    (void)manager();
    ASSERT_TRUE(clock_.runUntilIdle());
    Application::shared().enterBackground();
    ASSERT_TRUE(clock_.runUntilIdle());
  }
  platform::Application::BackgroundTaskIdentifier bgTask() {
    platform::Application::BackgroundTaskIdentifier id = 0;
    platform::DispatchQueue::main()->sync([&] { id = manager().bgTask(); });
    return id;
  }

  platform::testing::TestClock clock_;
  std::shared_ptr<host::testing::RecordingSink> sink_ = testing::installRecordingSink();
};

TEST_F(ZRLogLifecycleBackground, WithFortyFiveSecondsLeftTheKillTimerEndsTheTaskAfterFifteen) {
  enterBackgroundWith(45);
  EXPECT_TRUE(sink_->contains("LogMonitor", "UIApplicationDidEnterBackgroundNotification"));
  EXPECT_TRUE(sink_->contains("LogMonitor", "beginBgTask success."));
  EXPECT_EQ(Application::shared().openBackgroundTaskCount(), 1u);
  EXPECT_NE(bgTask(), Application::kInvalidBackgroundTask);

  clock_.advance(14.9);
  EXPECT_EQ(Application::shared().openBackgroundTaskCount(), 1u);
  clock_.advance(0.1);
  EXPECT_EQ(Application::shared().openBackgroundTaskCount(), 0u);
  EXPECT_EQ(bgTask(), Application::kInvalidBackgroundTask);
}

TEST_F(ZRLogLifecycleBackground, WithThirtyFiveSecondsLeftNoTaskIsKeptAndNothingIsFlushed) {
  write(16, "plain", "B", 1);
  enterBackgroundWith(35);
  drainExecutor();
  EXPECT_TRUE(sink_->contains("LogMonitor", "beginBgTask fail."));
  EXPECT_FALSE(sink_->contains("LogMonitor", "beginBgTask success."));
  EXPECT_EQ(Application::shared().openBackgroundTaskCount(), 0u);
  EXPECT_EQ(bgTask(), Application::kInvalidBackgroundTask);
  EXPECT_EQ(pendingCount("plain"), 1u);
}

TEST_F(ZRLogLifecycleBackground, ReturningToTheForegroundEndsTheTaskAndItsTimer) {
  enterBackgroundWith(45);
  clock_.advance(5);
  Application::shared().enterForeground();
  ASSERT_TRUE(clock_.runUntilIdle());
  EXPECT_EQ(Application::shared().openBackgroundTaskCount(), 0u);
  EXPECT_EQ(bgTask(), Application::kInvalidBackgroundTask);
  platform::DispatchQueue::main()->sync([] { EXPECT_EQ(manager().bgTaskKillTimer(), nullptr); });

  // A new stay in the background begins a new task with a timer of its own.
  Application::shared().enterBackground();
  ASSERT_TRUE(clock_.runUntilIdle());
  EXPECT_EQ(Application::shared().openBackgroundTaskCount(), 1u);
  clock_.advance(15);
  EXPECT_EQ(Application::shared().openBackgroundTaskCount(), 0u);
}

TEST_F(ZRLogLifecycleBackground, TheBackgroundFlushSendsWhatTheProfileAllows) {
  TestGateway gateway;
  ASSERT_TRUE(gateway.started());
  platform::Dictionary profile;
  profile.set("bgok", platform::Value(entry({{"event", list({platform::Value("gotoBackground")})},
                                             {"send", list({platform::Value("any")})}})));
  profile.set(
      "bgno",
      platform::Value(entry({{"event", list({platform::Value("other")})}, {"send", list({platform::Value("any")})}})));
  // The background's own auto event record stays out of the flush.
  profile.set("autotrack", platform::Value(entry({{"write", platform::Value("no")}})));
  ZRLogSetStoredSwitchForTesting(std::move(profile));
  UploadOutcomes watcher;
  write(16, "bgok", "OK", 3);
  write(16, "bgno", "NO", 3);
  write(16, "plain", "PL", 2);
  write(16, "", "NB", 2);

  enterBackgroundWith(180);
  ASSERT_TRUE(watcher.waitFor(3));
  const auto outcomes = watcher.all();
  EXPECT_EQ(outcomes.size(), 3u);
  EXPECT_THAT(gateway.texts("bgok", "gotoBackground"), UnorderedElementsAreArray(texts("OK", 3)));
  EXPECT_THAT(gateway.texts("plain", "gotoBackground"), UnorderedElementsAreArray(texts("PL", 2)));
  EXPECT_THAT(gateway.texts("bgno"), ::testing::IsEmpty());
  EXPECT_EQ(pendingCount("bgno"), 3u);
  // The list without business type goes without business headers.
  std::vector<std::string> plainTexts;
  for (const auto& record : gateway->records()) {
    if (!record.bizCode) plainTexts.push_back(record.text);
  }
  EXPECT_THAT(plainTexts, UnorderedElementsAreArray(texts("NB", 2)));
}

// --- Diagnosis ----------------------------------------------------------------------

TEST(ZRLogLifecycleDiagnosis, AHostDiagnosisUploadFlushesEveryList) {
  platform::testing::TestClock clock;
  auto sink = std::make_shared<host::testing::RecordingSink>();
  auto logMgr = std::make_shared<host::testing::RecordingLogMgr>();
  host::HostServices services;
  services.sink = sink;
  services.logMgr = logMgr;
  host::installHostServices(services);
  TestGateway gateway;
  ASSERT_TRUE(gateway.started());
  UploadOutcomes watcher;

  write(16, "diag", "D", 2);
  ASSERT_EQ(logMgr->callbackCount(), 1u);
  // The host calls back on a thread of its own.
  platform::DispatchQueue::global()->sync([&] { logMgr->simulateUpload(); });
  ASSERT_TRUE(watcher.waitFor(1));
  EXPECT_TRUE(sink->contains("LogMonitor", "trigger flush all log for diagnosis."));
  EXPECT_THAT(gateway.texts("diag", "default"), UnorderedElementsAreArray(texts("D", 2)));
}

// --- Start-up checks, end to end ------------------------------------------------------

/// The bytes of a record as an earlier process appended it.
std::string recordBytes(const std::string& text, double time, char flag = '0') {
  char header[64];
  std::snprintf(header, sizeof header, "%c_%8lu_%17f_", flag, static_cast<unsigned long>(text.size() + 1), time);
  return std::string(header) + text + "\n";
}

void writeFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

TEST(ZRLogStartUpChecks, ARecordCutShortAtTheEndOfAnEarlierRunsFileIsCutOff) {
  platform::testing::TestClock clock;
  (void)manager();
  const std::string header = "0111111000000000\n";
  std::string sound = header;
  for (int i = 0; i < 3; ++i) sound += recordBytes("T-" + std::to_string(i) + "$$", 1767225000 + i);
  const std::string next = recordBytes("T-3$$", 1767225003);
  // The second record's length field damaged: it runs past the end of the file.
  std::string longLength = header + recordBytes("T-0$$", 1767225000);
  longLength += recordBytes("T-1$$", 1767225001).replace(2, 8, "   99999");
  longLength += recordBytes("T-2$$", 1767225002) + next;
  struct Case {
    const char* label;
    std::string bytes;
    std::uint64_t sizeAfter;
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {"torn text", sound + next.substr(0, next.size() - 3), sound.size(), 3},
      {"torn header", sound + next.substr(0, 12), sound.size(), 3},
      {"whole records", sound + next, sound.size() + next.size(), 4},
      // Not a record cut short: left as it is.
      {"damaged header", sound + "9" + next.substr(1), sound.size() + next.size(), 3},
      // Sound records follow the damage: nothing is cut (the scan stops at the damage).
      {"damaged length in the middle", longLength, longLength.size(), 1},
      {"damaged length, then a torn tail", longLength.substr(0, longLength.size() - 2), longLength.size() - 2, 1},
  };
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    paths.push_back(ZRLogDir() + "/torn" + std::to_string(i) + ".176722500000000" + std::to_string(i) + ".log");
    writeFile(paths.back(), cases[i].bytes);
  }
  ZRLogCheckLogFile();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(fileSize(paths[i]), cases[i].sizeAfter);
    EXPECT_EQ(pendingCount("torn" + std::to_string(i)), cases[i].pending);
  }
}

TEST(ZRLogStartUpChecks, NoLinkInTheLogDirectoryIsFollowed) {
  platform::testing::TestClock clock;
  (void)manager();
  const std::string dir = ZRLogDir();
  const std::string outside = platform::homeDirectory() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const std::string header = "0111111000000000\n";
  const std::string record = recordBytes("L-0$$", 1767225000);
  const std::string delivered = recordBytes("L-1$$", 1767225001, '1');
  enum class Link { Symbolic, Hard };
  struct Case {
    const char* label;
    std::string stem;  // the name in the log directory, without ".log"
    std::string bytes;
    Link link;
  };
  // What the checks would do to each file if they reached it: queue its
  // record, mark it finished, cut its tail, post it.
  const std::vector<Case> cases = {
      {"undelivered record", "linked.1767225000000001", header + record, Link::Symbolic},
      {"every record delivered", "marked.1767225000000002", header + delivered, Link::Symbolic},
      {"torn tail", "cut.1767225000000003", header + record + record.substr(0, 20), Link::Symbolic},
      {"crash records, torn tail", "crash.1767225000000004", header + record + record.substr(0, 20), Link::Symbolic},
      {"hard link", "hard.1767225000000005", header + record, Link::Hard},
  };
  for (const Case& c : cases) {
    const std::string target = outside + "/" + c.stem;
    writeFile(target, c.bytes);
    const std::string link = dir + "/" + c.stem + ".log";
    ASSERT_EQ(c.link == Link::Symbolic ? ::symlink(target.c_str(), link.c_str()) : ::link(target.c_str(), link.c_str()),
              0)
        << c.label;
  }
  ZRLogCheckCrashLogFile();
  ZRLogCheckLogFile();
  drainExecutor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(testing::readWholeFile(outside + "/" + c.stem), c.bytes);
    EXPECT_EQ(pendingCount(ZRLogFile::nameForFileName(c.stem)), 0u);
    EXPECT_FALSE(ZRLogFile::logFileWithExistingFileName(c.stem));
  }

  // A link in the place of the log directory itself: nothing is written through it.
  ASSERT_TRUE(ZRLogRemoveItemInLogDirectory(dir));
  ASSERT_EQ(::symlink(outside.c_str(), dir.c_str()), 0);
  write(16, "", "W", 3);
  EXPECT_EQ(testing::logFilesIn(outside), std::vector<std::string>{});
}

TEST(ZRLogStartUpChecks, AnEarlierRunsFileOfABusinessTypeThatCannotBeAHeaderIsFinishedOnce) {
  platform::testing::TestClock clock;
  (void)manager();
  auto sink = testing::installRecordingSink();
  const std::string header = "0111111000000000\n";
  const std::string records = recordBytes("R-0$$", 1767225000) + recordBytes("R-1$$", 1767225001);
  // Names as an earlier run's escaping left them: "a\nb", "nul\0" and a sound one.
  const std::vector<std::string> refused = {ZRLogDir() + "/a%0Ab.1767225000000001.log",
                                            ZRLogDir() + "/nul%00.1767225000000002.log"};
  for (const std::string& path : refused) writeFile(path, header + records);
  writeFile(ZRLogDir() + "/sound.1767225000000003.log", header + records);

  ZRLogCheckLogFile();
  EXPECT_EQ(pendingCount("sound"), 2u);
  EXPECT_EQ(pendingCount("a\nb"), 0u);
  EXPECT_EQ(pendingCount(std::string("nul\0", 4)), 0u);
  for (const std::string& path : refused) {
    EXPECT_EQ(testing::readWholeFile(path), "1000000000000000\n" + records) << "finished, records kept: " << path;
  }
  // A later check (the next run's) passes the finished files by without a word.
  ZRLogCheckLogFile();
  EXPECT_EQ(pendingCount("a\nb"), 0u);
  std::vector<std::string> lines;
  for (const std::string& line : sink->texts("LogMonitor")) {
    if (line.find("business type refused") != std::string::npos) lines.push_back(line);
  }
  EXPECT_EQ(lines.size(), 2u) << "one line per type";
}

TEST(ZRLogStartUpChecks, TheNextProcessDeliversWhatEarlierRunsLeftUndelivered) {
  platform::testing::TestClock clock;
  // Two earlier runs, each a process of its own, with the gateway down
  // (nothing listens on port 1): 45 "pay.v2" records reach the upload
  // threshold there and fail.
  const std::string down = "http://127.0.0.1:1/loggw/logUpload.do";
  ASSERT_EQ(
      runLogWriter({"write", "--server", down, "--record", "16,pay.v2,45,A-pay", "--record", "16,windowed,3,A-win"}),
      0);
  ASSERT_EQ(
      runLogWriter({"write", "--server", down, "--record", "16,pay.v2,5,B-pay", "--record", "16,windowed,3,B-win"}), 0);
  // The business type is escaped in the file names.
  for (const std::string& name : testing::logFilesIn(ZRLogDir())) EXPECT_EQ(name.find("pay.v2"), std::string::npos);
  const auto windowed = testing::scanLogFiles("windowed");
  ASSERT_EQ(windowed.records.size(), 6u);
  double lastOfFirstRun = 0;
  double firstOfSecondRun = 1e300;
  for (const auto& record : windowed.records) {
    if (record.text.starts_with("A-")) lastOfFirstRun = std::max(lastOfFirstRun, record.time);
    if (record.text.starts_with("B-")) firstOfSecondRun = std::min(firstOfSecondRun, record.time);
  }
  // "windowed" may be sent, three records trigger an upload, and its window
  // keeps the second run's records only.
  const double lowMs = std::floor(lastOfFirstRun * 1000) + 1;
  ASSERT_GT(firstOfSecondRun, lowMs / 1000) << "the two runs wrote within one millisecond";
  platform::Dictionary profile;
  profile.set("windowed",
              platform::Value(
                  entry({{"send", list({platform::Value("any")})},
                         {"maxLogCount", platform::Value(3)},
                         {"timeFilter", list({platform::Value(lowMs),
                                              platform::Value(std::floor(firstOfSecondRun * 1000) + 3600 * 1000)})}})));
  ZRLogSetStoredSwitchForTesting(std::move(profile));

  TestGateway gateway;
  ASSERT_TRUE(gateway.started());
  UploadOutcomes watcher;
  // This process: a file in use, a finished file with undelivered records,
  // and a crash file with an undelivered record.
  write(16, "inuse", "U", 5);
  onExecutor([] {
    auto finished = ZRLogFile::logFileWithName("fin");
    ASSERT_NE(finished, nullptr);
    finished->writeLog("F-0$$");
    finished->markFile();
  });
  write(17, "", "C", 1);

  clock.advance(kZRLogStartUpCheckDelay - 0.1);
  EXPECT_FALSE(manager().isHistoryLogFileChecked());
  clock.advance(0.1);
  EXPECT_TRUE(manager().isHistoryLogFileChecked());

  // crash, pay.v2 (50 records, one batch) and windowed.
  ASSERT_TRUE(watcher.waitFor(3));
  const auto outcomes = watcher.all();
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(outcome.success) << outcome.bizType;
    EXPECT_EQ(outcome.event, "historyCheck") << outcome.bizType;
  }
  std::vector<std::string> pay = texts("A-pay", 45);
  for (auto& text : texts("B-pay", 5)) pay.push_back(text);
  EXPECT_THAT(gateway.texts("pay.v2", "historyCheck"), UnorderedElementsAreArray(pay));
  EXPECT_THAT(gateway.texts("windowed", "historyCheck"), UnorderedElementsAreArray(texts("B-win", 3)));
  EXPECT_THAT(gateway.texts("crash", "historyCheck"), UnorderedElementsAreArray(texts("C", 1)));
  for (const auto& record : gateway->records()) {
    EXPECT_FALSE(record.text.starts_with("F-") || record.text.starts_with("U-")) << record.text;
  }
  // The file in use was not read again: its list holds its own five records.
  EXPECT_EQ(pendingCount("inuse"), 5u);
  for (const auto& record : testing::scanLogFiles("pay.v2").records) EXPECT_EQ(record.flag, '1') << record.text;
}

}  // namespace
}  // namespace trelwick
