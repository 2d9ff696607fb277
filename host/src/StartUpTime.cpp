#include "host/StartUpTime.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "HostState.h"

namespace host {
namespace {

std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      long long seconds = 0;
      if (in >> seconds) return static_cast<double>(seconds);
      return std::nullopt;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// Field 22 of /proc/self/stat: start time in clock ticks after boot. The
// command name (field 2) is in parentheses and may hold spaces, so fields are
// counted from the last ')'.
std::optional<double> startTicksAfterBoot() {
  std::ifstream in("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return static_cast<double>(std::stoull(field));
  } catch (...) {
    return std::nullopt;
  }
}

double readProcessStartTime() {
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const auto boot = bootTime();
  const auto ticks = startTicksAfterBoot();
  if (ticksPerSecond > 0 && boot && ticks) return *boot + *ticks / static_cast<double>(ticksPerSecond);
  // No /proc: the system wall clock now, which is during static initialisation (see below).
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Read during static initialisation, so the first caller pays nothing.
[[maybe_unused]] const double kProcessStartTime = processStartTime();

}  // namespace

double processStartTime() {
  static const double value = readProcessStartTime();
  return value;
}

double globalMonitorStartUpTime() {
  const auto set = internal::servicesInForce()->startUpTime;
  return set ? *set : processStartTime();
}

}  // namespace host
