#pragma once
// Shared set-up of the benchmark programs: the default run options (five
// interleaved repetitions, aggregates only, so ratios compare medians of a
// noisy machine; flags given on the command line win) and a home directory
// of their own.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Sandbox.h"

namespace bench {

namespace detail {
inline int& repetitions() {
  static int value = 1;
  return value;
}
}  // namespace detail

/// The repetitions of the run, as initialize() set them up (the default or the command line's).
inline int repetitions() { return detail::repetitions(); }

/// benchmark::Initialize with the default run options added where the command
/// line gives none. False on an unrecognised argument.
inline bool initialize(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  auto given = [&](std::string_view flag) {
    return std::any_of(args.begin() + 1, args.end(),
                       [&](const char* a) { return std::string_view(a).starts_with(flag); });
  };
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  if (!given("--benchmark_repetitions")) args.push_back(repetitions);
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleaving);
  if (!given("--benchmark_report_aggregates_only")) args.push_back(aggregatesOnly);
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    const std::string_view arg(*it);
    if (arg.starts_with("--benchmark_repetitions=")) {
      detail::repetitions() = std::max(1, std::atoi(arg.substr(arg.find('=') + 1).data()));
      break;
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

/// Makes a fresh directory under $TMPDIR (or /tmp) named after `prefix` and
/// makes it the platform's home; nothing when it cannot be made.
inline std::optional<std::string> useTemporaryHome(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string home = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  if (!::mkdtemp(home.data())) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  platform::setHomeDirectory(home);
  return home;
}

}  // namespace bench
