#pragma once
// Result<T>: either a value or an error message. Used where an operation can
// fail in an expected way (parsing, encoding) and the caller decides what to do.
//
//   auto parsed = Value::fromJson(text);
//   if (!parsed) { log(parsed.error()); return; }
//   use(parsed.value());

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace platform {

template <class T>
class [[nodiscard]] Result {
 public:
  /// A successful result holding `value` (anything convertible to T).
  template <class U = T>
  requires(std::is_convertible_v<U&&, T> && !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
      : value_(std::in_place, std::forward<U>(value)) {}  // NOLINT(google-explicit-constructor)

  /// A failed result carrying `message`.
  static Result failure(std::string message) {
    Result result;
    result.error_ = std::move(message);
    return result;
  }

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  /// The value. Calling this on a failed result is a programming error and
  /// aborts the process with the error message.
  const T& value() const& {
    checkOk();
    return *value_;
  }
  T&& value() && {
    checkOk();
    return std::move(*value_);
  }

  /// The error message; empty for a successful result.
  const std::string& error() const noexcept { return error_; }

  T valueOr(T fallback) const& { return ok() ? *value_ : std::move(fallback); }
  T valueOr(T fallback) && { return ok() ? std::move(*value_) : std::move(fallback); }

 private:
  Result() = default;

  void checkOk() const {
    if (!value_) {
      std::fprintf(stderr, "platform::Result: value() of a failed result: %s\n", error_.c_str());
      std::abort();
    }
  }

  std::optional<T> value_;
  std::string error_;
};

}  // namespace platform
