// Page ids and their number encoding.

#include "trelwick/SPM/ZRLogSpmUtils.h"

#include <cmath>
#include <limits>

#include "platform/Clock.h"
#include "trelwick/ZRLog/ZRLogSetting.h"

namespace trelwick {

// Builds device, separator, spmid, separator, time: device "D", separator "_", spmid "a.b" and a
// time of 64 ms give "D_a.b_10".
std::optional<std::string> ZRLogSpmUtils::pageIdWithSeparator(std::string_view separator,
                                                              std::string_view spmid) noexcept {
  try {
    std::string device = ZRLogGetWQDID();
    const std::string time = c10to64(currentMilliseconds());
    if (device.empty()) return std::nullopt;
    std::string pageId;
    pageId.reserve(device.size() + 2 * separator.size() + spmid.size() + time.size());
    pageId.append(device).append(separator).append(spmid).append(separator).append(time);
    return pageId;
  } catch (...) {
    return std::nullopt;
  }
}

// Fills the buffer from its end, lowest digit first: 64 writes "0", then "1", giving "10". The
// loop body runs at least once, so 0 gives "0", not empty text.
std::string ZRLogSpmUtils::c10to64(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
  char buffer[11];  // 64 bits in six-bit digits
  std::size_t start = sizeof buffer;
  do {
    buffer[--start] = kDigits[value & 63u];
    value >>= 6;
  } while (value != 0);
  return std::string(buffer + start, sizeof buffer - start);
}

std::uint64_t ZRLogSpmUtils::currentMilliseconds() {
  const double ms = platform::wallTime() * 1000.0;
  // Written as a negated test so that NaN ends up here as well.
  if (!(ms > 0)) return 0;
  // The maximum rounds up to 2^64 as a double, and converting a value that large to the integer
  // type is undefined.
  if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(ms);
}

double ZRLogAbsoluteTimeNow() { return platform::wallTime() - kZRLogAbsoluteTimeOffset; }

}  // namespace trelwick
