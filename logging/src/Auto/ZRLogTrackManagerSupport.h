#pragma once
// What the automatic page records take from the page-id pages: page ids, the
// encoded start time, the absolute time scale, the current sub-application
// id, the last clicked position id and the page monitor type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "trelwick/ZRLog/ZRLogSetting.h"

namespace trelwick::internal {

/// Seconds on the absolute time scale (since 2001-01-01 UTC).
inline double absoluteTimeNow() { return platform::wallTime() - 978307200.0; }

inline std::string encodeBase64Digits(std::uint64_t value) {
  static constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 63]);
    value >>= 6;
  } while (value != 0);
  return out;
}

/// The current wall time in milliseconds, encoded as page ids encode it.
inline std::string encodedMilliseconds() {
  const double ms = platform::wallTime() * 1000;
  return encodeBase64Digits(ms <= 0 ? 0 : static_cast<std::uint64_t>(ms));
}

/// A page id: device id, separator, position id, separator, encoded time;
/// nothing without a device id.
inline std::optional<std::string> pageIdWithSeparator(std::string_view separator, std::string_view spm) {
  const std::string device = ZRLogGetWQDID();
  if (device.empty()) return std::nullopt;
  std::string id = device;
  id.append(separator).append(spm).append(separator).append(encodedMilliseconds());
  return id;
}

/// The sub-application id of the current page-id page.
inline std::string currentSubAppId() { return {}; }
/// The last clicked position id.
inline std::optional<std::string> lastClickSpm() { return std::nullopt; }
/// The page monitor type.
inline std::optional<std::string> pageMonitorType() { return std::nullopt; }

}  // namespace trelwick::internal
