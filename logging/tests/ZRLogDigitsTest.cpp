// The direct formatting of the record header and the time stamps against
// snprintf of the same C formats, over edge values and a large random sample.

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "trelwick/ZRLog/internal/ZRLogDigits.h"

namespace trelwick::internal {
namespace {

// The reference text from the C library. A failure gives a fixed marker that no formatter should
// produce, so the comparison fails instead of matching a cut text. The longest header here, with
// -DBL_MAX and ULONG_MAX, stays well under 512 characters.
template <class... Args>
std::string cFormat(const char* format, Args... args) {
  char buffer[512];
  const int length = std::snprintf(buffer, sizeof buffer, format, args...);
  // snprintf answers the length it needed without the NUL, so a length equal to the buffer size
  // already means a cut text.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return "<snprintf failed>";
  return std::string(buffer, static_cast<std::size_t>(length));
}

// The end of the text comes from what the formatter returns, so the test does not rely on a
// terminating NUL.
std::string header(char flag, unsigned long length, double time) {
  char out[kZRLogRecordHeaderCapacity];
  return std::string(out, ZRLogFormatRecordHeader(out, flag, length, time));
}

std::string dateTime(int year, int month, int day, int hour, int minute, int second, int millis) {
  char out[kZRLogDateTimeCapacity];
  return std::string(out, ZRLogFormatDateTime(out, year, month, day, hour, minute, second, millis));
}

std::string timeOfDay(const char* date, int hours, int minutes, int seconds, int millis) {
  // The 16 extra bytes hold the date text and the space after it, 11 characters for "2024-02-29".
  char out[16 + kZRLogDateTimeCapacity];
  return std::string(out, ZRLogFormatTimeOfDay(out, date, hours, minutes, seconds, millis));
}

constexpr int kRandomSamples = 400'000;

TEST(ZRLogDigitsTest, RecordHeaderMatchesSnprintf) {
  // The widths are minimums: length 42 gets six leading spaces and 1.0 nine, while a nine-digit
  // length or a time of 18 characters widens the record.
  constexpr const char* kFormat = "%c_%8lu_%17f_";
  const double kInf = std::numeric_limits<double>::infinity();
  // Besides signs, infinities and extremes, these sit where rounding or width changes. 1/128 is
  // 0.0078125 and rounds to the even 0.007812, while 3/128, 0.0234375, rounds to 0.023438.
  // 9999999999.999999 prints in 17 characters and fills its field; 10000000000.0 needs 18.
  std::vector<double> times = {0.0,
                               -0.0,
                               1.0,
                               -1.0,
                               0.0000005,
                               0.0000015,
                               1.0 / 128,  // exactly halfway between two six-decimal texts
                               3.0 / 128,
                               999999999.9999995,
                               999999999.9999996,
                               9999999999.999999,
                               9999999999.9999995,
                               10000000000.0,
                               1766096000.0,
                               1766096000.1234565,
                               -999999999.999999,
                               DBL_MAX,
                               -DBL_MAX,
                               DBL_MIN,
                               DBL_TRUE_MIN,
                               kInf,
                               -kInf,
                               std::nan("")};
  const std::vector<unsigned long> lengths = {0, 1, 9, 10, 99, 12345678, 99999999, 100000000, ULONG_MAX};
  for (const double time : times) {
    for (const unsigned long length : lengths) {
      for (const char flag : {'0', '1'}) {
        ASSERT_EQ(header(flag, length, time), cFormat(kFormat, flag, length, time)) << length << " " << time;
      }
    }
  }
  // Ties at the sixth decimal: multiples of 1/128 of this era's times.
  for (std::int64_t n = 0; n < 20'000; ++n) {
    // The numerator is odd because an even one reduces to 64ths, which end at the sixth decimal
    // and give no tie. Times of this size hold 128ths exactly in a double.
    const double time = 1766096000.0 + static_cast<double>(2 * n + 1) / 128.0;
    ASSERT_EQ(header('0', 42, time), cFormat(kFormat, '0', 42UL, time)) << time;
  }
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> era(0.0, 4102444800.0);  // 1970 to 2100
  std::uniform_int_distribution<unsigned long> length(0, 99999999);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int n = 0; n < kRandomSamples; ++n) {
    const double time = era(random);
    const unsigned long size = length(random);
    ASSERT_EQ(header('0', size, time), cFormat(kFormat, '0', size, time)) << size << " " << time;
    // Any double at all, its bits drawn at random.
    const std::uint64_t pattern = bits(random);
    double any = 0;
    // Copies the bits, since reading the integer through a double pointer would be undefined.
    // Infinities are compared as well.
    std::memcpy(&any, &pattern, sizeof any);
    if (std::isnan(any)) continue;  // the sign of a NaN is the platform's business
    ASSERT_EQ(header('1', size, any), cFormat(kFormat, '1', size, any)) << any;
  }
}

TEST(ZRLogDigitsTest, DateTimeMatchesSnprintf) {
  // Zero padding counts the minus sign in the width: a year of -9 becomes "-009" and a month of -1
  // stays "-1".
  constexpr const char* kFormat = "%04d-%02d-%02d %02d:%02d:%02d:%03d";
  // Fields of edge values as they are, and of real dates: around midnight, on
  // leap days, in years of one to five digits and before year 0.
  const std::vector<int> edges = {0, 1, 9, 10, 99, 100, 999, 1000, 9999, 10000, -1, -9, -10, -999, INT_MAX, INT_MIN};
  for (const int a : edges) {
    for (const int b : edges) {
      // The two values alternate through the seven fields, so neighbours differ in length and
      // sign; 16 edges make 256 pairs.
      ASSERT_EQ(dateTime(a, b, a, b, a, b, a), cFormat(kFormat, a, b, a, b, a, b, a)) << a << " " << b;
    }
  }
  std::vector<std::int64_t> seconds;
  for (const std::int64_t midnight : {0LL, 951782400LL, 951868800LL, 1709164800LL, 4107542400LL, 253402214400LL,
                                      -62135596800LL, -62198755200LL, -100000000000LL}) {
    // Two seconds on each side of midnight, so for 0 the dates run from 23:59:58 on 31 December
    // 1969 to 00:00:02 on 1 January 1970.
    for (std::int64_t delta = -2; delta <= 2; ++delta) seconds.push_back(midnight + delta);
  }
  std::mt19937_64 random(23);
  // About 12,675 years either side of 1970, which reaches five-digit and negative years.
  std::uniform_int_distribution<std::int64_t> anyTime(-400000000000LL, 400000000000LL);
  std::uniform_int_distribution<int> millis(0, 999);
  for (int n = 0; n < kRandomSamples; ++n) seconds.push_back(anyTime(random));
  for (const std::int64_t second : seconds) {
    const auto time = static_cast<std::time_t>(second);
    std::tm parts{};
    ASSERT_NE(::gmtime_r(&time, &parts), nullptr) << second;
    const int ms = millis(random);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions on both sides.
    ASSERT_EQ(
        dateTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms),
        cFormat(kFormat, parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec, ms))
        << second;
  }
}

TEST(ZRLogDigitsTest, MinimumDigitsAndTimeOfDayMatchSnprintf) {
  const std::vector<long long> edges = {0,  1,  9,   10,  99,   999,    1000,      9999,     10000,
                                        -1, -9, -10, -99, -100, -10000, LLONG_MAX, LLONG_MIN};
  for (const long long value : edges) {
    for (const int precision : {1, 2, 3, 4}) {
      char out[64];
      const std::string text(out, ZRLogAppendMinimumDigits(out, value, precision));
      // A precision counts digits alone, so -9 at 3 gives "-009".
      ASSERT_EQ(text, cFormat("%.*lld", precision, value)) << value << " " << precision;
      const std::string padded(out, ZRLogAppendZeroPadded(out, value, precision));
      // A width counts the sign too, so the same -9 at 3 gives "-09". The two helpers differ just
      // for negative values.
      ASSERT_EQ(padded, cFormat("%0*lld", precision, value)) << value << " " << precision;
    }
  }
  // Precisions here, not widths: a minute of -1 becomes "-01", where the date format above gives
  // "-1".
  constexpr const char* kFormat = "%s %.2d:%.2d:%.2d:%.3d";
  const std::vector<int> fields = {0, 5, 23, 59, 100, 999, 1000, -1, -10, INT_MAX, INT_MIN};
  for (const int a : fields) {
    for (const int b : fields) {
      ASSERT_EQ(timeOfDay("2024-02-29", a, b, b, a), cFormat(kFormat, "2024-02-29", a, b, b, a)) << a << " " << b;
    }
  }
  std::mt19937_64 random(29);
  std::uniform_int_distribution<int> day(0, 86399999);
  for (int n = 0; n < kRandomSamples; ++n) {
    const int ms = day(random);
    // For 45296789 this gives 12 hours, 754 % 60 = 34 minutes, 45296 % 60 = 56 seconds and 789
    // milliseconds.
    const int h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, milli = ms % 1000;
    ASSERT_EQ(timeOfDay("0001-01-01", h, m, s, milli), cFormat(kFormat, "0001-01-01", h, m, s, milli)) << ms;
  }
}

}  // namespace
}  // namespace trelwick::internal
