/*
 * Formats printf-style text from typed arguments. formatArgs() copies literal text and, at each
 * '%', lets parseConversion() fill a Conversion; appendConversion() then resolves width and
 * precision, picks the argument and writes the result. Numbers are brought to the type the letter
 * needs and printed by snprintf through a format that CFormat builds, while text and characters
 * are padded here. An argument's own kind decides how it is read, so a letter that does not fit
 * its argument converts it. One Arguments cursor serves a whole call, so sizes and values must be
 * taken in C's order.
 */
#include "platform/Format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace platform {
namespace {

// Both powers of two are exact as doubles, unlike the integer maxima next to them: 2^63 - 1 would
// round up to 2^63.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Stands in for an argument the caller did not pass, so next() and at() can return a reference in
// either case.
const FormatArg kNoArgument{};

// --- Parsing -----------------------------------------------------------------

/// Where a width or precision comes from.
enum class Source { None, Literal, NextArgument, Argument };

/// Integer width in bits selected by the length modifier.
enum class Length { Char = 8, Short = 16, Int = 32, Long = 64 };

// One conversion as written, before the arguments are looked at. "%-8.3f" gives minus, a Literal
// width of 8, a Literal precision of 3 and the letter f.
struct Conversion {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool hash = false;
  bool zero = false;
  Source widthSource = Source::None;
  int width = 0;  // Literal: the width; Argument: the argument number
  Source precisionSource = Source::None;
  int precision = 0;  // Literal: the precision; Argument: the argument number
  Length length = Length::Int;
  std::size_t position = 0;  // 0: the next argument in order; else the argument number
  char conversion = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Reads a decimal number at `at`, saturating at kMaxFormatWidth.
int readNumber(std::string_view format, std::size_t& at) {
  int number = 0;
  while (at < format.size() && isDigit(format[at])) {
    number = number * 10 + (format[at] - '0');
    // Once past the limit the value sticks at kMaxFormatWidth + 1 while the remaining digits are
    // still consumed.
    if (number > kMaxFormatWidth) number = kMaxFormatWidth + 1;  // keeps it from overflowing; cut later
    ++at;
  }
  return number;
}

/// At `at`: digits followed by '$' (a position from 1). Advances past them and
/// answers the position, or answers 0 and leaves `at` alone.
int readPosition(std::string_view format, std::size_t& at) {
  // Works on a copy, because digits without a '$' are a flag or a width: in "%05d" the 05 is given
  // back and read again as the zero flag and width 5.
  std::size_t cursor = at;
  int number = readNumber(format, cursor);
  if (cursor == at || cursor >= format.size() || format[cursor] != '$' || number == 0) return 0;
  at = cursor + 1;
  return number;
}

/// After '*': an optional "m$".
void readStar(std::string_view format, std::size_t& at, Source& source, int& number) {
  // In "*2$" the size comes from argument 2; a bare "*" takes the next one in order.
  int position = readPosition(format, at);
  if (position > 0) {
    source = Source::Argument;
    number = position;
  } else {
    source = Source::NextArgument;
  }
}

bool isKnownConversion(char c) {
  switch (c) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
    case 'c':
    case 's':
    case 'p':
    case '%':
    case '@': return true;
    default: return false;
  }
}

/// Parses the conversion that starts after the '%' at `at`. On success
/// advances `at` past it; on an incomplete or unknown conversion answers false.
bool parseConversion(std::string_view format, std::size_t& at, Conversion& out) {
  std::size_t cursor = at;
  // Must come before the flags, since a position such as the 2 in "%2$-5d" stands right after the
  // '%'.
  out.position = static_cast<std::size_t>(readPosition(format, cursor));
  // Flags may repeat and come in any order. A leading 0 is taken here, so a width read below
  // starts with 1 to 9.
  for (; cursor < format.size(); ++cursor) {
    char c = format[cursor];
    if (c == '-')
      out.minus = true;
    else if (c == '+')
      out.plus = true;
    else if (c == ' ')
      out.space = true;
    else if (c == '#')
      out.hash = true;
    else if (c == '0')
      out.zero = true;
    else
      break;
  }
  if (cursor < format.size() && format[cursor] == '*') {
    ++cursor;
    readStar(format, cursor, out.widthSource, out.width);
  } else if (cursor < format.size() && isDigit(format[cursor])) {
    out.widthSource = Source::Literal;
    out.width = readNumber(format, cursor);
  }
  if (cursor < format.size() && format[cursor] == '.') {
    ++cursor;
    if (cursor < format.size() && format[cursor] == '*') {
      ++cursor;
      readStar(format, cursor, out.precisionSource, out.precision);
    } else {
      out.precisionSource = Source::Literal;
      // A '.' with no digits reads as precision 0, as in C: "%.f" prints 2.7 as 3.
      out.precision = readNumber(format, cursor);
    }
  }
  if (cursor < format.size()) {
    switch (format[cursor]) {
      case 'h':
        ++cursor;
        out.length = Length::Short;
        if (cursor < format.size() && format[cursor] == 'h') {
          ++cursor;
          out.length = Length::Char;
        }
        break;
      case 'l':
        ++cursor;
        out.length = Length::Long;
        if (cursor < format.size() && format[cursor] == 'l') ++cursor;
        break;
      // These modifiers count as 64 bits too. For a floating conversion the length has no effect,
      // since its value is passed as a double.
      case 'q':
      case 'z':
      case 't':
      case 'j':
      case 'L':
        ++cursor;
        out.length = Length::Long;
        break;
      default: break;
    }
  }
  // `at` has not been written yet, so a false answer leaves the caller right behind the '%'.
  if (cursor >= format.size() || !isKnownConversion(format[cursor])) return false;
  out.conversion = format[cursor];
  at = cursor + 1;
  return true;
}

// --- Arguments ----------------------------------------------------------------

class Arguments {
 public:
  Arguments(const FormatArg* args, std::size_t count) : args_(args), count_(count) {}

  // The cursor stops at the end, so reading past the last argument keeps giving kNoArgument. at()
  // does not move it: in "%2$s %s" the second conversion takes argument 1.
  const FormatArg& next() { return next_ < count_ ? args_[next_++] : kNoArgument; }
  /// `position` counts from 1.
  const FormatArg& at(std::size_t position) const {
    return position >= 1 && position <= count_ ? args_[position - 1] : kNoArgument;
  }
  bool has(std::size_t position) const { return position >= 1 && position <= count_; }
  bool hasNext() const { return next_ < count_; }

 private:
  const FormatArg* args_;
  std::size_t count_;
  std::size_t next_ = 0;
};

/// Truncates toward zero; NaN gives 0. An unsigned conversion keeps positive
/// doubles up to 2^64 - 1; everything else saturates at the int64 range.
std::uint64_t doubleBits(double number, bool unsignedConversion) {
  if (std::isnan(number)) return 0;
  // Converting a double outside the target's range is undefined in C++, so the limits are tested
  // before the casts. With an unsigned conversion -1.9 falls to the last line and becomes -1,
  // whose pattern is 2^64 - 1.
  if (unsignedConversion && number >= kTwoTo63) {
    return number >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(number);
  }
  if (number >= kTwoTo63) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (number <= -kTwoTo63) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
}

/// The argument as a 64-bit two's-complement pattern for an integer conversion.
std::uint64_t integerBits(const FormatArg& arg, bool unsignedConversion) {
  switch (arg.kind()) {
    case FormatArg::Kind::Nothing: return 0;
    case FormatArg::Kind::Signed: return static_cast<std::uint64_t>(arg.signedValue());
    case FormatArg::Kind::Unsigned:
    case FormatArg::Kind::Char:
    case FormatArg::Kind::Pointer: return arg.unsignedValue();
    case FormatArg::Kind::Double: return doubleBits(arg.doubleValue(), unsignedConversion);
    case FormatArg::Kind::Text: return static_cast<std::uint64_t>(Value(arg.text()).integerValue());
    case FormatArg::Kind::Object:
      if (const Value* value = arg.value()) {
        // A boxed double takes the same path as a plain one, so both saturate alike.
        if (value->isDouble()) return doubleBits(*value->asDouble(), unsignedConversion);
        return static_cast<std::uint64_t>(value->integerValue());
      }
      return 0;
  }
  return 0;
}

double floatingValue(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::Nothing: return 0;
    case FormatArg::Kind::Signed: return static_cast<double>(arg.signedValue());
    case FormatArg::Kind::Unsigned:
    case FormatArg::Kind::Char:
    case FormatArg::Kind::Pointer: return static_cast<double>(arg.unsignedValue());
    case FormatArg::Kind::Double: return arg.doubleValue();
    case FormatArg::Kind::Text: return Value(arg.text()).doubleValue();
    case FormatArg::Kind::Object: return arg.value() ? arg.value()->doubleValue() : 0;
  }
  return 0;
}

/// A width or precision argument, cut to +-kMaxFormatWidth.
int sizeArgument(const FormatArg& arg) {
  // Read as signed, because a negative width has a meaning of its own: left alignment.
  auto number = static_cast<std::int64_t>(integerBits(arg, false));
  // Clamped while still 64 bits wide, so the cast to int loses nothing and resolveSizes() can
  // negate the result without overflow.
  if (number > kMaxFormatWidth) return kMaxFormatWidth;
  if (number < -kMaxFormatWidth) return -kMaxFormatWidth;
  return static_cast<int>(number);
}

/// Width and precision resolved: width >= 0, precision < 0 for none.
struct Sizes {
  bool leftAlign = false;
  int width = 0;
  int precision = -1;
};

// Turns the sizes as written into numbers, taking '*' arguments from the cursor. Width comes
// before precision and both before the value, the order C uses: "%*.*f" with 8, 2, 3.14159 gives
// width 8 and precision 2.
Sizes resolveSizes(const Conversion& conversion, Arguments& arguments) {
  Sizes sizes;
  sizes.leftAlign = conversion.minus;
  switch (conversion.widthSource) {
    case Source::None: break;
    case Source::Literal: sizes.width = conversion.width; break;
    case Source::NextArgument:
    case Source::Argument: {
      // Asked before next() moves the cursor; afterwards hasNext() would speak of the following
      // argument.
      bool present = conversion.widthSource == Source::NextArgument
                         ? arguments.hasNext()
                         : arguments.has(static_cast<std::size_t>(conversion.width));
      const FormatArg& arg = conversion.widthSource == Source::NextArgument
                                 ? arguments.next()
                                 : arguments.at(static_cast<std::size_t>(conversion.width));
      if (!present) break;
      int width = sizeArgument(arg);
      // -8 from a '*' means width 8 with '-', as in C.
      if (width < 0) {
        sizes.leftAlign = true;
        width = -width;
      }
      sizes.width = width;
      break;
    }
  }
  switch (conversion.precisionSource) {
    case Source::None: break;
    case Source::Literal: sizes.precision = conversion.precision; break;
    case Source::NextArgument:
    case Source::Argument: {
      bool present = conversion.precisionSource == Source::NextArgument
                         ? arguments.hasNext()
                         : arguments.has(static_cast<std::size_t>(conversion.precision));
      const FormatArg& arg = conversion.precisionSource == Source::NextArgument
                                 ? arguments.next()
                                 : arguments.at(static_cast<std::size_t>(conversion.precision));
      if (present) sizes.precision = sizeArgument(arg);  // negative: none, as in C
      if (sizes.precision < 0) sizes.precision = -1;
      break;
    }
  }
  // Cuts literals that readNumber() left one above the limit.
  if (sizes.width > kMaxFormatWidth) sizes.width = kMaxFormatWidth;
  if (sizes.precision > kMaxFormatWidth) sizes.precision = kMaxFormatWidth;
  return sizes;
}

// --- Output -------------------------------------------------------------------

/// Appends one C conversion written by snprintf. `cFormat` is built here from
/// known-good parts and always takes the width (and, when `precision` >= 0,
/// the precision) as int arguments before `value`.
template <class T>
void appendPrintf(std::string& out, const char* cFormat, int width, int precision, T value) {
  // A short number needs one pass; 1e308 with "%f" takes 316 bytes and goes on to the second.
  char buffer[128];
  auto print = [&](char* into, std::size_t size) {
    return precision >= 0 ? std::snprintf(into, size, cFormat, width, precision, value)
                          : std::snprintf(into, size, cFormat, width, value);
  };
  int written = print(buffer, sizeof buffer);
  if (written < 0) return;  // the C library refused: write nothing
  auto length = static_cast<std::size_t>(written);
  // snprintf's count leaves out the terminating NUL, so a length equal to the buffer's size was
  // already cut.
  if (length < sizeof buffer) {
    out.append(buffer, length);
    return;
  }
  std::size_t start = out.size();
  // Makes room for the NUL that snprintf writes; the last resize drops it again.
  out.resize(start + length + 1);
  print(out.data() + start, length + 1);
  out.resize(start + length);
}

/// "%" + flags + "*" [+ ".*"] + length + conversion.
class CFormat {
 public:
  // `flags` lists what may be passed on for this letter, and other flags in the conversion are
  // dropped: '#' with %d would be undefined in C. The '*' is there even for width 0, which pads
  // nothing.
  CFormat(const Conversion& conversion, const Sizes& sizes, std::string_view flags, std::string_view length,
          char letter) {
    add('%');
    if (sizes.leftAlign) add('-');
    for (char flag : flags) {
      if ((flag == '+' && conversion.plus) || (flag == ' ' && conversion.space) || (flag == '#' && conversion.hash) ||
          (flag == '0' && conversion.zero)) {
        add(flag);
      }
    }
    add('*');
    if (sizes.precision >= 0) {
      add('.');
      add('*');
    }
    for (char c : length) add(c);
    add(letter);
    text_[size_] = 0;
  }
  const char* get() const { return text_; }

 private:
  void add(char c) { text_[size_++] = c; }
  // The longest format has 11 characters, "%-+ 0*.*lld", so 16 leaves room for the NUL.
  char text_[16] = {};
  std::size_t size_ = 0;
};

void appendPadding(std::string& out, std::size_t count) { out.append(count, ' '); }

/// Appends `text` with the width (in bytes) and '-'.
void appendPadded(std::string& out, std::string_view text, const Sizes& sizes) {
  std::size_t width = static_cast<std::size_t>(sizes.width);
  std::size_t padding = width > text.size() ? width - text.size() : 0;
  if (!sizes.leftAlign) appendPadding(out, padding);
  out.append(text);
  if (sizes.leftAlign) appendPadding(out, padding);
}

/// The longest prefix of `text` of at most `limit` bytes that does not end
/// inside a UTF-8 character. Text that is not UTF-8 at the cut is cut there.
std::size_t utf8Prefix(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto isContinuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  // A cut before a byte that is not a continuation falls between characters.
  if (!isContinuation(limit)) return limit;
  // Steps back at most three bytes, the farthest a lead byte can be from the last byte of its
  // character.
  std::size_t lead = limit;
  while (lead > 0 && limit - lead < 3 && isContinuation(lead)) --lead;
  unsigned char first = byte(lead);
  std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
  // With "héllo" and a limit of 2, byte 2 is the second half of the é, lead is 1 and 1 + 2 exceeds
  // 2, so the answer is 1. If the character found already ends by the limit, the byte at the cut
  // is a stray one and the cut stays.
  if (length == 0 || lead + length <= limit) return limit;
  return lead;
}

template <class T>
std::string_view integerText(char (&buffer)[64], T number) {
  // Unlike snprintf, to_chars ignores the locale and prints the shortest text that reads back as
  // the same double, so 0.1 stays 0.1.
  auto [end, ec] = std::to_chars(std::begin(buffer), std::end(buffer), number);
  (void)ec;  // 64 bytes hold any 64-bit integer and the shortest form of any double
  return std::string_view(buffer, static_cast<std::size_t>(end - buffer));
}

/// The text %s and %@ print for `arg`. Uses `buffer` or `scratch` as storage.
std::string_view describe(const FormatArg& arg, char (&buffer)[64], std::string& scratch) {
  switch (arg.kind()) {
    case FormatArg::Kind::Nothing: return "(null)";
    case FormatArg::Kind::Signed: return integerText(buffer, arg.signedValue());
    case FormatArg::Kind::Unsigned: return integerText(buffer, arg.unsignedValue());
    case FormatArg::Kind::Double: return integerText(buffer, arg.doubleValue());
    case FormatArg::Kind::Char: buffer[0] = static_cast<char>(arg.unsignedValue()); return std::string_view(buffer, 1);
    case FormatArg::Kind::Text: return arg.text();
    case FormatArg::Kind::Pointer: {
      // What %p prints for a null pointer differs between C libraries, so null is spelled out
      // here.
      if (arg.unsignedValue() == 0) return "(null)";
      int written = std::snprintf(buffer, sizeof buffer, "%p",
                                  reinterpret_cast<const void*>(static_cast<std::uintptr_t>(arg.unsignedValue())));
      return written > 0 ? std::string_view(buffer, static_cast<std::size_t>(written)) : std::string_view();
    }
    case FormatArg::Kind::Object:
      if (const Value* value = arg.value()) {
        if (const std::string* text = value->asString()) return *text;
        scratch = value->description();
        return scratch;
      }
      if (const Object* object = arg.object()) {
        scratch = object->description();
        return scratch;
      }
      return "(null)";
  }
  return {};
}

void appendText(std::string& out, const FormatArg& arg, const Sizes& sizes) {
  // Both must outlive `text`, which may point into either.
  char buffer[64];
  std::string scratch;
  std::string_view text = describe(arg, buffer, scratch);
  if (sizes.precision >= 0) text = text.substr(0, utf8Prefix(text, static_cast<std::size_t>(sizes.precision)));
  appendPadded(out, text, sizes);
}

/// Narrows a 64-bit pattern to the length's C type (as C converts integers)
/// and widens it back, signed or unsigned.
std::int64_t narrowSigned(std::uint64_t bits, Length length) {
  switch (length) {
    // 300 with "hh" is 0x12C, whose low byte 0x2C gives 44. 200 gives -56, since the top bit is
    // the sign.
    case Length::Char: return static_cast<signed char>(bits);
    case Length::Short: return static_cast<short>(bits);
    case Length::Int: return static_cast<int>(bits);
    case Length::Long: return static_cast<std::int64_t>(bits);
  }
  return 0;
}

std::uint64_t narrowUnsigned(std::uint64_t bits, Length length) {
  switch (length) {
    case Length::Char: return static_cast<unsigned char>(bits);
    case Length::Short: return static_cast<unsigned short>(bits);
    case Length::Int: return static_cast<unsigned int>(bits);
    case Length::Long: return bits;
  }
  return 0;
}

void appendConversion(std::string& out, const Conversion& conversion, Arguments& arguments) {
  // "%%" takes no argument, so the cursor stays put.
  if (conversion.conversion == '%') {
    out += '%';
    return;
  }
  // Must run before the value is fetched, as '*' arguments come first.
  Sizes sizes = resolveSizes(conversion, arguments);
  const FormatArg& arg = conversion.position > 0 ? arguments.at(conversion.position) : arguments.next();
  char letter = conversion.conversion;
  switch (letter) {
    case 'd':
    case 'i': {
      // The number is long long again after narrowing, so "ll" fits whatever length was written;
      // that length has its effect in narrowSigned().
      CFormat cFormat(conversion, sizes, "+ 0", "ll", 'd');
      long long number = narrowSigned(integerBits(arg, false), conversion.length);
      appendPrintf(out, cFormat.get(), sizes.width, sizes.precision, number);
      return;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      CFormat cFormat(conversion, sizes, letter == 'u' ? "0" : "#0", "ll", letter);
      // -1 as %x: 64 bits are set, narrowing to Int leaves 32 of them, and ffffffff is printed.
      unsigned long long number = narrowUnsigned(integerBits(arg, true), conversion.length);
      appendPrintf(out, cFormat.get(), sizes.width, sizes.precision, number);
      return;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
      CFormat cFormat(conversion, sizes, "+ #0", "", letter);
      appendPrintf(out, cFormat.get(), sizes.width, sizes.precision, floatingValue(arg));
      return;
    }
    case 'c': {
      char byte = static_cast<char>(static_cast<unsigned char>(integerBits(arg, true)));
      sizes.precision = -1;
      appendPadded(out, std::string_view(&byte, 1), sizes);
      return;
    }
    case 'p': {
      // With a precision CFormat would add ".*", which C leaves undefined for %p.
      sizes.precision = -1;
      Conversion plain;  // width and '-' only
      CFormat cFormat(plain, sizes, "", "", 'p');
      // An Object argument without a Value prints the object's address; one that holds a Value
      // goes through integerBits().
      std::uintptr_t address = arg.kind() == FormatArg::Kind::Object && arg.value() == nullptr
                                   ? reinterpret_cast<std::uintptr_t>(arg.object())
                                   : static_cast<std::uintptr_t>(integerBits(arg, true));
      appendPrintf(out, cFormat.get(), sizes.width, sizes.precision, reinterpret_cast<const void*>(address));
      return;
    }
    case 's':
    case '@': appendText(out, arg, sizes); return;
    default: return;
  }
}

std::size_t estimatedSize(std::string_view format, std::initializer_list<FormatArg> args) {
  // Just a hint for reserve(): a wrong guess costs a reallocation or some spare space.
  std::size_t size = format.size();
  for (const FormatArg& arg : args) size += arg.kind() == FormatArg::Kind::Text ? arg.text().size() : 24;
  return size;
}

}  // namespace

std::string formatArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(estimatedSize(format, args));
  Arguments arguments(std::data(args), args.size());
  std::size_t at = 0;
  while (at < format.size()) {
    std::size_t percent = format.find('%', at);
    if (percent == std::string_view::npos) {
      out.append(format.substr(at));
      break;
    }
    out.append(format.substr(at, percent - at));
    // Moves past the '%' first, so a failed parse resumes behind it and the search cannot find the
    // same '%' again. "100%y %d" with 5 gives "100%y 5", and the unknown conversion uses up no
    // argument.
    at = percent + 1;
    Conversion conversion;
    if (!parseConversion(format, at, conversion)) {
      // Incomplete or unknown: the '%' stands as it is, and so does what follows.
      out += '%';
      continue;
    }
    appendConversion(out, conversion, arguments);
  }
  return out;
}

}  // namespace platform
