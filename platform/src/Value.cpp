/*
 * Implements a value that holds one of several kinds in a single storage slot, plus the
 * insertion-ordered dictionary it can contain. Arrays, dictionaries and objects sit behind shared
 * pointers, so the accessors for them hand out further owners, and deepCopy is the way to get
 * separate containers. The strict accessors report a kind mismatch, while the converting ones fall
 * back to defaults and parse the start of a string. Equality and hashing are built as a pair and
 * must change together. The dictionary keeps entries at fixed addresses in chunks and adds a
 * pointer index once a plain scan gets too long.
 */
#include "platform/Value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <system_error>

namespace platform {
namespace {

// 2^63 is exact as a double, while INT64_MAX is not and would round up to this same number. Range
// checks therefore test number < kTwoTo63, and the lower end -kTwoTo63 is included because it
// equals INT64_MIN.
constexpr double kTwoTo63 = 9223372036854775808.0;

// --- Numbers ---------------------------------------------------------------

void appendShortest(std::string& out, double number) {
  char buffer[64];
  auto [end, ec] = std::to_chars(std::begin(buffer), std::end(buffer), number);
  (void)ec;  // 64 bytes always hold the shortest form of a double
  out.append(buffer, end);
}

void appendInteger(std::string& out, std::int64_t number) {
  char buffer[24];
  auto [end, ec] = std::to_chars(std::begin(buffer), std::end(buffer), number);
  (void)ec;
  out.append(buffer, end);
}

/// Truncates toward zero, saturating at the int64 range; NaN gives 0.
std::int64_t saturatingInteger(double number) {
  if (std::isnan(number)) return 0;
  // Converting an out-of-range double to an integer is undefined in C++, so both ends are cut off
  // before the cast. For example 1e19 gives INT64_MAX, while -2.9 passes both checks and becomes
  // -2.
  if (number >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (number <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

/// The double holds exactly the integer `integer`.
bool doubleEqualsInteger(double number, std::int64_t integer) {
  if (!(number >= -kTwoTo63 && number < kTwoTo63)) return false;  // also rejects NaN
  if (std::trunc(number) != number) return false;
  // The comparison is made in int64, because turning the integer into a double could round it.
  // 9007199254740993 would become 9007199254740992.0 and match that double; compared this way the
  // two differ.
  return static_cast<std::int64_t>(number) == integer;
}

// NaN equals NaN here, unlike with the built-in ==, so a value holding NaN equals itself. This
// agrees with hashDouble, which gives one fixed hash for NaN.
bool doublesEqual(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// --- Parsing numbers out of strings ------------------------------------------

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t skipSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// Reads optional spaces, one optional sign and then digits, stopping at the first other character.
// "12abc" gives 12, while "abc", "-" and an empty text give 0. Numbers too large for int64 stick
// at the nearest end of the range.
std::int64_t parseLeadingInteger(std::string_view text) {
  std::size_t i = skipSpace(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate as a negative number so INT64_MIN fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    int digit = text[i] - '0';
    if (saturated) continue;
    // Checks before multiplying that value * 10 - digit stays at or above kMin; the division
    // rounds toward zero, which makes the limit exact. With value -922337203685477580, digit 8
    // passes and yields INT64_MIN, while digit 9 moves the limit to -922337203685477579 and
    // saturates.
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
  if (negative) return value;
  // INT64_MIN has no positive counterpart, so "9223372036854775808" without a minus sign becomes
  // INT64_MAX instead of being negated, which would overflow.
  return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

/// For a decimal literal that from_chars found out of range: whether it is
/// too large (true) rather than too small.
bool overflows(std::string_view literal) {
  std::size_t i = 0;
  long long magnitude = 0;  // position of the first significant digit, roughly
  while (i < literal.size() && literal[i] == '0') ++i;
  std::size_t integerDigits = 0;
  while (i < literal.size() && isDigit(literal[i])) ++i, ++integerDigits;
  if (integerDigits > 0) {
    magnitude = static_cast<long long>(integerDigits);
    if (i < literal.size() && literal[i] == '.') ++i;
    while (i < literal.size() && isDigit(literal[i])) ++i;
  } else if (i < literal.size() && literal[i] == '.') {
    // Zeros right after the point push the first significant digit down: "0.001e-400" starts at -2
    // and ends at -402, so it is too small. "123e400" takes the branch above, starts at 3 and ends
    // at 403, so it is too large.
    ++i;
    while (i < literal.size() && literal[i] == '0') ++i, --magnitude;
    while (i < literal.size() && isDigit(literal[i])) ++i;
  }
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
    long long exponent = 0;
    for (; i < literal.size() && isDigit(literal[i]); ++i) {
      if (exponent < 100000000) exponent = exponent * 10 + (literal[i] - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

double parseLeadingDouble(std::string_view text) {
  std::size_t i = skipSpace(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Only decimal numbers: no "inf", "nan" or hexadecimal.
  bool startsNumber =
      i < text.size() && (isDigit(text[i]) || (text[i] == '.' && i + 1 < text.size() && isDigit(text[i + 1])));
  if (!startsNumber) return 0.0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  double value = 0.0;
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched when the number is out of range but still sets end past
    // the literal, so the text up to end can tell infinity from zero. "1e400" gives HUGE_VAL and
    // "1e-400" gives 0.
    value = overflows(std::string_view(first, static_cast<std::size_t>(end - first))) ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

// Skips spaces, a sign and leading zeros, then decides on one character: a digit from 1 to 9, or
// Y, y, T or t, means true. "007" and "yes" are true; "0", "0.5" and an empty text are false.
bool parseLeadingBool(std::string_view text) {
  std::size_t i = skipSpace(text);
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  char c = text[i];
  return (c >= '1' && c <= '9') || c == 'Y' || c == 'y' || c == 'T' || c == 't';
}

// --- Hashing -------------------------------------------------------------------

std::uint64_t mix(std::uint64_t x) {
  // splitmix64 finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t combine(std::uint64_t seed, std::uint64_t value) { return mix(seed ^ (value + 0x632be59bd9b4e019ULL)); }

enum : std::uint64_t {
  kNothingHash = 0x6e6f7468696e6700ULL,
  kNullHash = 0x6e756c6c00000000ULL,
  kNaNHash = 0x6e616e0000000000ULL,
  kDateSeed = 0x6461746500000000ULL,
  kArraySeed = 0x6172726179000000ULL,
  kDictionarySeed = 0x6469637400000000ULL,
  kDataSeed = 0x6461746100000000ULL,
};

std::uint64_t hashInteger(std::int64_t integer) { return mix(static_cast<std::uint64_t>(integer)); }

// Needed because == treats Integer 3 and Double 3.0 as equal, so both must end in hashInteger(3).
// A double such as 3.5, or one outside the int64 range, equals no Integer and is hashed by its
// bits.
std::uint64_t hashDouble(double number) {
  if (std::isnan(number)) return kNaNHash;
  // A double holding an integer hashes like that integer (this folds -0.0 into 0).
  if (number >= -kTwoTo63 && number < kTwoTo63 && std::trunc(number) == number) {
    return hashInteger(static_cast<std::int64_t>(number));
  }
  std::uint64_t bits;
  std::memcpy(&bits, &number, sizeof bits);
  return mix(bits);
}

std::uint64_t hashBytes(const void* data, std::size_t size) {
  return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), size));
}

// --- Description -------------------------------------------------------------------

void appendIndent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

// Only ASCII letters, digits and _ . $ / : go bare. Spaces, hyphens and bytes outside ASCII force
// quotes, and so does an empty text, which would otherwise print as nothing.
bool needsQuotes(std::string_view text) {
  if (text.empty()) return true;
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '.' || c == '$' ||
                 c == '/' || c == ':';
    if (!plain) return true;
  }
  return false;
}

void appendNestedString(std::string& out, std::string_view text) {
  if (!needsQuotes(text)) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
}

void appendTwoDigits(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

void appendDate(std::string& out, double seconds) {
  // About ±3 million years: beyond that (or not finite) there is no calendar text.
  constexpr double kLimit = 1e14;
  // Written as a negated pair of comparisons so that NaN, for which both fail, also takes this
  // branch.
  if (!(seconds > -kLimit && seconds < kLimit)) {
    out += "<date ";
    appendShortest(out, seconds);
    out += '>';
    return;
  }
  auto whole = static_cast<std::int64_t>(std::floor(seconds));
  std::int64_t days = whole / 86400;
  std::int64_t secondsOfDay = whole % 86400;
  // C++ division rounds toward zero, so times before 1970 can leave a negative remainder that must
  // borrow a day. For -1 second, days 0 and secondsOfDay -1 become -1 and 86399, which prints as
  // 1969-12-31 23:59:59.
  if (secondsOfDay < 0) {
    secondsOfDay += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  std::int64_t z = days + 719468;
  // Works in 400-year eras of 146097 days, with years that begin on 1 March so that a leap day
  // falls last. Subtracting 146096 makes the division round down for negative z, which keeps
  // dayOfEra within 0 to 146096.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto dayOfEra = static_cast<unsigned>(z - era * 146097);
  unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400;
  unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  // January and February are counted in the March-based year before, so they need one year more.
  // For days 0 the steps give year 1969, dayOfYear 306, monthIndex 10, day 1 and month 1, and this
  // line makes it 1970-01-01.
  if (month <= 2) ++year;

  char yearText[24];
  std::snprintf(yearText, sizeof yearText, "%04lld", static_cast<long long>(year));
  out += yearText;
  out += '-';
  appendTwoDigits(out, month);
  out += '-';
  appendTwoDigits(out, day);
  out += ' ';
  appendTwoDigits(out, static_cast<unsigned>(secondsOfDay / 3600));
  out += ':';
  appendTwoDigits(out, static_cast<unsigned>(secondsOfDay / 60 % 60));
  out += ':';
  appendTwoDigits(out, static_cast<unsigned>(secondsOfDay % 60));
  out += " +0000";
}

void appendData(std::string& out, const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '<';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  out += '>';
}

}  // namespace

// --- Construction -----------------------------------------------------------------

Value Value::null() noexcept {
  Value value;
  value.storage_.emplace<NullTag>();
  return value;
}

Value Value::data(Bytes bytes) noexcept {
  Value value;
  value.storage_.emplace<Bytes>(std::move(bytes));
  return value;
}

Value Value::date(double secondsSince1970) noexcept {
  Value value;
  value.storage_.emplace<DateTag>(DateTag{secondsSince1970});
  return value;
}

Value::Value(Array elements)
    : storage_(std::in_place_type<std::shared_ptr<Array>>, std::make_shared<Array>(std::move(elements))) {}

Value::Value(Dictionary entries)
    : storage_(std::in_place_type<std::shared_ptr<Dictionary>>, std::make_shared<Dictionary>(std::move(entries))) {}

// A null pointer leaves the default-constructed value in place instead of storing an empty handle.
// ==, hash and describe dereference the stored pointer without a check, so the shared-pointer
// constructors must all keep this rule.
Value::Value(std::shared_ptr<Array> array) noexcept {
  if (array) storage_.emplace<std::shared_ptr<Array>>(std::move(array));
}

Value::Value(std::shared_ptr<Dictionary> dictionary) noexcept {
  if (dictionary) storage_.emplace<std::shared_ptr<Dictionary>>(std::move(dictionary));
}

Value::Value(std::shared_ptr<Object> object) noexcept {
  if (object) storage_.emplace<std::shared_ptr<Object>>(std::move(object));
}

Value Value::array(Array elements) { return Value(std::move(elements)); }
Value Value::dictionary(Dictionary entries) { return Value(std::move(entries)); }
Value Value::dictionary() { return Value(Dictionary{}); }

// Clones nested arrays and dictionaries recursively, so the result shares none of them with the
// source. Other kinds fall through to the last line, Objects among them, which are not cloned.
Value Value::deepCopy() const {
  if (auto array = asArray()) {
    Array copy;
    copy.reserve(array->size());
    for (const Value& element : *array) copy.push_back(element.deepCopy());
    return Value(std::move(copy));
  }
  if (auto dictionary = asDictionary()) {
    Dictionary copy;
    for (const auto& [key, element] : *dictionary) copy[key] = element.deepCopy();
    return Value(std::move(copy));
  }
  return *this;
}

// maxDepth counts the container levels whose contents are kept, and containers below them come out
// empty. With maxDepth 1, [[1], 2] becomes [[], 2]; with 0 the top container itself is empty. This
// also bounds the recursion.
Value Value::deepCopy(int maxDepth) const {
  if (auto array = asArray()) {
    Array copy;
    if (maxDepth > 0) {
      copy.reserve(array->size());
      for (const Value& element : *array) copy.push_back(element.deepCopy(maxDepth - 1));
    }
    return Value(std::move(copy));
  }
  if (auto dictionary = asDictionary()) {
    Dictionary copy;
    if (maxDepth > 0) {
      copy.reserve(dictionary->size());
      for (const auto& [key, element] : *dictionary) copy.set(key, element.deepCopy(maxDepth - 1));
    }
    return Value(std::move(copy));
  }
  return *this;
}

// --- Strict accessors ---------------------------------------------------------------

std::optional<bool> Value::asBool() const noexcept {
  if (const bool* boolean = std::get_if<bool>(&storage_)) return *boolean;
  return std::nullopt;
}

std::optional<std::int64_t> Value::asInteger() const noexcept {
  if (const std::int64_t* integer = std::get_if<std::int64_t>(&storage_)) return *integer;
  return std::nullopt;
}

// Unlike asBool and asInteger, which accept just their own kind, this takes Boolean and Integer
// too, and a large Integer may be rounded. doubleValue builds on it, so a change to the accepted
// kinds changes that as well.
std::optional<double> Value::asDouble() const noexcept {
  switch (kind()) {
    case Kind::Boolean: return std::get<bool>(storage_) ? 1.0 : 0.0;
    case Kind::Integer: return static_cast<double>(std::get<std::int64_t>(storage_));
    case Kind::Double: return std::get<double>(storage_);
    default: return std::nullopt;
  }
}

const std::string* Value::asString() const noexcept { return std::get_if<std::string>(&storage_); }

const Bytes* Value::asData() const noexcept { return std::get_if<Bytes>(&storage_); }

std::optional<double> Value::asDate() const noexcept {
  if (const DateTag* date = std::get_if<DateTag>(&storage_)) return date->seconds;
  return std::nullopt;
}

// Returns another owner of the same array, not a copy. Changes made through it show in this value,
// and the array outlives the value while the handle is kept.
std::shared_ptr<Array> Value::asArray() const noexcept {
  if (const auto* array = std::get_if<std::shared_ptr<Array>>(&storage_)) return *array;
  return nullptr;
}

std::shared_ptr<Dictionary> Value::asDictionary() const noexcept {
  if (const auto* dictionary = std::get_if<std::shared_ptr<Dictionary>>(&storage_)) return *dictionary;
  return nullptr;
}

std::shared_ptr<Object> Value::asObject() const noexcept {
  if (const auto* object = std::get_if<std::shared_ptr<Object>>(&storage_)) return *object;
  return nullptr;
}

// --- Converting accessors ----------------------------------------------------------

bool Value::boolValue() const noexcept {
  switch (kind()) {
    case Kind::Boolean: return std::get<bool>(storage_);
    case Kind::Integer: return std::get<std::int64_t>(storage_) != 0;
    case Kind::Double: return std::get<double>(storage_) != 0.0;
    case Kind::String: return parseLeadingBool(std::get<std::string>(storage_));
    default: return false;
  }
}

std::int64_t Value::integerValue() const noexcept {
  switch (kind()) {
    case Kind::Boolean: return std::get<bool>(storage_) ? 1 : 0;
    case Kind::Integer: return std::get<std::int64_t>(storage_);
    case Kind::Double: return saturatingInteger(std::get<double>(storage_));
    case Kind::String: return parseLeadingInteger(std::get<std::string>(storage_));
    default: return 0;
  }
}

double Value::doubleValue() const noexcept {
  if (const std::string* text = asString()) return parseLeadingDouble(*text);
  return asDouble().value_or(0.0);
}

std::string Value::stringValue() const {
  if (const std::string* text = asString()) return *text;
  if (isNumber()) return description();
  return {};
}

// --- Comparison ----------------------------------------------------------------------

bool Value::operator==(const Value& other) const {
  // Numbers compare by value across kinds, so this must run before the kind check below, which
  // would reject Integer 1 against Double 1.0. Mixed pairs go through doubleEqualsInteger to avoid
  // rounding.
  if (isNumber() && other.isNumber()) {
    bool thisDouble = isDouble();
    bool otherDouble = other.isDouble();
    if (!thisDouble && !otherDouble) return integerValue() == other.integerValue();
    if (thisDouble && otherDouble) return doublesEqual(std::get<double>(storage_), std::get<double>(other.storage_));
    return thisDouble ? doubleEqualsInteger(std::get<double>(storage_), other.integerValue())
                      : doubleEqualsInteger(std::get<double>(other.storage_), integerValue());
  }
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Nothing:
    case Kind::Null: return true;
    case Kind::String: return std::get<std::string>(storage_) == std::get<std::string>(other.storage_);
    case Kind::Data: return std::get<Bytes>(storage_) == std::get<Bytes>(other.storage_);
    case Kind::Date:
      return doublesEqual(std::get<DateTag>(storage_).seconds, std::get<DateTag>(other.storage_).seconds);
    case Kind::Array: {
      const auto& a = std::get<std::shared_ptr<Array>>(storage_);
      const auto& b = std::get<std::shared_ptr<Array>>(other.storage_);
      return a == b || *a == *b;
    }
    case Kind::Dictionary: {
      const auto& a = std::get<std::shared_ptr<Dictionary>>(storage_);
      const auto& b = std::get<std::shared_ptr<Dictionary>>(other.storage_);
      return a == b || *a == *b;
    }
    case Kind::Object: {
      const auto& a = std::get<std::shared_ptr<Object>>(storage_);
      const auto& b = std::get<std::shared_ptr<Object>>(other.storage_);
      return a == b || a->isEqual(*b);
    }
    default: return false;  // numbers are handled above
  }
}

// Must agree with ==: values that compare equal have to give the same hash. Hence Boolean and
// Integer share hashInteger, whole doubles fold into it, and dictionaries hash without regard to
// order. The Data seed keeps bytes apart from a String with the same content.
std::size_t Value::hash() const {
  std::uint64_t result = 0;
  switch (kind()) {
    case Kind::Nothing: result = kNothingHash; break;
    case Kind::Null: result = kNullHash; break;
    case Kind::Boolean:
    case Kind::Integer: result = hashInteger(integerValue()); break;
    case Kind::Double: result = hashDouble(std::get<double>(storage_)); break;
    case Kind::String: {
      const auto& text = std::get<std::string>(storage_);
      result = hashBytes(text.data(), text.size());
      break;
    }
    case Kind::Data: {
      const auto& bytes = std::get<Bytes>(storage_);
      result = combine(kDataSeed, hashBytes(bytes.data(), bytes.size()));
      break;
    }
    case Kind::Date: result = combine(kDateSeed, hashDouble(std::get<DateTag>(storage_).seconds)); break;
    case Kind::Array: {
      result = kArraySeed;
      for (const Value& element : *std::get<std::shared_ptr<Array>>(storage_)) result = combine(result, element.hash());
      break;
    }
    case Kind::Dictionary: {
      // A sum of per-entry hashes does not depend on the order.
      std::uint64_t sum = 0;
      for (const auto& [key, element] : *std::get<std::shared_ptr<Dictionary>>(storage_)) {
        // Key and value are combined first, so swapping the values of two keys gives different
        // terms. The sum is unsigned, so overflow simply wraps.
        sum += combine(hashBytes(key.data(), key.size()), element.hash());
      }
      result = combine(kDictionarySeed, sum);
      break;
    }
    case Kind::Object: result = std::get<std::shared_ptr<Object>>(storage_)->hash(); break;
  }
  return static_cast<std::size_t>(result);
}

// --- Description ---------------------------------------------------------------------

namespace {

struct DescribeLimits {
  int maxDepth = std::numeric_limits<int>::max();
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
};

// Appends one value to out and calls itself with level + 1 for elements. nested is false for the
// outermost value, so a String by itself prints raw while one inside a container goes through
// appendNestedString. level sets both the indent and the depth check: with maxDepth 1, an array
// inside an outer array prints as (...).
void describe(const Value& value, std::string& out, int level, bool nested, const DescribeLimits& limits) {
  switch (value.kind()) {
    case Value::Kind::Nothing: out += "(null)"; return;
    case Value::Kind::Null: out += "<null>"; return;
    case Value::Kind::Boolean: out += *value.asBool() ? '1' : '0'; return;
    case Value::Kind::Integer: appendInteger(out, *value.asInteger()); return;
    case Value::Kind::Double: appendShortest(out, *value.asDouble()); return;
    case Value::Kind::String:
      if (nested) {
        appendNestedString(out, *value.asString());
      } else {
        out += *value.asString();
      }
      return;
    case Value::Kind::Data: appendData(out, *value.asData()); return;
    case Value::Kind::Date: appendDate(out, *value.asDate()); return;
    case Value::Kind::Array: {
      if (level >= limits.maxDepth) {
        out += "(...)";
        return;
      }
      // The handle from asArray is a temporary, but value still owns the array, so the reference
      // stays valid through the loop.
      const Array& array = *value.asArray();
      out += "(\n";
      for (std::size_t i = 0; i < array.size(); ++i) {
        // The size is tested between elements, so the text can run past maxBytes by a whole
        // element, and the level that stops here leaves its bracket open.
        if (out.size() > limits.maxBytes) return;
        appendIndent(out, level + 1);
        describe(array[i], out, level + 1, true, limits);
        out += i + 1 < array.size() ? ",\n" : "\n";
      }
      appendIndent(out, level);
      out += ')';
      return;
    }
    case Value::Kind::Dictionary: {
      if (level >= limits.maxDepth) {
        out += "{...}";
        return;
      }
      out += "{\n";
      for (const auto& [key, element] : *value.asDictionary()) {
        if (out.size() > limits.maxBytes) return;
        appendIndent(out, level + 1);
        appendNestedString(out, key);
        out += " = ";
        describe(element, out, level + 1, true, limits);
        out += ";\n";
      }
      appendIndent(out, level);
      out += '}';
      return;
    }
    case Value::Kind::Object: out += value.asObject()->description(); return;
  }
}

}  // namespace

std::string Value::description() const {
  std::string out;
  describe(*this, out, 0, false, DescribeLimits{});
  return out;
}

std::string Value::description(int maxDepth, std::size_t maxBytes) const {
  std::string out;
  // A negative maxDepth counts as 0, which prints an outermost array as (...) and an outermost
  // dictionary as {...}.
  describe(*this, out, 0, false, DescribeLimits{std::max(maxDepth, 0), maxBytes});
  return out;
}

std::string_view kindName(Value::Kind kind) noexcept {
  switch (kind) {
    case Value::Kind::Nothing: return "Nothing";
    case Value::Kind::Null: return "Null";
    case Value::Kind::Boolean: return "Boolean";
    case Value::Kind::Integer: return "Integer";
    case Value::Kind::Double: return "Double";
    case Value::Kind::String: return "String";
    case Value::Kind::Data: return "Data";
    case Value::Kind::Date: return "Date";
    case Value::Kind::Array: return "Array";
    case Value::Kind::Dictionary: return "Dictionary";
    case Value::Kind::Object: return "Object";
  }
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << value.description(); }

// --- Dictionary ------------------------------------------------------------------------

namespace {

std::size_t keyHash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

}  // namespace

Dictionary::Dictionary(std::initializer_list<std::pair<std::string, Value>> entries) {
  reserve(entries.size());
  for (const auto& [key, value] : entries) set(key, value);
}

Dictionary::Dictionary(const Dictionary& other) {
  reserve(other.size());
  for (const auto& [key, value] : other) append(key, value);
}

Dictionary::Dictionary(Dictionary&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      size_(std::exchange(other.size_, 0)),
      removed_(std::exchange(other.removed_, 0)),
      index_(std::move(other.index_)) {
  // The chunks move whole, so the entries and the index's pointers stay valid.
  other.chunks_.clear();
  other.index_.clear();
}

Dictionary::~Dictionary() = default;

Dictionary& Dictionary::operator=(const Dictionary& other) {
  if (this != &other) {
    // Copying into a local first means that an exception during the copy leaves this dictionary
    // unchanged; the move that follows is noexcept.
    Dictionary copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
  if (this != &other) {
    // The index holds pointers into the current chunks, so it is emptied before they are replaced
    // and destroyed.
    index_.clear();
    chunks_ = std::move(other.chunks_);
    index_ = std::move(other.index_);
    size_ = std::exchange(other.size_, 0);
    removed_ = std::exchange(other.removed_, 0);
    other.chunks_.clear();
    other.index_.clear();
  }
  return *this;
}

// Without an index, scans the chunks up to used and passes over slots emptied by remove. With one,
// probes onward from the key's hash slot until it meets the key or a null pointer; that ends
// because at least half of the index is kept free. The const_cast lets both find overloads share
// this code.
Dictionary::Entry* Dictionary::lookup(std::string_view key) const noexcept {
  if (index_.empty()) {
    for (const Chunk& chunk : chunks_) {
      for (std::size_t i = 0; i < chunk.used; ++i) {
        const std::optional<Entry>& slot = chunk.slots[i];
        if (slot && slot->first.size() == key.size() && slot->first == key) return const_cast<Entry*>(&*slot);
      }
    }
    return nullptr;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = keyHash(key) & mask;; slot = (slot + 1) & mask) {
    Entry* entry = index_[slot];
    if (!entry) return nullptr;
    if (entry->first == key) return entry;
  }
}

void Dictionary::indexInsert(Entry* entry) noexcept {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = keyHash(entry->first) & mask;
  while (index_[slot]) slot = (slot + 1) & mask;
  index_[slot] = entry;
}

void Dictionary::rebuildIndex(std::size_t forSize) {
  if (forSize <= kScanLimit) {
    index_.clear();
    index_.shrink_to_fit();
    return;
  }
  // Doubles from 16 until at least half the slots stay free: a forSize of 20, if above kScanLimit,
  // gives 64, since 32 is less than 40. The mask in lookup and indexInsert needs a power of two.
  std::size_t capacity = 16;
  while (capacity < forSize * 2) capacity *= 2;
  index_.assign(capacity, nullptr);
  for (Entry& entry : *this) indexInsert(&entry);
}

void Dictionary::addChunk(std::size_t count) {
  Chunk chunk;
  chunk.capacity = count;
  chunk.slots = std::make_unique<std::optional<Entry>[]>(count);
  if (chunks_.capacity() == 0) chunks_.reserve(4);
  // The slots are a separate allocation, so when chunks_ grows just the owning pointers move and
  // the entries stay where they are.
  chunks_.push_back(std::move(chunk));
}

// Moves the live entries, in order, into one chunk sized for them and so drops the emptied slots.
// Entries get new addresses, so pointers from find and references from operator[] are no longer
// valid afterwards.
void Dictionary::compact() {
  Dictionary packed;
  packed.reserve(size_);
  for (Entry& entry : *this) packed.append(entry.first, std::move(entry.second));
  *this = std::move(packed);
}

const Value* Dictionary::find(std::string_view key) const {
  const Entry* entry = lookup(key);
  return entry ? &entry->second : nullptr;
}

Value* Dictionary::find(std::string_view key) {
  Entry* entry = lookup(key);
  return entry ? &entry->second : nullptr;
}

Value Dictionary::get(std::string_view key) const {
  const Value* value = find(key);
  return value ? *value : Value();
}

// Nothing stands for an absent entry, so setting it removes the key. An existing key keeps its
// place in the order, and a new one goes to the end.
void Dictionary::set(std::string key, Value value) {
  if (value.isNothing()) {
    remove(key);
    return;
  }
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  append(std::move(key), std::move(value));
}

bool Dictionary::remove(std::string_view key) {
  const Entry* target = lookup(key);
  if (!target) return false;
  for (Chunk& chunk : chunks_) {
    for (std::size_t i = 0; i < chunk.used; ++i) {
      std::optional<Entry>& slot = chunk.slots[i];
      if (slot && &*slot == target) {
        slot.reset();
        --size_;
        ++removed_;
        // Waits until emptied slots outnumber live entries by more than kScanLimit, which spreads
        // the cost of compacting over many removals.
        if (removed_ > size_ + kScanLimit) {
          compact();
        } else if (!index_.empty()) {
          // With linear probing, clearing one index slot could cut the chain to a later key and
          // make lookup miss it, so the index is built anew from the remaining entries. Until then
          // it still points at the slot just reset.
          rebuildIndex(size_);
        }
        return true;
      }
    }
  }
  return false;
}

void Dictionary::reserve(std::size_t count) {
  if (count > size_) {
    // Counts just the last chunk, because append writes nowhere else. With 4 of 6 slots used by 4
    // entries and a count of 10, room is 2 but 6 are needed, so a chunk of 6 is added and the 2
    // stay unused.
    std::size_t room = chunks_.empty() ? 0 : chunks_.back().capacity - chunks_.back().used;
    if (room < count - size_) addChunk(count - size_);
  }
  if (count > kScanLimit && count * 2 > index_.size()) rebuildIndex(count);
}

void Dictionary::clear() noexcept {
  index_.clear();
  chunks_.clear();
  size_ = 0;
  removed_ = 0;
}

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> result;
  result.reserve(size_);
  for (const auto& entry : *this) result.push_back(entry.first);
  return result;
}

// A missing key is added with an empty Value, so even reading through this operator grows the
// dictionary; get and find do not.
Value& Dictionary::operator[](std::string_view key) {
  if (Value* existing = find(key)) return *existing;
  return append(std::string(key), Value());
}

bool Dictionary::operator==(const Dictionary& other) const {
  if (size() != other.size()) return false;
  // Sizes match and keys are unique, so finding each of these keys in other proves that the key
  // sets are equal. Order is ignored, in line with the sum in Value::hash.
  for (const auto& [key, value] : *this) {
    const Value* theirs = other.find(key);
    if (!theirs || !(*theirs == value)) return false;
  }
  return true;
}

// The caller must know that key is absent, as no lookup is made and a duplicate would stay. The
// returned reference survives later appends, since chunks do not move, but not compact, clear or
// the removal of its entry.
Value& Dictionary::append(std::string key, Value value) {
  if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
    // Each chunk doubles what the map holds, so a map of n entries has about log2(n / 4) chunks.
    addChunk(chunks_.empty() ? kFirstChunk : std::max(kFirstChunk, size_ + removed_));
  }
  Chunk& chunk = chunks_.back();
  std::optional<Entry>& slot = chunk.slots[chunk.used];
  slot.emplace(std::move(key), std::move(value));
  ++chunk.used;
  ++size_;
  Entry& entry = *slot;
  if (size_ > kScanLimit || !index_.empty()) {
    if (index_.empty() || size_ * 2 > index_.size()) {
      // The new entry is already in place: the rebuild indexes it too.
      rebuildIndex(size_);
    } else {
      indexInsert(&entry);
    }
  }
  return entry.second;
}

}  // namespace platform
