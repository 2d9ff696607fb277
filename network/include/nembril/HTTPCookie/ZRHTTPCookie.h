#pragma once
// One cookie of the library's own cookie store: the attributes of its "Set-Cookie" text.
//
// Thread-safe as a value: copies are independent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/URL.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace nembril {

class ZRHTTPCookie {
 public:
  /// `initWithProperties:`: every attribute under its own name, plus "Name" and "Value" of the first.
  explicit ZRHTTPCookie(platform::Dictionary properties = {}) : properties_(std::move(properties)) {}

  const platform::Dictionary& properties() const { return properties_; }
  std::optional<std::string> name() const { return text("Name"); }
  std::optional<std::string> value() const { return text("Value"); }
  std::optional<std::string> domain() const { return text("Domain"); }
  std::optional<std::string> path() const { return text("Path"); }
  /// "name=value"
  std::string requestHeaderField() const;

  /// `isEqual:`: equal names and equal domains (both missing included).
  bool isEqual(const ZRHTTPCookie& other) const;

  /// `cookiesWithResponseHeaderFields:forURL:`: the "Set-Cookie" field through cookiesFromString
  /// (the URL is not used); empty without the field.
  static std::vector<ZRHTTPCookie> cookiesWithResponseHeaderFields(const platform::HTTPHeaderFields& fields,
                                                                   const std::optional<platform::URL>& url);
  /// `cookiesFromString:`: the text split at every ",", each piece through cookieFromString.
  static std::vector<ZRHTTPCookie> cookiesFromString(std::string_view text);
  /// `cookieFromString:`: the piece split at ";", blanks removed, "name=value" parts kept.
  static ZRHTTPCookie cookieFromString(std::string_view piece);

 private:
  std::optional<std::string> text(std::string_view key) const;
  platform::Dictionary properties_;
};

}  // namespace nembril
