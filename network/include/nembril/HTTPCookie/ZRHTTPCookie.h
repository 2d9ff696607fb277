#pragma once
// One cookie of the library's own store: the attributes of a "Set-Cookie" text by name.
//
//   auto cookies = nembril::ZRHTTPCookie::cookiesWithResponseHeaderFields(response.headers, requestURL);
//   nembril::ZRHTTPCookieStorage::sharedHTTPCookieStorage().setCookies(*cookies, std::nullopt, std::nullopt);
//
// `properties` holds every attribute of the text under its name ("Domain", "Path", "Expires",
// "Max-Age", "Secure", "HttpOnly", "SameSite", "Version", "Comment" and "Port" in that spelling,
// whatever case the text used; other attributes as written), plus "Name" and "Value" for the
// cookie's own pair. Flags without a value ("Secure", "HttpOnly") are kept as "TRUE".
//
// Where a cookie may go is settled when a response makes it (cookiesWithResponseHeaderFields with
// the URL the response answered):
//   - without a Domain attribute the cookie is host-only: its "Domain" is that host (lower case,
//     no leading "."), and only that host gets it back;
//   - a Domain attribute becomes ".<domain>" (lower case) when the host is that domain or lies
//     below it, and the cookie is refused otherwise (a single label, "test", only from that very
//     host, which makes it host-only; an address host takes no Domain but itself);
//   - "Secure" cookies are sent over https only.
// A cookie made by the application itself (the constructor) may have no domain: it is offered to
// every host.
//
// Expiry: a "Max-Age" of whole seconds counts from when the cookie is made and wins over
// "Expires" (a cookie date); 0 or less, or a date that has passed, makes an expired cookie, which
// deletes its stored namesake instead of being stored. Times are the platform wall clock.
//
// A plain value: copies are independent; no member is guarded, so share a cookie between threads
// only as a copy (the store hands out copies).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/URL.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace nembril {

/// Property names of a cookie.
inline constexpr std::string_view kZRHTTPCookieName = "Name";
inline constexpr std::string_view kZRHTTPCookieValue = "Value";
inline constexpr std::string_view kZRHTTPCookieDomain = "Domain";
inline constexpr std::string_view kZRHTTPCookiePath = "Path";
inline constexpr std::string_view kZRHTTPCookieExpires = "Expires";
inline constexpr std::string_view kZRHTTPCookieMaxAge = "Max-Age";
inline constexpr std::string_view kZRHTTPCookieSecure = "Secure";
inline constexpr std::string_view kZRHTTPCookieHttpOnly = "HttpOnly";

class ZRHTTPCookie {
 public:
  ZRHTTPCookie() = default;
  /// `initWithProperties:` (text values; an entry of another kind reads as missing).
  explicit ZRHTTPCookie(platform::Dictionary properties);

  /// `cookiesWithResponseHeaderFields:forURL:`: the cookies of the "Set-Cookie" field (repeated
  /// fields arrive joined by ", ") that a response for `url` sets, with the host rules above;
  /// nothing without a field or a URL with a host, an empty list when no cookie is left.
  static std::optional<std::vector<ZRHTTPCookie>> cookiesWithResponseHeaderFields(
      const platform::HTTPHeaderFields& headerFields, const std::optional<platform::URL>& url);

  const platform::Dictionary& properties() const { return properties_; }
  /// Replaces the properties (the expiry is worked out again from them).
  void setProperties(platform::Dictionary properties);

  std::optional<std::string> name() const { return text(kZRHTTPCookieName); }
  std::optional<std::string> value() const { return text(kZRHTTPCookieValue); }
  std::optional<std::string> domain() const { return text(kZRHTTPCookieDomain); }
  std::optional<std::string> path() const { return text(kZRHTTPCookiePath); }
  /// When the cookie expires (wall time, seconds since 1970); nothing for a session cookie.
  std::optional<double> expiresDate() const { return expiresDate_; }
  bool isExpired(double now) const { return expiresDate_ && *expiresDate_ <= now; }
  bool isSecure() const { return properties_.contains(kZRHTTPCookieSecure); }
  /// Whether a request to `host` may carry the cookie: a host-only cookie its own host, a
  /// ".domain" cookie the domain and the hosts below it, a cookie without a domain any host.
  /// Without regard to case.
  bool matchesHost(std::string_view host) const;

  /// "name=value" ("(null)" for a missing part).
  std::string requestHeaderField() const;
  /// "name=value;" for every property, in order. Holds the value: never write it to a trace.
  std::string description() const;
  /// `copy`.
  ZRHTTPCookie copy() const { return *this; }

  /// `isEqual:`: the same name, and the same domain (both missing counts as the same).
  bool isEqual(const ZRHTTPCookie& other) const { return name() == other.name() && domain() == other.domain(); }
  friend bool operator==(const ZRHTTPCookie& a, const ZRHTTPCookie& b) { return a.isEqual(b); }

 private:
  std::optional<std::string> text(std::string_view key) const;
  void computeExpiry();

  platform::Dictionary properties_;
  std::optional<double> expiresDate_;
};

/// "N (a, b)": the count and the names of the cookies, for traces (values never appear).
std::string ZRHTTPCookieNamesText(const std::vector<ZRHTTPCookie>& cookies);

}  // namespace nembril
