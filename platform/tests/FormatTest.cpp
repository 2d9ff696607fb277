/*
 * Checks stringWithFormat in two ways: against the running C library where C defines the result,
 * and against fixed texts for %@, mismatched or missing arguments and malformed formats.
 * expectLikeC passes the same format and arguments to both functions, so its callers must give
 * arguments of the width the C conversion reads. The table tests build their actual texts while
 * the array is initialised and then compare row by row. Trailing bars in the formats make padding
 * on the right visible.
 */
#include "platform/Format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

namespace platform {
namespace {

/// What C's snprintf writes for `format` and `args`.
template <class... Args>
std::string cFormat(const char* format, Args... args) {
  // Calls with the same argument types share this buffer, so the text is copied out before the
  // next call overwrites it, and two threads must not call it at once.
  static char buffer[4096];
  int length = std::snprintf(buffer, sizeof buffer, format, args...);
  // snprintf returns the length the full text needs, not what it wrote, so 4096 or more means the
  // text was cut. The marker then makes the comparison fail.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return "<snprintf failed>";
  return std::string(buffer, static_cast<std::size_t>(length));
}

template <class... Args>
void expectLikeC(const char* format, Args... args) {
  EXPECT_EQ(stringWithFormat(format, args...), cFormat(format, args...)) << "format \"" << format << "\"";
}

class Thing : public Object {
 public:
  std::string className() const override { return "Thing"; }
  std::string description() const override { return "<Thing 7>"; }
};

TEST(FormatTest, IntegerConversionsMatchC) {
  const char* intFormats[] = {"%d",   "%i",   "%5d",   "%-5d|", "%05d", "%-05d|", "%+d",  "% d",  "%.3d",
                              "%.2d", "%.0d", "%+.0d", "%8.3d", "%u",   "%x",     "%02x", "%#x",  "%X",
                              "%#X",  "%o",   "%#o",   "%#.3x", "%hd",  "%hhd",   "%hu",  "%hhx", "%10u"};
  // Several values do not fit the short conversions and must wrap as in C: 300 prints as 44 with
  // %hhd and 70000 as 4464 with %hd.
  const int intValues[] = {0, 1, 5, 10, -1, -42, 255, 300, 65535, 70000, INT_MAX, INT_MIN};
  for (const char* format : intFormats) {
    for (int value : intValues) expectLikeC(format, value);
  }

  const char* longFormats[] = {"%ld", "%lu",      "%8lu", "%lld",   "%llu", "%zd", "%zu",
                               "%lx", "%-20lld|", "%+ld", "%020lo", "%jd",  "%td", "%qd"};
  const long long longValues[] = {0, 4, -1, 1LL << 40, LLONG_MAX, LLONG_MIN};
  for (const char* format : longFormats) {
    // One long long value serves the l, ll, z, j, t and q lengths alike, which needs a platform
    // where these types are all 64 bits wide.
    for (long long value : longValues) expectLikeC(format, value);
  }
  expectLikeC("%llu %lu", ULLONG_MAX, static_cast<unsigned long>(ULLONG_MAX));
}

TEST(FormatTest, FloatingConversionsMatchC) {
  const char* formats[] = {"%f",  "%17f", "%16f",  "%.6f", "%.2f", "%lf",  "%Lf",   "%-12f|", "%012f",
                           "%+f", "% f",  "%#.0f", "%.0f", "%F",   "%e",   "%E",    "%.3e",   "%g",
                           "%G",  "%#g",  "%.10g", "%a",   "%A",   "%.2a", "%20.3e"};
  // Negative zero keeps its sign, infinities and NaN are padded with spaces even under the 0 flag,
  // and 1e300 prints 301 digits before the point with %f.
  const double values[] = {0.0,
                           -0.0,
                           0.1,
                           12.5,
                           -2.25,
                           1489021447.042,
                           1e-7,
                           123456789.0,
                           1e300,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (const char* format : formats) {
    if (std::string(format) == "%Lf") continue;  // C wants a long double there
    for (double value : values) expectLikeC(format, value);
  }
  EXPECT_EQ(stringWithFormat("%Lf", 2.5), "2.500000");
}

TEST(FormatTest, OtherConversionsMatchC) {
  int local = 0;
  const void* pointer = &local;
  expectLikeC("%p|%20p|%-20p|", pointer, pointer, pointer);
  // C libraries spell a null pointer differently, so the expected text comes from the one in use.
  expectLikeC("%p", static_cast<const void*>(nullptr));
  expectLikeC("%c%c|%5c|%-3c|", 'a', 'Z', 'x', 'y');
  expectLikeC("%s|%10s|%-10s|%.2s|%10.3s|", "abc", "abc", "abc", "abc", "abcdef");
  EXPECT_EQ(stringWithFormat("100%% %5%"), "100% %");
}

TEST(FormatTest, DesignFormatsComeOutExactly) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // The time 1489021447.042 takes 10 digits, a point and 6 decimals, which fills %17f exactly,
  // while 12.5 takes 9 characters and gets 8 spaces.
  const Case cases[] = {
      {stringWithFormat("%8lu", 4UL), "       4"},
      {stringWithFormat("%17f", 1489021447.042), "1489021447.042000"},
      {stringWithFormat("%17f", 12.5), "        12.500000"},
      {stringWithFormat("%.2d", 5), "05"},
      {stringWithFormat("%02x", 10), "0a"},
      {stringWithFormat("%.2d:%.2d:%.2d:%.3d", 9, 4, 7, 42), "09:04:07:042"},
      {stringWithFormat("%ld*%ld", 750L, 1334L), "750*1334"},
      {stringWithFormat("bytes=%lu-", 1024UL), "bytes=1024-"},
      {stringWithFormat("%c_%16f_%8lu_%lu", '1', 1489021447.042, 31UL, 17UL), "1_1489021447.042000_      31_17"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);

  // The log record: a 29-byte header, the text, a line feed.
  std::string text = "abc,def$$";
  // The length field counts the line feed too, so 9 bytes of text give 10. The header is 1 + 1 + 8
  // + 1 + 17 + 1 = 29 bytes, and the line feed makes it text plus 30.
  std::string record = stringWithFormat("%c_%8lu_%17f_%s\n", '0', text.size() + 1, 1489021447.042, text);
  EXPECT_EQ(record, "0_      10_1489021447.042000_abc,def$$\n");
  EXPECT_EQ(record.size(), text.size() + 30);
}

TEST(FormatTest, ObjectConversionPrintsDescriptions) {
  Value dictionary = Value::dictionary(Dictionary{{"a", 1}, {"b c", "x"}});
  auto thing = std::make_shared<Thing>();
  std::shared_ptr<Thing> noThing;
  struct Case {
    std::string actual;
    std::string expected;
  };
  // An empty Value prints "(null)" but an explicit null prints "<null>". Precision cuts before
  // width pads, so 12345 under %6.3@ becomes 123 behind three spaces, and the 0 flag still pads
  // text with spaces.
  const Case cases[] = {
      {stringWithFormat("%@", Value("abc")), "abc"},
      {stringWithFormat("%@", Value(200)), "200"},
      {stringWithFormat("%@", Value(0.1)), "0.1"},
      {stringWithFormat("%@", Value(2.0)), "2"},
      {stringWithFormat("%@", Value(true)), "1"},
      {stringWithFormat("%@", dictionary), "{\n    a = 1;\n    \"b c\" = x;\n}"},
      {stringWithFormat("%@", Value()), "(null)"},
      {stringWithFormat("%@", Value::null()), "<null>"},
      {stringWithFormat("%@ %@", thing, noThing), "<Thing 7> (null)"},
      {stringWithFormat("%@ %@ %@", std::string("text"), "chars", static_cast<const char*>(nullptr)),
       "text chars (null)"},
      {stringWithFormat("%@ %@", nullptr, static_cast<const void*>(nullptr)), "(null) (null)"},
      {stringWithFormat("%@ %@ %@ %@", 200, -7L, ULLONG_MAX, 1e300), "200 -7 18446744073709551615 1e+300"},
      {stringWithFormat("%@%@ %@", 'x', 'y', true), "xy 1"},
      {stringWithFormat("name = %@, uploadable = %d, triggerCount = %lu", Value("behavior"), true, 40UL),
       "name = behavior, uploadable = 1, triggerCount = 40"},
      {stringWithFormat("[%5@|%-5@|%.2@|%6.3@]", Value("ab"), Value("ab"), Value("abcdef"), 12345),
       "[   ab|ab   |ab|   123]"},
      {stringWithFormat("[%05@]", Value("ab")), "[   ab]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(FormatTest, MismatchedArgumentsConvert) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // (1LL << 32) + 5 loses its high half and prints 5, and 321 is 256 + 65, so %c prints A.
  // ULLONG_MAX has no exact double and rounds up to 2^64, hence the 616 at the end. 1e19 is above
  // the signed 64-bit range but fits the unsigned one, so %lu keeps it.
  const Case cases[] = {
      // Integer conversions of doubles truncate toward zero; NaN is 0; the range saturates.
      {stringWithFormat("%d %d %d", 3.9, -3.9, std::nan("")), "3 -3 0"},
      {stringWithFormat("%lld %lu", 1e30, 1e19), "9223372036854775807 10000000000000000000"},
      // Floating conversions of integers convert.
      {stringWithFormat("%f %.1f", 3, ULLONG_MAX), "3.000000 18446744073709551616.0"},
      // Text and Values use their integer and double readings.
      {stringWithFormat("%d %d %f", "42abc", "abc", "2.5"), "42 0 2.500000"},
      {stringWithFormat("%d %.1f %ld %d", Value(7.9), Value(3), Value("12"), Value::dictionary()), "7 3.0 12 0"},
      // %s prints descriptions like %@.
      {stringWithFormat("%s %s %s", 42, 0.1, Value(200)), "42 0.1 200"},
      // %c prints the low byte.
      {stringWithFormat("%c%c", 65, 321), "AA"},
      {stringWithFormat("%c", 0), std::string(1, '\0')},
      // The length decides the C type: 64-bit values narrow as C converts them.
      {stringWithFormat("%d %u %ld %lu", (1LL << 32) + 5, -1, -1, -1), "5 4294967295 -1 18446744073709551615"},
      {stringWithFormat("%hhd %hhu %hd %x", 300, -1, 70000, -1LL), "44 255 4464 ffffffff"},
      {stringWithFormat("%d %d", true, FormatArg::Kind::Text), "1 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(FormatTest, MalformedFormatsAndArgumentCounts) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // An unknown conversion is copied as it stands and uses up no argument, so in "%k%d %y" the 5
  // goes to %d. A negative * width means left alignment, and a negative * precision counts as none
  // given. Numbered arguments do not move the running position: after %2$@ a plain %@ still takes
  // the first. Precision on text counts bytes, so %.3@ of "a€", which is 1 + 3 bytes, stops after
  // the a.
  const Case cases[] = {
      {stringWithFormat("%d", 1, 2, "extra"), "1"},
      {stringWithFormat("abc%"), "abc%"},
      {stringWithFormat("abc%5l", 1), "abc%5l"},
      {stringWithFormat("%k%d %y", 5), "%k5 %y"},
      {stringWithFormat("%n%d", 5), "%n5"},
      {stringWithFormat("%1$'d", 5), "%1$'d"},
      {stringWithFormat("%0$d", 5), "%0$d"},
      {stringWithFormat("[%*d|%-*d|%*d]", 5, 42, 4, 7, -4, 7), "[   42|7   |7   ]"},
      {stringWithFormat("[%.*f|%.*f|%*.*f]", 1, 2.25, -1, 2.5, 8, 2, 3.14159), "[2.2|2.500000|    3.14]"},
      {stringWithFormat("[%*d]"), "[0]"},
      {stringWithFormat("%2$@ %1$@ %1$@", "a", "b"), "b a a"},
      {stringWithFormat("%2$*1$d|%1$.*3$f", 5, 42, 2), "   42|5.00"},
      {stringWithFormat("%2$@ %@ %@ %3$@", "a", "b", "c"), "b a b c"},
      {stringWithFormat("%9$@", "a"), "(null)"},
      {stringWithFormat("日本語 %@ ü %s", Value("é"), "ñ"), "日本語 é ü ñ"},
      // Precision never splits a UTF-8 character.
      {stringWithFormat("[%.1@|%.2@|%.3@|%.3@|%.4@|%.2s]", "é", "aé", "aé", "a€", "a€", "😀"), "[|a|aé|a|a€|]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
  // Missing arguments read as null, 0.0 or a zero byte. The length 27 is given because a string
  // built from the literal alone would stop at that zero byte.
  EXPECT_EQ(stringWithFormat("%d %s %@ %f %c|", 1), std::string("1 (null) (null) 0.000000 \0|", 27));
}

TEST(FormatTest, HugeWidthsAndPrecisions) {
  std::string wide = stringWithFormat("%5000d|", 1);
  EXPECT_EQ(wide, std::string(4999, ' ') + "1|");
  EXPECT_EQ(stringWithFormat("%-300@|", Value("x")), "x" + std::string(299, ' ') + "|");
  expectLikeC("%.400f", 1e300);
  // Sign, digit, point, 250 decimals and a 4-character exponent make 257, so 43 zeros go in after
  // the sign.
  expectLikeC("%0300.250e", -1.5);
  // This width does not fit an int, so it has to be capped while it is read and not wrap around.
  EXPECT_EQ(stringWithFormat("%99999999999d", 1).size(), static_cast<std::size_t>(kMaxFormatWidth));
  EXPECT_EQ(stringWithFormat("%*s", INT_MAX, "x").size(), static_cast<std::size_t>(kMaxFormatWidth));
}

}  // namespace
}  // namespace platform
