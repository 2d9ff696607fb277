// The logging library next to what an application would pick instead: an
// asynchronous spdlog logger, in the same run.
//
// caller/trelwick    one behavior record through
//                    ZRRemoteLogger::writeLogWithActionId(..., bizType), the
//                    asynchronous write; the executor formats and stores the
//                    records meanwhile, as in an application.
// caller/spdlog      one info() call of an asynchronous spdlog logger (one
//                    worker thread, a file sink) with a message as long as the
//                    behavior record's line.
// sustained/trelwick 4 caller threads write records until every one is in its
//                    log file (one write per record).
// sustained/spdlog   the same with spdlog's asynchronous file logger flushing
//                    after every message (one write per message), until its
//                    worker has written them all.
//
// Before the runs it measures the memory held per pending record: 100,000
// records written while the log gateway cannot be reached, resident size
// growth divided by the records pending. After the runs it prints the two
// ratios and the memory figure, with their targets.
// It is a measurement, not a test: it exits 0 whatever the ratios are.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BenchClient.h"
#include "BenchSupport.h"
#include "RecordingReporter.h"
#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "platform/Bundle.h"
#include "platform/Reachability.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/Value.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRLogAdditions.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace {

constexpr int kCallerRecords = 2'000;
constexpr int kThreads = 4;
constexpr int kRecordsPerThread = 5'000;
constexpr int kPendingRecords = 100'000;

constexpr std::string_view kBizType = "benchbiz";
constexpr std::string_view kActionId = "clicked";
constexpr std::string_view kSeed = "a1234.b5678.c9012.d3456";
constexpr std::string_view kUcId = "UC-FOOD-001";

std::string gHome;
std::string gMessage;  // as long as a behavior record's line
std::string gMemoryReport;

const platform::Value& extensionList() {
  static const platform::Value list(platform::Array{"1200", "search", "keyword=noodles", "3"});
  return list;
}

void writeOneRecord() {
  trelwick::ZRRemoteLogger::writeLogWithActionId(kActionId, extensionList(), "", kSeed, kUcId, kBizType);
}

void drainExecutor() {
  trelwick::ZRLogSerialExecutor::executeTaskSync([] {});
}

/// A client as a host sets it up, and a page context as a page start leaves it.
void setUpClient() {
  bench::installClient();

  auto& config = trelwick::ZRRemoteLogger::configuration();
  config.setObject("HomePageViewController", "logCurrentViewID");
  config.setObject("SearchResultViewController", "logLastViewID");
  config.setObject("HomePageViewController|searchButton", "ActionControlID");
  config.setObject("A0123456789abcdef0123456789abcdef", "ActionToken");
  config.setObject("2f1d3c4b-5a69-4788-9a0b-1c2d3e4f5a6b_1767225600.000000", "unitID");
  // Written, never sent: the comparison is about recording, not uploading.
  trelwick::ZRLogSetStoredSwitchForTesting(platform::Dictionary{
      {std::string(kBizType), platform::Value(platform::Dictionary{{"send", platform::Array{}}})}});
}

/// The line one record of the benchmarks gives, to size spdlog's message.
std::string sampleLine() {
  platform::Dictionary dict{{"actionID", kActionId},
                            {"bizID", "20000001"},
                            {"stayDuration", "1200"},
                            {"arg2", "search"},
                            {"renderConsume", "keyword=noodles"},
                            {"arg4", "3"},
                            {"logLastViewID", "SearchResultViewController"},
                            {"logCurrentViewID", "HomePageViewController"},
                            {"ActionControlID", "HomePageViewController|searchButton"},
                            {"ActionToken", "A0123456789abcdef0123456789abcdef"},
                            {"unitID", "2f1d3c4b-5a69-4788-9a0b-1c2d3e4f5a6b_1767225600.000000"},
                            {"logID", kSeed},
                            {"ucID", kUcId},
                            {"actionType", kBizType},
                            {"wapURL", "2"}};
  return trelwick::ZRRemoteLogger::behaviorFormatter()->stringFromLog(dict);
}

std::shared_ptr<spdlog::async_logger> makeSpdlog(const std::shared_ptr<spdlog::details::thread_pool>& pool,
                                                 const std::string& file, bool flushEveryMessage) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(gHome + "/" + file, true);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
  logger->set_pattern("%v");
  if (flushEveryMessage) logger->flush_on(spdlog::level::trace);
  return logger;
}

void callerTrelwick(benchmark::State& state) {
  for (auto _ : state) {
    for (int n = 0; n < kCallerRecords; ++n) writeOneRecord();
    state.PauseTiming();
    drainExecutor();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCallerRecords);
}

void callerSpdlog(benchmark::State& state) {
  auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  auto logger = makeSpdlog(pool, "spdlog-caller.log", false);
  for (auto _ : state) {
    for (int n = 0; n < kCallerRecords; ++n) logger->info(gMessage);
    state.PauseTiming();
    while (pool->queue_size() != 0) platform::sleepFor(0.0002);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCallerRecords);
}

/// Runs `write` kRecordsPerThread times on each of kThreads threads; returns when all are done.
template <class Write>
void fromThreads(Write write) {
  auto remaining = std::make_shared<std::atomic<int>>(kThreads);
  auto done = std::make_shared<platform::Event>();
  for (int t = 0; t < kThreads; ++t) {
    platform::Thread::start("bench.writer", [write, remaining, done] {
      for (int n = 0; n < kRecordsPerThread; ++n) write();
      if (remaining->fetch_sub(1) == 1) done->signal();
    });
  }
  done->wait();
}

void sustainedTrelwick(benchmark::State& state) {
  for (auto _ : state) {
    fromThreads([] { writeOneRecord(); });
    drainExecutor();  // every record is in its file
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kRecordsPerThread);
}

void sustainedSpdlog(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto logger = makeSpdlog(pool, "spdlog-sustained.log", true);
    state.ResumeTiming();
    fromThreads([logger] { logger->info(gMessage); });
    logger.reset();
    pool.reset();  // joins the worker once it has written every queued message
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kRecordsPerThread);
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

/// A local port with nothing listening on it.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

void memoryPerPendingRecord() {
  trelwick::ZRLogSetLogServerURL("http://127.0.0.1:" + std::to_string(closedPort()) + "/loggw/logUpload.do");
  auto pending = [] {
    std::size_t count = 0;
    trelwick::ZRLogSerialExecutor::executeTaskSync([&] {
      for (const auto& [biz, list] : trelwick::ZRLogManager::sharedInstance().bizTypeDictionary()) {
        count += list ? list->size() : 0;
      }
    });
    return count;
  };
  drainExecutor();
  const std::size_t before = pending();
  ::malloc_trim(0);
  const long start = residentBytes();
  for (int n = 0; n < kPendingRecords; ++n) {
    trelwick::ZRRemoteLogger::writeLogWithActionId(kActionId, extensionList(), "", kSeed, kUcId, "u");
    if (n % 1000 == 999) drainExecutor();  // keep the queued (unformatted) records out of the figure
  }
  drainExecutor();
  ::malloc_trim(0);
  const long grown = residentBytes() - start;
  const std::size_t held = pending() - before;
  if (held == 0) {
    gMemoryReport = "memory per pending record: no record stayed pending";
  } else {
    char text[160];
    std::snprintf(text, sizeof text,
                  "memory per pending record: %.0f bytes (%zu pending, resident size +%.1f MB) (target <= 256)",
                  static_cast<double>(grown) / static_cast<double>(held), held, static_cast<double>(grown) / 1e6);
    gMemoryReport = text;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(argc, argv)) return 1;
  auto home = bench::useTemporaryHome("logger-compare-bench");
  if (!home) return 1;
  gHome = *home;
  setUpClient();
  gMessage = sampleLine();

  // First, while the process is fresh: memory freed by the benchmarks would
  // otherwise be reused and hide part of the growth.
  memoryPerPendingRecord();

  benchmark::RegisterBenchmark("caller/trelwick", callerTrelwick)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("caller/spdlog", callerSpdlog)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("sustained/trelwick", sustainedTrelwick)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sustained/spdlog", sustainedSpdlog)->UseRealTime()->Unit(benchmark::kMillisecond);
  const bench::RecordingReporter reporter = bench::RecordingReporter::runAll();

  const double callerOurs = reporter.rate("caller/trelwick");
  const double callerTheirs = reporter.rate("caller/spdlog");
  const double sustainedOurs = reporter.rate("sustained/trelwick");
  const double sustainedTheirs = reporter.rate("sustained/spdlog");
  std::printf("\nrecord line length: %zu bytes\n", gMessage.size());
  if (callerOurs > 0 && callerTheirs > 0) {
    std::printf("caller cost trelwick/spdlog: %.2f (target <= 2.00)\n", callerTheirs / callerOurs);
  }
  if (sustainedOurs > 0 && sustainedTheirs > 0) {
    std::printf("sustained records/s trelwick/spdlog: %.2f (target >= 1.00)\n", sustainedOurs / sustainedTheirs);
  }
  std::printf("%s\n", gMemoryReport.c_str());
  return 0;
}
