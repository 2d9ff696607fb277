#pragma once
// printf-style formatting in the design's format language, byte for byte:
// the C conversions (%d %i %u %ld %lu %lld %llu %zd %f %lf %.6f %8lu %17f %c
// %s %x %02x %p %.2d %% ...) with their flags, width and precision, plus %@,
// which prints a value's description. Arguments are type-safe: each carries
// its kind, and a conversion that does not match its argument converts it
// instead of being undefined.
//
// Syntax: %[n$][flags][width][.precision][length]conversion
//   flags      - + space # 0
//   width      digits, * (next argument) or *m$ (argument m)
//   precision  . followed by digits, * or *m$ ("." alone is 0)
//   length     hh h l ll q z t j L
//   conversion d i u o x X f F e E g G a A c s p % @
//   n$         the argument is the n-th (from 1), as localised texts use;
//              conversions without n$ take the arguments in order, and
//              positional ones do not move that order.
//
// Numbers, with an argument of the matching kind, come out exactly as C's
// snprintf writes them. The length modifier decides the C type an integer
// conversion formats: none 32 bits (%d %u %x %c ...), hh 8, h 16, and
// l ll q z t j L 64; a wider value is converted to that type as C converts
// integers (%d of 2^32 + 5 prints 5, %u of -1 prints 4294967295). Floating
// conversions always format a double (%Lf as %f).
//
// Conversions of other kinds (deterministic, never undefined):
//   integer conversion (d i u o x X c) of a double: truncated toward zero,
//     NaN 0, saturated to the 64-bit range (unsigned conversions of a
//     positive double to the unsigned range), then as a 64-bit integer
//   floating conversion of an integer: the nearest double
//   numeric conversion of text or a Value: Value's integerValue() or
//     doubleValue() (text "42abc" reads 42); of an Object: 0
//   %c: the value's low byte, padded by the width ("%c" of 0 writes a NUL)
//   %p: the address (an Object its own; an integer converts as for %x);
//     width and '-' apply, the other flags and the precision are ignored.
//     nullptr prints "(nil)".
//   %s and %@ behave alike: text prints itself; a Value its description()
//     (a string Value itself, nothing "(null)", the null object "<null>");
//     an Object its description(); integers in decimal; doubles in
//     shortest round-trip form (0.1, 2, 1e+300); a char the character;
//     nothing, a null C string and a null pointer "(null)"; any other
//     pointer as %p. Width pads with spaces (right-aligned, '-' left), in
//     bytes; precision keeps at most that many bytes but never splits a
//     UTF-8 character (it keeps fewer instead). '0', '+', ' ', '#' ignored.
//   %% prints '%' whatever stands between the two signs.
//   A missing argument formats as nothing: "(null)" for %s/%@, 0 for
//   numbers, an omitted width or precision for '*'. Extra arguments are
//   ignored. A negative '*' width means '-' and its magnitude; a negative
//   '*' precision means none. Widths and precisions above kMaxFormatWidth
//   are cut to it.
//   An incomplete conversion at the end ("abc%", "%5l") and an unknown
//   conversion ("%k", "%n", "%1$'d") print as they stand and take no
//   argument; "%n" never writes anything.
//
// Throws only what allocation, or an Object's description(), throws.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Object.h"
#include "platform/Value.h"

namespace platform {

/// Widths and precisions beyond this are cut to it.
inline constexpr int kMaxFormatWidth = 1 << 20;

/// One argument of a format call. A FormatArg refers to text, Values and
/// Objects without copying them: it lives for the call it is passed to
/// (as the arguments of stringWithFormat and the braced list of formatArgs
/// do) and must not outlive what it was made from.
class FormatArg {
 public:
  /// Object: a Value (value() is set) or a platform Object (object() is set).
  enum class Kind { Nothing, Signed, Unsigned, Double, Text, Char, Pointer, Object };

  FormatArg() = default;
  FormatArg(std::nullptr_t) {}  // NOLINT: implicit by design (nothing)
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  FormatArg(T v) : kind_(Kind::Signed), signed_(v) {}  // NOLINT: implicit by design
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, char> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  FormatArg(T v) : kind_(Kind::Unsigned), unsigned_(v) {}  // NOLINT
  /// Enumerations format as their underlying integer.
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FormatArg(T v) : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}            // NOLINT
  FormatArg(bool v) : kind_(Kind::Signed), signed_(v ? 1 : 0) {}                      // NOLINT: as the design's BOOL
  FormatArg(char c) : kind_(Kind::Char), unsigned_(static_cast<unsigned char>(c)) {}  // NOLINT
  FormatArg(double v) : kind_(Kind::Double), double_(v) {}                            // NOLINT
  FormatArg(float v) : kind_(Kind::Double), double_(v) {}                             // NOLINT
  FormatArg(long double v) : kind_(Kind::Double), double_(static_cast<double>(v)) {}  // NOLINT
  /// A null C string is nothing.
  FormatArg(const char* s)  // NOLINT
      : kind_(s ? Kind::Text : Kind::Nothing), text_(s ? std::string_view(s) : std::string_view()) {}
  FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}                                    // NOLINT
  FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}                                      // NOLINT
  FormatArg(const void* p) : kind_(Kind::Pointer), unsigned_(reinterpret_cast<std::uintptr_t>(p)) {}  // NOLINT
  FormatArg(const Value& v) : kind_(Kind::Object), value_(&v) {}                                      // NOLINT
  /// An empty pointer is nothing.
  template <class T, std::enable_if_t<std::is_base_of_v<Object, T>, int> = 0>
  FormatArg(const std::shared_ptr<T>& o)  // NOLINT
      : kind_(o ? Kind::Object : Kind::Nothing), object_(o.get()) {}

  Kind kind() const { return kind_; }
  /// Signed.
  std::int64_t signedValue() const { return signed_; }
  /// Unsigned, Char (the byte) and Pointer (the address).
  std::uint64_t unsignedValue() const { return unsigned_; }
  /// Double.
  double doubleValue() const { return double_; }
  /// Text.
  std::string_view text() const { return text_; }
  /// Object holding a Value, else nullptr.
  const Value* value() const { return value_; }
  /// Object holding a platform Object, else nullptr.
  const Object* object() const { return object_; }

 private:
  Kind kind_ = Kind::Nothing;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double double_ = 0;
  std::string_view text_;
  const Value* value_ = nullptr;
  const Object* object_ = nullptr;
};

/// Formats `format` with `args` (see above).
std::string formatArgs(std::string_view format, std::initializer_list<FormatArg> args);

/// stringWithFormat("%c_%8lu_%17f_%s\n", '0', length, stamp, text)
template <class... Args>
std::string stringWithFormat(std::string_view format, const Args&... args) {
  return formatArgs(format, {FormatArg(args)...});
}

}  // namespace platform
