#pragma once
// Shared by the benchmark programs: the console output as usual, plus the
// items/s of every finished run, so a program can print its ratio against the
// baseline it measured in the same run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  /// Runs the registered benchmarks with a tabular console report (coloured on a terminal)
  /// and answers what they measured.
  static RecordingReporter runAll() {
    RecordingReporter reporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      const Key key{run.run_name.function_name, run.run_name.args};
      if (run.run_type == Run::RT_Iteration) {
        rates_[key].push_back(rate->second.value);
      } else if (run.aggregate_name == "median") {
        medians_[key] = rate->second.value;
      }
    }
  }

  /// The items/s of `name` with `args`: the median aggregate when the runs were
  /// repeated, else the median of the runs; 0 when none ran.
  double rate(const std::string& name, const std::string& args = {}) const {
    if (auto median = medians_.find({name, args}); median != medians_.end()) return median->second;
    auto found = rates_.find({name, args});
    if (found == rates_.end() || found->second.empty()) return 0;
    std::vector<double> values = found->second;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  }

 private:
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::vector<double>> rates_;
  std::map<Key, double> medians_;
};

}  // namespace bench
