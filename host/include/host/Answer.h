#pragma once
// Asking a host service without crashing on "not there" and without mixing up
// "the service is not installed" with "the service answered nothing":
//
//   auto gateway = host::ask(host::getTVLiteSettingService(), &host::ZRTVLiteSettingService::getRPCGateway);
//   if (gateway.isAbsent())  { /* no settings service: built-in default */ }
//   if (gateway.isNothing()) { /* the service had no answer */ }
//   if (gateway)             { use(*gateway); }
//   std::string text = gateway.valueOr(kDefaultGateway);
//
// Services that hand out another object chain with then():
//
//   auto did = host::ask(host::getZRMobileIdentifier(), &host::ZRMobileIdentifierService::shareIdentifier)
//                  .then(&host::ZRMobileIdentifier::WQDID);
//
// Kinds of answer:
//   absent   the service pointer was empty (the host does not offer the service);
//   nothing  the service is there and answered nothing: an empty std::optional,
//            an empty shared_ptr, or platform::Value's nothing; anywhere along a
//            then() chain once the first service was there. An operation that
//            throws also counts as nothing (the exception is reported to the
//            diagnostic sink under the tag "host" and does not reach the caller);
//   value    a value, which may be empty text: "" is a value, not nothing.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/Value.h"

namespace host {

template <class T>
class Answer {
 public:
  enum class Kind { Absent, Nothing, Value };
  using value_type = T;

  static Answer absent() { return Answer(Kind::Absent); }
  static Answer nothing() { return Answer(Kind::Nothing); }
  static Answer of(T value) { return Answer(std::move(value)); }

  Kind kind() const noexcept { return kind_; }
  bool isAbsent() const noexcept { return kind_ == Kind::Absent; }
  bool isNothing() const noexcept { return kind_ == Kind::Nothing; }
  bool hasValue() const noexcept { return kind_ == Kind::Value; }
  explicit operator bool() const noexcept { return hasValue(); }

  /// The value; only when hasValue().
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  const T* operator->() const { return &*value_; }

  /// The value, or `fallback` when absent or nothing.
  T valueOr(T fallback) const& { return hasValue() ? *value_ : std::move(fallback); }
  T valueOr(T fallback) && { return hasValue() ? std::move(*value_) : std::move(fallback); }

  /// The value, or an empty optional when absent or nothing.
  std::optional<T> toOptional() const& { return value_; }

  /// For an answer that is an object: asks it `op(args...)` (see ask()). An
  /// absent answer stays absent, nothing stays nothing.
  template <class Op, class... Args>
  auto then(Op op, Args&&... args) const;

  friend bool operator==(const Answer&, const Answer&) = default;

 private:
  explicit Answer(Kind kind) : kind_(kind) {}
  explicit Answer(T value) : kind_(Kind::Value), value_(std::move(value)) {}

  Kind kind_;
  std::optional<T> value_;
};

namespace detail {

// What an operation's result type becomes as an answer.
template <class R>
struct AnswerOf {
  using Type = Answer<R>;
  static Type from(R r) { return Type::of(std::move(r)); }
};
template <class T>
struct AnswerOf<std::optional<T>> {
  using Type = Answer<T>;
  static Type from(std::optional<T> r) { return r ? Type::of(std::move(*r)) : Type::nothing(); }
};
template <class T>
struct AnswerOf<std::shared_ptr<T>> {
  using Type = Answer<std::shared_ptr<T>>;
  static Type from(std::shared_ptr<T> r) { return r ? Type::of(std::move(r)) : Type::nothing(); }
};
template <>
struct AnswerOf<platform::Value> {
  using Type = Answer<platform::Value>;
  static Type from(platform::Value r) { return r.isNothing() ? Type::nothing() : Type::of(std::move(r)); }
};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

/// Reports an exception thrown by a host service operation. Never throws.
void reportServiceException(std::exception_ptr error) noexcept;

}  // namespace detail

/// Asks `service` `op(args...)`: absent when `service` is empty, else the
/// operation's result as an answer (see above). Never throws.
template <class Service, class Op, class... Args>
auto ask(const std::shared_ptr<Service>& service, Op op, Args&&... args) {
  using Result = std::decay_t<std::invoke_result_t<Op, Service&, Args...>>;
  static_assert(!std::is_void_v<Result>, "ask() is for operations that answer something");
  using Conv = detail::AnswerOf<Result>;
  using Out = typename Conv::Type;
  if (!service) return Out::absent();
  try {
    return Conv::from(std::invoke(op, *service, std::forward<Args>(args)...));
  } catch (...) {
    detail::reportServiceException(std::current_exception());
    return Out::nothing();
  }
}

template <class T>
template <class Op, class... Args>
auto Answer<T>::then(Op op, Args&&... args) const {
  static_assert(detail::IsSharedPtr<T>::value, "then() asks an answer that is an object");
  using Out = decltype(ask(std::declval<const T&>(), op, std::forward<Args>(args)...));
  if (isAbsent()) return Out::absent();
  if (isNothing()) return Out::nothing();
  return ask(*value_, op, std::forward<Args>(args)...);
}

}  // namespace host
