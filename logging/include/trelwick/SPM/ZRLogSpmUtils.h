#pragma once
// ZRLogSpmUtils: the page id of a page and the number encoding it uses.
//
// A page id is device identifier, separator, position id, separator, start
// time (milliseconds since 1970, encoded with c10to64). Every caller uses the
// separator "__", so a page id normally splits on "__" into exactly three
// parts; a position id holding "__" itself breaks that split.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelwick {

/// The separator every page id of the library is built with.
inline constexpr std::string_view kZRLogPageIdSeparator = "__";

class ZRLogSpmUtils {
 public:
  ZRLogSpmUtils() = delete;

  /// `pageIdWithSeparator:forSpmid:` — device identifier (ZRLogGetWQDID) +
  /// separator + position id + separator + c10to64 of the current wall-clock
  /// milliseconds; nothing when the device identifier is empty or anything
  /// fails. Any thread.
  static std::optional<std::string> pageIdWithSeparator(std::string_view separator, std::string_view spmid) noexcept;

  /// `c10to64:` — `value` in base 64, highest digit first, no leading zeros,
  /// digits "0-9A-Za-z+/" (0 is "0", 64 is "10"). At most eleven digits.
  static std::string c10to64(std::uint64_t value);

  /// The current wall-clock time in whole milliseconds since 1970 (0 before
  /// 1970, saturated past the 64-bit range), as page ids and records encode it.
  static std::uint64_t currentMilliseconds();
};

/// The current time on the absolute time scale: seconds since 2001-01-01 UTC,
/// from the platform's wall clock (page begin times, stay and respond times).
double ZRLogAbsoluteTimeNow();

/// Seconds between 1970 and the reference date of the absolute time scale.
inline constexpr double kZRLogAbsoluteTimeOffset = 978307200.0;

}  // namespace trelwick
