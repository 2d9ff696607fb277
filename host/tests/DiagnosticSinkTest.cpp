// The host diagnostic log: ZRLogToFile, the logger object, the platform hook
// and the standard-error stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/DiagnosticSink.h"
#include "host/HostServices.h"
#include "host/ZRLogOCWrapper.h"
#include "host/ZRLogToFile.h"
#include "host/testing/RecordingSink.h"
#include "platform/Diagnostics.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"

namespace {

using host::testing::RecordingSink;
using Line = RecordingSink::Line;

// Replaces the whole set in force with one that names only a sink. The test keeps a second
// reference to that sink to read back what arrived, and the other services stay as a default-built
// set leaves them.
std::shared_ptr<RecordingSink> installRecordingSink() {
  auto sink = std::make_shared<RecordingSink>();
  host::HostServices services;
  services.sink = sink;
  host::installHostServices(services);
  return sink;
}

// Four queues write 100 lines each at the same time. The sink must end up with 400 whole lines, in
// order within each writer, while lines of different writers may mix freely.
TEST(ZRLogToFile, FormatsAndReachesTheSinkFromSeveralThreads) {
  auto sink = installRecordingSink();
  constexpr int kQueues = 4;
  constexpr unsigned long kLinesEach = 100;
  std::vector<std::shared_ptr<platform::DispatchQueue>> queues;
  for (int q = 0; q < kQueues; ++q) {
    queues.push_back(platform::DispatchQueue::createSerial("writer." + std::to_string(q)));
    queues.back()->async([q] {
      for (unsigned long i = 0; i < kLinesEach; ++i) {
        host::ZRLogToFile("LogMonitor", host::kDiagnosticLevelInfo, "writer %d line %lu, singleThreadEnable=%@", q, i,
                          platform::Value("YES"));
      }
    });
  }
  // An empty sync block gets its turn after the block queued before it, so once this loop ends
  // every writer has finished and the lines can be read.
  for (auto& queue : queues) queue->sync([] {});

  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), kQueues * kLinesEach);
  std::vector<unsigned long> next(kQueues, 0);  // each writer's lines arrive in its own order
  for (const auto& line : lines) {
    EXPECT_EQ(line.tag, "LogMonitor");
    EXPECT_EQ(line.level, 20000);
    int q = -1;
    unsigned long i = 0;
    // Both numbers are read back from the text itself, since arrival order does not tell the
    // writer. The range check that follows must come before q is used as an index into next.
    ASSERT_EQ(std::sscanf(line.text.c_str(), "writer %d line %lu", &q, &i), 2) << line.text;
    ASSERT_TRUE(q >= 0 && q < kQueues);
    EXPECT_EQ(i, next[q]++);
    EXPECT_EQ(line.text, "writer " + std::to_string(q) + " line " + std::to_string(i) + ", singleThreadEnable=YES");
  }
}

// The wrapper from a set without its own logger formats the text and passes it on to the sink,
// info as 20000 and debug as 10000.
TEST(ZRLogOCWrapper, ForwardsInfoAndDebugWithTheirLevels) {
  auto sink = installRecordingSink();
  auto log = host::getZRLogOCWrapper();
  ASSERT_NE(log, nullptr);
  log->ZRLogInfo("Nembril", "url:%@,code:%ld,pr:%@", "https://127.0.0.1/a", 206L, "dl");
  log->ZRLogDebug("nembril", "response %d bytes", 12);
  EXPECT_THAT(sink->lines(), ::testing::ElementsAre(Line{"Nembril", 20000, "url:https://127.0.0.1/a,code:206,pr:dl"},
                                                    Line{"nembril", 10000, "response 12 bytes"}));
}

TEST(ZRLogOCWrapper, AHostMaySupplyItsOwnOrNone) {
  // Only the two write hooks are overridden. Formatting happens before them, so writeInfo receives
  // "1" and not "%d".
  struct Collecting final : host::ZRLogOCWrapper {
    std::vector<std::string> got;
    void writeInfo(std::string_view tag, std::string_view line) override { got.push_back("I " + std::string(line)); }
    void writeDebug(std::string_view tag, std::string_view line) override { got.push_back("D " + std::string(line)); }
  };
  auto sink = std::make_shared<RecordingSink>();
  auto own = std::make_shared<Collecting>();
  host::HostServices services;
  services.sink = sink;
  services.logWrapper = own;
  host::installHostServices(services);
  host::getZRLogOCWrapper()->ZRLogInfo("Nembril", "%d", 1);
  EXPECT_THAT(own->got, ::testing::ElementsAre("I 1"));

  // A null pointer assigned on purpose means no logger at all. That differs from leaving the field
  // untouched, which still gives a working logger, as the previous test relies on.
  services.logWrapper = std::shared_ptr<host::ZRLogOCWrapper>();
  host::installHostServices(services);
  EXPECT_EQ(host::getZRLogOCWrapper(), nullptr);
  // Zero lines also shows that "I 1" went to the host's logger alone and was not copied to the
  // sink.
  EXPECT_EQ(sink->size(), 0u);
}

TEST(DiagnosticSink, PlatformReportsReachTheInstalledSinkUntilReset) {
  auto sink = installRecordingSink();
  auto queue = platform::DispatchQueue::createSerial("thrower");
  // The exception must stay inside the queue and come out as a diagnostic. The empty sync after it
  // makes sure the block has run before the sink is checked.
  queue->async([] { throw std::runtime_error("boom"); });
  queue->sync([] {});
  EXPECT_TRUE(sink->containsFragment("platform", "boom"));
  EXPECT_EQ(sink->lines().front().level, host::kDiagnosticLevelWarning);

  host::resetHostServicesForTesting();
  // Drops the "boom" report, so a size of zero below can only mean that nothing new reached the
  // old sink.
  sink->clear();
  ::testing::internal::CaptureStderr();
  platform::reportDiagnostic("platform", "after reset");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sink->size(), 0u);
  EXPECT_EQ(err, "[platform] after reset\n");  // the platform's own default again
}

TEST(DiagnosticSink, TheStandInWritesTaggedLinesToStandardError) {
  ::testing::internal::CaptureStderr();
  // Needs no sink in force when the test starts; otherwise the line would go there and the
  // captured text would be empty.
  host::ZRLogToFile("ZRLogSerialExecutor", 20000, "ZRLogSerialExecutor setup, singleThreadEnable=%@", "YES");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[ZRLogSerialExecutor] (20000) ZRLogSerialExecutor setup, singleThreadEnable=YES\n");
}

// Logging must not fail its caller: whatever the sink throws is swallowed, on the plain function's
// path and on the logger object's path alike.
TEST(DiagnosticSink, AThrowingSinkLosesTheLineButNotTheCaller) {
  struct Throwing final : host::DiagnosticSink {
    void write(std::string_view, int, std::string_view) override { throw std::runtime_error("disk full"); }
  };
  host::HostServices services;
  services.sink = std::make_shared<Throwing>();
  host::installHostServices(services);
  EXPECT_NO_THROW(host::ZRLogToFile("LogMonitor", 20000, "x"));
  EXPECT_NO_THROW(host::getZRLogOCWrapper()->ZRLogInfo("Nembril", "y"));
}

}  // namespace
