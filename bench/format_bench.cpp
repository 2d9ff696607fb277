// Lines per second of the behavior formatter for a typical record: a
// dictionary of 20 caller fields as the write operations fill it (action,
// page, position id, four extension values, page context, one value holding
// a comma and one a line feed), on a client whose identity values are cached.
//
// format/stringFromLog   the whole conversion: AB-test fill, automatic fields
//                        (a dozen identity getters, timestamp, network,
//                        extension field) and the line; each iteration starts
//                        from a fresh copy of the record, as the write path does.
// format/lineFromLog     the line building alone, from a record already filled.
// baseline/naive_join    the same filled record joined the plain way: each
//                        value copied out, turned into a new string, escaped
//                        with a replace loop into another string, appended.
// copy_only              copying the record, the part of format/stringFromLog
//                        that is not formatting.
// floor/texts_at_hand    the floor of line building: the 46 texts of the
//                        filled record already at hand as strings, the same
//                        escaping, one reused buffer. No lookup, no conversion,
//                        no allocation: what any line building must still do.
// value/deep             a field holding a dictionary 16,000 levels deep (each
//                        level one entry): its line text and the copy a write
//                        operation keeps of it.
// value/flat             the same for a dictionary of 16,000 entries, the
//                        baseline of the same size.
//
// Each benchmark runs five times by default, interleaved, and the figures use
// the medians. After the runs it prints
//   lines per second (stringFromLog): N
//   ratio line building/naive join: X.XX (target >= 1.50)
//   ratio line building/floor: X.XX
//   ratio deep value/flat value: X.XX (target >= 1.00)
// It is a measurement, not a test: it exits 0 whatever the ratios are.

#include <benchmark/benchmark.h>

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
#include "host/testing/FakeServices.h"
#include "platform/Bundle.h"
#include "platform/Reachability.h"
#include "platform/Sandbox.h"
#include "platform/Value.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRLogAdditions.h"

namespace {

constexpr const char* kStringFromLogName = "format/stringFromLog";
constexpr const char* kLineFromLogName = "format/lineFromLog";
constexpr const char* kNaiveJoinName = "baseline/naive_join";
constexpr const char* kCopyOnlyName = "copy_only";
constexpr const char* kFloorName = "floor/texts_at_hand";
constexpr const char* kDeepValueName = "value/deep";
constexpr const char* kFlatValueName = "value/flat";
constexpr int kValueSize = 16000;

const platform::Dictionary& typicalRecord() {
  static const platform::Dictionary record{
      {"actionID", "clicked"},
      {"actionStatus", ""},
      {"statusMsg", "tap, then wait"},
      {"bizID", "a14.b62"},
      {"bizVersion", ""},
      {"currentViewID", "HomeViewController"},
      {"lastViewID", "LaunchViewController"},
      {"logID", "a14.b62.c11.d5"},
      {"wapURL", ""},
      {"actionType", "event"},
      {"stayDuration", "1520"},
      {"arg2", "card=3"},
      {"renderConsume", "line one\nline two"},
      {"arg4", ""},
      {"unitID", "20000067"},
      {"logLastViewID", "LaunchViewController"},
      {"logCurrentViewID", "HomeViewController"},
      {"ActionControlID", "homeBanner"},
      {"ActionToken", "A8c4f1e2b7d9a03f6e5c1b2a4d7e9f0c3"},
      {"FoundationExtended", "bundleUpdates=12"},
  };
  return record;
}

platform::Dictionary filledRecord() {
  trelwick::ZRLogFormatter formatter;
  platform::Dictionary record = typicalRecord();
  formatter.fillABTestInfoIfNeeded(record);
  formatter.fillAddtionField(record);
  return record;
}

// What a straightforward implementation would write.
std::string naiveJoin(const platform::Dictionary& record, const std::vector<std::string>& keys) {
  std::string line;
  for (const std::string& key : keys) {
    const platform::Value value = record.get(key);
    std::string text = value.isString() ? *value.asString() : value.isNothing() ? std::string() : value.description();
    if (text.empty()) text = "-";
    std::string escaped;
    for (char c : text) {
      if (c == '\n') {
        escaped += "###";
      } else if (c == ',' || c == '$') {
        escaped += ' ';
      } else {
        escaped += c;
      }
    }
    line += escaped;
    line += ",";
  }
  line.pop_back();
  return line + "$$";
}

void stringFromLogBench(benchmark::State& state) {
  trelwick::ZRLogFormatter formatter;
  for (auto _ : state) {
    platform::Dictionary record = typicalRecord();
    std::string line = formatter.stringFromLog(record);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}

void lineFromLogBench(benchmark::State& state) {
  const platform::Dictionary record = filledRecord();
  const std::vector<std::string>& keys = trelwick::ZRLogFormatter::keyPaths();
  for (auto _ : state) {
    std::string line = trelwick::ZRLogFormatter::lineFromLog(record, keys);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}

void naiveJoinBench(benchmark::State& state) {
  const platform::Dictionary record = filledRecord();
  const std::vector<std::string>& keys = trelwick::ZRLogFormatter::keyPaths();
  if (naiveJoin(record, keys) != trelwick::ZRLogFormatter::lineFromLog(record, keys)) {
    state.SkipWithError("the baseline writes another line");
    return;
  }
  for (auto _ : state) {
    std::string line = naiveJoin(record, keys);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}

void floorBench(benchmark::State& state) {
  const platform::Dictionary record = filledRecord();
  const std::vector<std::string>& keys = trelwick::ZRLogFormatter::keyPaths();
  std::vector<std::string> texts;
  for (const std::string& key : keys) {
    const platform::Value value = record.get(key);
    texts.push_back(value.isString() ? *value.asString() : value.isNothing() ? std::string() : value.description());
  }
  std::string line;
  auto build = [&] {
    line.clear();
    for (const std::string& text : texts) {
      bench::appendFieldText(line, text);
      line.push_back(',');
    }
    line.pop_back();
    line.append("$$");
  };
  build();
  if (line != trelwick::ZRLogFormatter::lineFromLog(record, keys)) {
    state.SkipWithError("the floor writes another line");
    return;
  }
  for (auto _ : state) {
    build();
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}

void copyOnlyBench(benchmark::State& state) {
  for (auto _ : state) {
    platform::Dictionary record = typicalRecord();
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
}

// A field value and what a write keeps of it and prints.
void valueBench(benchmark::State& state, const platform::Value& value) {
  for (auto _ : state) {
    platform::Value kept = value.deepCopy(trelwick::kZRLogMaxValueDepth);
    std::string text = trelwick::ZRLogFormatter::textForValue(kept);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

void deepValueBench(benchmark::State& state) {
  static const platform::Value& deep = *new platform::Value([] {  // kept: its release would recurse as deep
    platform::Value value("leaf");
    for (int i = 0; i < kValueSize; ++i) value = platform::Value(platform::Dictionary{{"d", value}});
    return value;
  }());
  valueBench(state, deep);
}

void flatValueBench(benchmark::State& state) {
  static const platform::Value flat = [] {
    platform::Dictionary entries;
    for (int i = 0; i < kValueSize; ++i) entries.set("d" + std::to_string(i), platform::Value("leaf"));
    return platform::Value(std::move(entries));
  }();
  valueBench(state, flat);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(argc, argv)) return 1;

  // A home of its own: the identity getters persist the client and user ids.
  auto home = bench::useTemporaryHome("format-bench");
  if (!home) return 1;

  // A client as a host sets it up: identifier and settings services, bundle, network.
  bench::installClient();

  benchmark::RegisterBenchmark(kStringFromLogName, stringFromLogBench);
  benchmark::RegisterBenchmark(kLineFromLogName, lineFromLogBench);
  benchmark::RegisterBenchmark(kNaiveJoinName, naiveJoinBench);
  benchmark::RegisterBenchmark(kCopyOnlyName, copyOnlyBench);
  benchmark::RegisterBenchmark(kFloorName, floorBench);
  benchmark::RegisterBenchmark(kDeepValueName, deepValueBench);
  benchmark::RegisterBenchmark(kFlatValueName, flatValueBench);

  const bench::RecordingReporter reporter = bench::RecordingReporter::runAll();

  std::printf("\n");
  const double lines = reporter.rate(kStringFromLogName);
  if (lines > 0) {
    std::printf("lines per second (stringFromLog): %.0f\n", lines);
  } else {
    std::printf("lines per second (stringFromLog): n/a (the benchmark must run)\n");
  }
  const double building = reporter.rate(kLineFromLogName);
  const double naive = reporter.rate(kNaiveJoinName);
  if (building > 0 && naive > 0) {
    std::printf("ratio line building/naive join: %.2f (target >= 1.50)\n", building / naive);
  } else {
    std::printf("ratio line building/naive join: n/a (both benchmarks must run)\n");
  }
  const double floor = reporter.rate(kFloorName);
  if (building > 0 && floor > 0) {
    std::printf("ratio line building/floor (texts at hand, same escaping, reused buffer): %.2f (printed, no target)\n",
                building / floor);
  }
  const double deep = reporter.rate(kDeepValueName);
  const double flat = reporter.rate(kFlatValueName);
  if (deep > 0 && flat > 0) {
    std::printf("ratio deep value/flat value: %.2f (target >= 1.00)\n", deep / flat);
  } else {
    std::printf("ratio deep value/flat value: n/a (both benchmarks must run)\n");
  }
  std::fflush(stdout);

  std::error_code error;
  std::filesystem::remove_all(*home, error);
  return 0;
}
