#pragma once
// printf-style formatting in the design's format language, byte for byte:
// the C conversions (%d %i %u %ld %lu %lld %llu %zd %f %lf %.6f %8lu %17f %c
// %s %x %02x %p %.2d %% ...) with their flags, width and precision, plus %@,
// which prints a value's description. Arguments are type-safe: each carries
// its kind, and a conversion that does not match its argument converts it
// (a number for %@ prints its description; text for %d reads its leading
// integer; nothing for %@ prints "(null)") instead of being undefined.
// A missing argument formats as if it were nothing; extra arguments are ignored.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Object.h"
#include "platform/Value.h"

namespace platform {

class FormatArg {
 public:
  enum class Kind { Nothing, Signed, Unsigned, Double, Text, Char, Pointer, Object };

  FormatArg() = default;
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  FormatArg(T v) : kind_(Kind::Signed), signed_(v) {}  // NOLINT: implicit by design
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>,
                                      int> = 0>
  FormatArg(T v) : kind_(Kind::Unsigned), unsigned_(v) {}  // NOLINT
  FormatArg(bool v) : kind_(Kind::Signed), signed_(v ? 1 : 0) {}  // NOLINT: as the design's BOOL
  FormatArg(char c) : kind_(Kind::Char), signed_(static_cast<unsigned char>(c)) {}  // NOLINT
  FormatArg(double v) : kind_(Kind::Double), double_(v) {}  // NOLINT
  FormatArg(float v) : kind_(Kind::Double), double_(v) {}   // NOLINT
  FormatArg(const char* s) : kind_(s ? Kind::Text : Kind::Nothing), text_(s ? s : "") {}  // NOLINT
  FormatArg(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}  // NOLINT
  FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}        // NOLINT
  FormatArg(const void* p) : kind_(Kind::Pointer), unsigned_(reinterpret_cast<std::uintptr_t>(p)) {}  // NOLINT
  FormatArg(Value v) : kind_(Kind::Object), value_(std::move(v)) {}  // NOLINT
  FormatArg(std::shared_ptr<Object> o) : kind_(Kind::Object), value_(std::move(o)) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::int64_t signedValue() const { return signed_; }
  std::uint64_t unsignedValue() const { return unsigned_; }
  double doubleValue() const { return double_; }
  const std::string& text() const { return text_; }
  const Value& value() const { return value_; }

 private:
  Kind kind_ = Kind::Nothing;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double double_ = 0;
  std::string text_;
  Value value_;
};

/// Formats `format` with `args` (see above).
std::string formatArgs(std::string_view format, std::initializer_list<FormatArg> args);

/// stringWithFormat("%c_%8lu_%17f_%s\n", 'I', length, stamp, name)
template <class... Args>
std::string stringWithFormat(std::string_view format, const Args&... args) {
  return formatArgs(format, {FormatArg(args)...});
}

}  // namespace platform
