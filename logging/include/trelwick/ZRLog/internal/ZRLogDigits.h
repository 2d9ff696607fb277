#pragma once
// Internal to the library and its tests: the few fixed formats on every
// record's path, written with digits and std::to_chars instead of a general
// printf-style formatter. Each gives exactly the bytes of its C format.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

namespace trelwick::internal {

/// Writes `value` as C's "%0<width>lld" does (the sign counts in the width)
/// at `out`, and returns the end. `out` has room for 21 + width bytes.
inline char* ZRLogAppendZeroPadded(char* out, long long value, int width) noexcept {
  const bool negative = value < 0;
  // The magnitude as unsigned, so the smallest value has one too.
  const auto magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  const int count = static_cast<int>(end - digits);
  if (negative) *out++ = '-';
  for (int pad = width - count - (negative ? 1 : 0); pad > 0; --pad) *out++ = '0';
  std::memcpy(out, digits, static_cast<std::size_t>(count));
  return out + count;
}

/// Writes `value` as C's "%.<precision>lld" does (at least `precision`
/// digits, the sign before them) at `out`, and returns the end. `out` has
/// room for 21 + precision bytes.
inline char* ZRLogAppendMinimumDigits(char* out, long long value, int precision) noexcept {
  if (value < 0) {
    *out++ = '-';
    // The digits of the magnitude: the same as those of the value's
    // negation, and -(value + 1) + 1 never overflows.
    const unsigned long long magnitude = static_cast<unsigned long long>(-(value + 1)) + 1;
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    const int count = static_cast<int>(end - digits);
    for (int pad = precision - count; pad > 0; --pad) *out++ = '0';
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    return out + count;
  }
  return ZRLogAppendZeroPadded(out, value, precision);
}

/// Room ZRLogFormatDateTime needs for any int fields.
inline constexpr std::size_t kZRLogDateTimeCapacity = 96;

/// "%04d-%02d-%02d %02d:%02d:%02d:%03d" of the fields at `out` (room for
/// kZRLogDateTimeCapacity bytes); returns the length written.
inline std::size_t ZRLogFormatDateTime(char* out, int year, int month, int day, int hour, int minute, int second,
                                       int millis) noexcept {
  char* p = ZRLogAppendZeroPadded(out, year, 4);
  *p++ = '-';
  p = ZRLogAppendZeroPadded(p, month, 2);
  *p++ = '-';
  p = ZRLogAppendZeroPadded(p, day, 2);
  *p++ = ' ';
  p = ZRLogAppendZeroPadded(p, hour, 2);
  *p++ = ':';
  p = ZRLogAppendZeroPadded(p, minute, 2);
  *p++ = ':';
  p = ZRLogAppendZeroPadded(p, second, 2);
  *p++ = ':';
  p = ZRLogAppendZeroPadded(p, millis, 3);
  return static_cast<std::size_t>(p - out);
}

/// "%s %.2d:%.2d:%.2d:%.3d" of a date text and the time of day at `out`
/// (room for date.size() + kZRLogDateTimeCapacity bytes); returns the length
/// written.
inline std::size_t ZRLogFormatTimeOfDay(char* out, std::string_view date, int hours, int minutes, int seconds,
                                        int milliseconds) noexcept {
  std::memcpy(out, date.data(), date.size());
  char* p = out + date.size();
  *p++ = ' ';
  p = ZRLogAppendMinimumDigits(p, hours, 2);
  *p++ = ':';
  p = ZRLogAppendMinimumDigits(p, minutes, 2);
  *p++ = ':';
  p = ZRLogAppendMinimumDigits(p, seconds, 2);
  *p++ = ':';
  p = ZRLogAppendMinimumDigits(p, milliseconds, 3);
  return static_cast<std::size_t>(p - out);
}

/// Room ZRLogFormatRecordHeader needs for any length and time.
inline constexpr std::size_t kZRLogRecordHeaderCapacity = 400;

/// "%c_%8lu_%17f_" of a record header's flag, length field and time at `out`
/// (room for kZRLogRecordHeaderCapacity bytes); returns the length written
/// (29 for a length below 10^8 and a time of this era).
inline std::size_t ZRLogFormatRecordHeader(char* out, char flag, unsigned long length, double time) noexcept {
  char* p = out;
  *p++ = flag;
  *p++ = '_';
  char digits[24];
  const char* digitsEnd = std::to_chars(digits, digits + sizeof digits, length).ptr;
  auto count = static_cast<std::size_t>(digitsEnd - digits);
  for (std::size_t pad = count < 8 ? 8 - count : 0; pad > 0; --pad) *p++ = ' ';
  std::memcpy(p, digits, count);
  p += count;
  *p++ = '_';
  // "%f" is fixed notation with six decimals, correctly rounded; so is
  // to_chars with that precision. The longest double takes 309 + 1 + 6 bytes.
  char fixed[kZRLogRecordHeaderCapacity - 24];
  const auto written = std::to_chars(fixed, fixed + sizeof fixed, time, std::chars_format::fixed, 6);
  count = written.ec == std::errc() ? static_cast<std::size_t>(written.ptr - fixed) : 0;
  for (std::size_t pad = count < 17 ? 17 - count : 0; pad > 0; --pad) *p++ = ' ';
  std::memcpy(p, fixed, count);
  p += count;
  *p++ = '_';
  return static_cast<std::size_t>(p - out);
}

}  // namespace trelwick::internal
