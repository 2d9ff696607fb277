// What one behavior write costs the thread that calls it, next to what an
// application using spdlog would pay for the same record, in the same run.
//
// write_api        kRecordsPerIteration calls of
//                  ZRRemoteLogger::writeLogWithActionId(..., bizType) with
//                  four extension values and a full page context in the
//                  facade configuration; each record goes to the executor
//                  asynchronously. The level filter reads a switch entry of
//                  the business type, as with a profile in force.
// spdlog_fields    the baseline: the same number of info() calls of an
//                  asynchronous spdlog logger (one worker, a file sink, a
//                  queue that never fills), the caller formatting the write's
//                  20 field values with fmt (each escaped as the log line
//                  does, "," between); the worker writes them outside the
//                  timing.
// build_dictionary the same number of log dictionaries with the same 20 keys
//                  and values, built into a shared dictionary as the write
//                  does; they are released outside the timing, as the write's
//                  are released on the executor. Our own part of the cost.
//
// Only the caller's side is measured: while the calls are timed the executor
// is held by a task waiting on an event, so it competes with the caller for
// nothing; it is let go and drained outside the timing. The switch entry says
// "write" "no", so the drained records leave no files behind.
//
// Each benchmark runs five times by default, interleaved, and the ratios use
// the medians. After the runs it prints
//   write API caller cost / spdlog formatting the 20 fields: X.XX
//   write API caller cost / dictionary alone: X.XX (target <= 2.00)
// It is a measurement, not a test: it exits 0 whatever the ratio is.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BenchClient.h"
#include "BenchSupport.h"
#include "FieldText.h"
#include "RecordingReporter.h"
#include "host/HostServices.h"
#include "platform/Sandbox.h"
#include "platform/Sync.h"
#include "platform/Value.h"
#include "trelwick/Auto/ZRLogAutoContext.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace {

constexpr int kRecordsPerIteration = 2'000;
constexpr const char* kWriteApiName = "write_api";
constexpr const char* kBuildDictionaryName = "build_dictionary";
constexpr const char* kSpdlogName = "spdlog_fields";

constexpr std::string_view kBizType = "benchbiz";
constexpr std::string_view kActionId = "clicked";
constexpr std::string_view kSeed = "a1234.b5678.c9012.d3456";
constexpr std::string_view kUcId = "UC-FOOD-001";

// The page context every record carries (configuration values as a page start leaves them).
constexpr std::string_view kCurrentViewID = "HomePageViewController";
constexpr std::string_view kLastViewID = "SearchResultViewController";
constexpr std::string_view kSubAppId = "20000001";
constexpr std::string_view kControlID = "HomePageViewController|searchButton";
constexpr std::string_view kToken = "A0123456789abcdef0123456789abcdef";
constexpr std::string_view kUnitID = "2f1d3c4b-5a69-4788-9a0b-1c2d3e4f5a6b_1767225600.000000";
constexpr std::string_view kFoundationExtended = "channel=store^abtest=B";
constexpr std::string_view kReferrer = "a1234.b5678|HomePage__device__start";

const platform::Value& extensionList() {
  static const platform::Value list(platform::Array{"1200", "search", "keyword=noodles", "3"});
  return list;
}

void setUpContext() {
  auto& config = trelwick::ZRRemoteLogger::configuration();
  config.setObject(kCurrentViewID, "logCurrentViewID");
  config.setObject(kLastViewID, "logLastViewID");
  config.setObject(kSubAppId, kCurrentViewID);
  config.setObject(kControlID, "ActionControlID");
  config.setObject(kToken, "ActionToken");
  config.setObject(kUnitID, "unitID");
  config.setObject(kFoundationExtended, "FoundationExtended");
  auto& status = trelwick::ZRLogAutoContext::sharedInstance().pageStatus();
  status.setPageSpmId("a1234.b5678");
  status.setPageId("HomePage__device__start");
  trelwick::ZRLogSetStoredSwitchForTesting(platform::Dictionary{
      {std::string(kBizType), platform::Value(platform::Dictionary{{"level", "3"}, {"write", "no"}})}});
}

// Holds the executor until released: the tasks submitted meanwhile queue up behind it.
class ExecutorHold {
 public:
  ExecutorHold() {
    auto gate = gate_;
    trelwick::ZRLogSerialExecutor::executeTaskAsync([gate] { gate->wait(); });
  }
  ~ExecutorHold() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    gate_->signal();
    // The held records are refused by the write switch: no index, no upload.
    trelwick::ZRLogSerialExecutor::executeTaskSync([] {});
  }

 private:
  std::shared_ptr<platform::Event> gate_ = std::make_shared<platform::Event>();
  bool released_ = false;
};

void writeApiBench(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      ExecutorHold hold;
      state.ResumeTiming();
      for (int n = 0; n < kRecordsPerIteration; ++n) {
        trelwick::ZRRemoteLogger::writeLogWithActionId(kActionId, extensionList(), "", kSeed, kUcId, kBizType);
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
}

// The dictionary the write builds for this record, built the same way.
std::shared_ptr<platform::Dictionary> buildDictionary() {
  auto dict = std::make_shared<platform::Dictionary>();
  const auto extension = extensionList().asArray();
  dict->set("actionID", platform::Value(kActionId));
  dict->set("actionStatus", platform::Value(std::string()));
  dict->set("bizID", platform::Value(kSubAppId));
  dict->set("statusMsg", platform::Value(kReferrer));
  dict->set("stayDuration", (*extension)[0]);
  dict->set("arg2", (*extension)[1]);
  dict->set("renderConsume", (*extension)[2]);
  dict->set("arg4", (*extension)[3]);
  dict->set("logLastViewID", platform::Value(kLastViewID));
  dict->set("logCurrentViewID", platform::Value(kCurrentViewID));
  dict->set("ActionControlID", platform::Value(kControlID));
  dict->set("ActionToken", platform::Value(kToken));
  dict->set("unitID", platform::Value(kUnitID));
  dict->set("logID", platform::Value(kSeed));
  dict->set("ucID", platform::Value(kUcId));
  dict->set("actionType", platform::Value(kBizType));
  dict->set("FoundationExtended", platform::Value(kFoundationExtended));
  dict->set("index", platform::Value(std::string()));
  dict->set("wapURL", platform::Value(std::string_view("2")));
  dict->set("lastViewID", platform::Value(std::string()));
  return dict;
}

void buildDictionaryBench(benchmark::State& state) {
  std::vector<std::shared_ptr<platform::Dictionary>> built;
  built.reserve(kRecordsPerIteration);
  for (auto _ : state) {
    for (int n = 0; n < kRecordsPerIteration; ++n) built.push_back(buildDictionary());
    state.PauseTiming();
    built.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
}

// The write's 20 values in its order, as the caller holds them.
const std::vector<std::string_view>& callerFields() {
  static const std::vector<std::string_view> fields{
      kActionId,  "",     kSubAppId, kReferrer, "1200", "search", "keyword=noodles",   "3", kLastViewID, kCurrentViewID,
      kControlID, kToken, kUnitID,   kSeed,     kUcId,  kBizType, kFoundationExtended, "",  "2",         ""};
  return fields;
}

std::string gHome;

void spdlogFieldsBench(benchmark::State& state) {
  auto pool = std::make_shared<spdlog::details::thread_pool>(4 * kRecordsPerIteration, 1);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(gHome + "/spdlog-fields.log", true);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
  logger->set_pattern("%v");
  fmt::memory_buffer line;
  for (auto _ : state) {
    for (int n = 0; n < kRecordsPerIteration; ++n) {
      line.clear();
      for (std::string_view field : callerFields()) {
        bench::appendFieldText(line, field);
        line.push_back(',');
      }
      logger->info(std::string_view(line.data(), line.size() - 1));
    }
    state.PauseTiming();
    while (pool->queue_size() != 0) platform::sleepFor(0.0002);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(argc, argv)) return 1;

  // A home of its own, so nothing the executor does touches the user's files.
  auto home = bench::useTemporaryHome("write-api-bench");
  if (!home) return 1;
  gHome = *home;
  host::HostServices services;
  services.sink = std::make_shared<bench::SilentSink>();
  host::installHostServices(services);
  setUpContext();

  benchmark::RegisterBenchmark(kBuildDictionaryName, buildDictionaryBench)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(kSpdlogName, spdlogFieldsBench)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(kWriteApiName, writeApiBench)->UseRealTime()->Unit(benchmark::kMicrosecond);

  const bench::RecordingReporter reporter = bench::RecordingReporter::runAll();

  std::printf("\n");
  const double dictionary = reporter.rate(kBuildDictionaryName);
  const double write = reporter.rate(kWriteApiName);
  const double spdlog = reporter.rate(kSpdlogName);
  if (spdlog > 0 && write > 0) {
    std::printf(
        "write API caller cost / spdlog formatting the caller's 20 fields with fmt: %.2f (printed, no target)\n",
        spdlog / write);
  } else {
    std::printf("write API caller cost / spdlog formatting the caller's 20 fields: n/a (both benchmarks must run)\n");
  }
  if (dictionary > 0 && write > 0) {
    // Per-record times are the inverses of the rates.
    std::printf("write API caller cost / dictionary alone: %.2f (target <= 2.00)\n", dictionary / write);
  } else {
    std::printf("write API caller cost / dictionary alone: n/a (both benchmarks must run)\n");
  }
  std::fflush(stdout);

  std::error_code error;
  std::filesystem::remove_all(*home, error);
  return 0;
}
