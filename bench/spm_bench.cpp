// What a position-id click and a merged exposure cost the thread that calls
// them, next to a plain behavior write of the same size, in the same run.
//
// plain_behavior   the baseline: kRecordsPerIteration calls of
//                  ZRRemoteLogger::writeLogWithActionId with four extension
//                  values, as the SPM writers end in.
// spm_click        the same number of SPMTrackerLog::clickedLogWithSpmId on a
//                  button three views down a page whose position-id page has
//                  started: the seed trim, the walk up the responder chain,
//                  the page id lookup and the hints, then the same write.
// spm_exposure     the same number of SPMTrackerLog::mergerExposureLogWithSpmId
//                  in merge mode on a cell of that page (100 positions, one
//                  rid): the caller copies the parameters, finds the page id
//                  and queues the merge on "spmExposureLogQueue".
//
// Only the caller's side is measured: while the calls are timed the log
// executor and the merge queue are each held by a task waiting on an event;
// both are let go and drained outside the timing. The switch entry of the
// business type says "write" "no", so the drained records leave no files.
//
// After the runs it prints
//   SPM click caller cost / plain behavior write: X.XX (printed, no target)
//   SPM merged exposure caller cost / plain behavior write: X.XX (printed, no target)
// It is a measurement, not a test: it exits 0 whatever the ratios are.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BenchClient.h"
#include "BenchSupport.h"
#include "RecordingReporter.h"
#include "host/PageObject.h"
#include "host/View.h"
#include "platform/Sync.h"
#include "platform/Value.h"
#include "trelwick/SPMTracker/Exposure/SPMExposureLogManage.h"
#include "trelwick/SPMTracker/Log/SPMTrackerLog.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace {

constexpr int kRecordsPerIteration = 2'000;
constexpr int kPositions = 100;
constexpr const char* kPlainName = "plain_behavior";
constexpr const char* kClickName = "spm_click";
constexpr const char* kExposureName = "spm_exposure";

constexpr std::string_view kBizType = "benchbiz";
constexpr std::string_view kSpm = "a1234.b5678.c9012.d3456";
constexpr std::string_view kEntity = "item-000123";

struct Screen {
  std::shared_ptr<host::PageObject> page = std::make_shared<host::PageObject>("HomePageViewController");
  std::shared_ptr<host::View> root = std::make_shared<host::View>("RootView");
  std::shared_ptr<host::TableCell> cell = std::make_shared<host::TableCell>("GoodsCell");
  std::shared_ptr<host::View> card = std::make_shared<host::View>("CardView");
  std::shared_ptr<host::Control> button = std::make_shared<host::Control>("BuyButton");
  Screen() {
    page->setView(root);
    cell->setSuperview(root);
    card->setSuperview(cell);
    button->setSuperview(card);
  }
};

Screen& screen() {
  static Screen s;
  return s;
}

const platform::Value& extensionList() {
  static const platform::Value list(platform::Array{"", "", "", "goods=123"});
  return list;
}

const platform::Value& exposureParams() {
  static const platform::Value params(platform::Dictionary{{"goods", "123"}, {"scm", "rec.home.1"}});
  return params;
}

const std::vector<std::string>& positions() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> all;
    for (int i = 0; i < kPositions; ++i) all.push_back(std::to_string(i));
    return all;
  }();
  return texts;
}

// Holds a queue (the executor, or the merge queue) until released.
class Hold {
 public:
  explicit Hold(bool executor) : executor_(executor) {
    auto gate = gate_;
    if (executor_) {
      trelwick::ZRLogSerialExecutor::executeTaskAsync([gate] { gate->wait(); });
    } else {
      trelwick::SPMExposureLogManage::logQueue()->async([gate] { gate->wait(); });
    }
  }
  ~Hold() {
    gate_->signal();
    if (executor_) {
      trelwick::ZRLogSerialExecutor::executeTaskSync([] {});
    } else {
      trelwick::SPMExposureLogManage::logQueue()->sync([] {});
    }
  }

 private:
  bool executor_;
  std::shared_ptr<platform::Event> gate_ = std::make_shared<platform::Event>();
};

template <class Call>
void callerBench(benchmark::State& state, Call call) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The merge queue is let go first: its commits hand records to the executor.
      Hold executor(true);
      Hold mergeQueue(false);
      state.ResumeTiming();
      for (int n = 0; n < kRecordsPerIteration; ++n) call(n);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
}

void plainBench(benchmark::State& state) {
  callerBench(state, [](int) {
    trelwick::ZRRemoteLogger::writeLogWithActionId("clicked", extensionList(), "", kSpm, "", kBizType);
  });
}

void clickBench(benchmark::State& state) {
  const platform::Value fourth("goods=123");
  callerBench(state, [&](int) {
    trelwick::SPMTrackerLog::clickedLogWithSpmId(kSpm, kEntity, kBizType, fourth, screen().button, "loggerLevelMedium");
  });
}

void exposureBench(benchmark::State& state) {
  callerBench(state, [](int n) {
    trelwick::SPMTrackerLog::mergerExposureLogWithSpmId(kSpm, kEntity, "rid-1", positions()[n % kPositions], kBizType,
                                                        exposureParams(), screen().cell, "loggerLevelMedium");
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(argc, argv)) return 1;
  auto home = bench::useTemporaryHome("spm-bench");
  if (!home) return 1;
  // A device identifier, so that pages have page ids.
  bench::installClient();
  trelwick::ZRLogSetStoredSwitchForTesting(platform::Dictionary{
      {std::string(kBizType), platform::Value(platform::Dictionary{{"level", "3"}, {"write", "no"}})}});
  // Merging, committed every 50 distinct exposures.
  trelwick::ZRRemoteLogger::setSwitchValue(R"({"switch":"1","size":"100000","count":"50"})",
                                           trelwick::kSPMMergeTrackerSwitchKey);
  trelwick::SPMTrackerLog::onViewDidAppear("a1234.b5678", screen().page);

  benchmark::RegisterBenchmark(kPlainName, plainBench)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(kClickName, clickBench)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(kExposureName, exposureBench)->UseRealTime()->Unit(benchmark::kMicrosecond);

  const bench::RecordingReporter reporter = bench::RecordingReporter::runAll();

  std::printf("\n");
  const double plain = reporter.rate(kPlainName);
  const auto print = [&](const char* what, const char* name) {
    const double rate = reporter.rate(name);
    if (plain > 0 && rate > 0) {
      // Per-record times are the inverses of the rates.
      std::printf("%s caller cost / plain behavior write: %.2f (printed, no target)\n", what, plain / rate);
    } else {
      std::printf("%s caller cost / plain behavior write: n/a (both benchmarks must run)\n", what);
    }
  };
  print("SPM click", kClickName);
  print("SPM merged exposure", kExposureName);
  std::fflush(stdout);

  std::error_code error;
  std::filesystem::remove_all(*home, error);
  return 0;
}
