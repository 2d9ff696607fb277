/*
 * Models one cookie as a property dictionary with an expiry date computed from it, and turns a
 * response's Set-Cookie header into such cookies. Parsing is left to ZRHTTPCookieUtils; each
 * parsed cookie then has its Domain checked against the responding host and rewritten, or is
 * dropped. The rewritten Domain carries the scope from there on: a leading dot includes
 * subdomains, no dot means that host alone, and matchesHost reads it that way when a request is
 * made.
 */
#include "nembril/HTTPCookie/ZRHTTPCookie.h"

#include <charconv>
#include <limits>
#include <utility>

#include "ZRHTTPCookieText.h"
#include "nembril/HTTPCookie/ZRHTTPCookieUtils.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/HTTPCookie.h"

namespace nembril {

namespace {

const char* textOrNothing(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The whole text as a number of seconds ("-1", "3600"); nothing for anything else. Beyond the
// range of 64 bits: the largest (or smallest) number.
std::optional<double> parseMaxAge(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const bool negative = text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  // Only digits may follow the optional minus, so "+5", "1.5" and " 10" give nothing and
  // computeExpiry falls back to Expires.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Overflow keeps its sign: a twenty-digit number puts the expiry practically out of reach, and
  // the same number with a minus puts it far in the past.
  if (error == std::errc::result_out_of_range) {
    return negative ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
  }
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(seconds);
}

// The "Domain" a response for `host` may give the cookie, or nothing when it may not set it.
std::optional<std::string> domainForResponseHost(const std::optional<std::string>& attribute, const std::string& host) {
  std::string bare = attribute ? internal::asciiLowered(*attribute) : std::string();
  if (!bare.empty() && bare.front() == '.') bare.erase(0, 1);
  if (bare.empty()) return host;  // no Domain attribute: host-only
  if (bare == host) {
    // A single label or an address names just this host.
    if (internal::isAddressHost(host) || bare.find('.') == std::string::npos) return host;
    // The server named its own host explicitly, so subdomains are included: host "example.com"
    // with Domain "example.com" gives ".example.com", while no Domain gives "example.com".
    return "." + bare;
  }
  if (internal::isAddressHost(host) || bare.find('.') == std::string::npos) return std::nullopt;
  // The dot in the suffix test forces a label boundary. With Domain "example.com", host
  // "a.example.com" gives ".example.com", but "badexample.com" gives nothing.
  if (host.size() > bare.size() && host.ends_with("." + bare)) return "." + bare;
  return std::nullopt;
}

}  // namespace

ZRHTTPCookie::ZRHTTPCookie(platform::Dictionary properties) : properties_(std::move(properties)) { computeExpiry(); }

void ZRHTTPCookie::setProperties(platform::Dictionary properties) {
  // The expiry must be recomputed with every change of the properties; a Max-Age then counts from
  // the present moment again.
  properties_ = std::move(properties);
  computeExpiry();
}

std::optional<std::string> ZRHTTPCookie::text(std::string_view key) const {
  const platform::Value* entry = properties_.find(key);
  if (entry == nullptr) return std::nullopt;
  const std::string* text = entry->asString();
  if (text == nullptr) return std::nullopt;
  return *text;
}

void ZRHTTPCookie::computeExpiry() {
  expiresDate_.reset();
  // Max-Age outranks Expires, which is read only when Max-Age is absent or not a whole number.
  // With neither, the reset above leaves the cookie without an expiry date.
  if (const auto maxAge = text(kZRHTTPCookieMaxAge)) {
    if (const auto seconds = parseMaxAge(*maxAge)) {
      expiresDate_ = platform::wallTime() + *seconds;
      return;
    }
  }
  if (const auto expires = text(kZRHTTPCookieExpires)) expiresDate_ = platform::parseCookieDate(*expires);
}

bool ZRHTTPCookie::matchesHost(std::string_view host) const {
  const auto cookieDomain = domain();
  if (!cookieDomain) return true;
  const std::string lowerHost = internal::asciiLowered(host);
  const std::string lowerDomain = internal::asciiLowered(*cookieDomain);
  // ".example.com" accepts "example.com" itself (the dot skipped) and "a.example.com" (the dot
  // kept in the suffix test), but not "badexample.com". Without the dot only an equal host
  // matches.
  if (!lowerDomain.empty() && lowerDomain.front() == '.') {
    return lowerHost == std::string_view(lowerDomain).substr(1) ||
           (lowerHost.size() > lowerDomain.size() && lowerHost.ends_with(lowerDomain));
  }
  return lowerHost == lowerDomain;
}

std::string ZRHTTPCookie::requestHeaderField() const {
  const auto cookieName = name();
  const auto cookieValue = value();
  return platform::stringWithFormat("%@=%@", textOrNothing(cookieName), textOrNothing(cookieValue));
}

std::string ZRHTTPCookie::description() const {
  std::string out;
  for (const auto& [key, entry] : properties_) out += platform::stringWithFormat("%@=%@;", key, entry);
  return out;
}

std::optional<std::vector<ZRHTTPCookie>> ZRHTTPCookie::cookiesWithResponseHeaderFields(
    const platform::HTTPHeaderFields& headerFields, const std::optional<platform::URL>& url) {
  if (!url || url->host().empty()) return std::nullopt;
  const auto field = headerFields.get("Set-Cookie");
  if (!field || field->empty()) return std::nullopt;
  auto parsed = ZRHTTPCookieUtils::cookiesFromString(*field);
  if (!parsed) return std::nullopt;
  // domainForResponseHost lowers only the attribute, so the host has to be in lower case already.
  const std::string host = internal::asciiLowered(url->host());
  std::vector<ZRHTTPCookie> cookies;
  cookies.reserve(parsed->size());
  for (ZRHTTPCookie& cookie : *parsed) {
    const auto domain = domainForResponseHost(cookie.domain(), host);
    if (!domain) continue;  // a domain of another site
    platform::Dictionary properties = cookie.properties();
    // A cookie sent without a Domain gets the bare host here, which keeps matchesHost from
    // accepting it for other hosts.
    properties.set(std::string(kZRHTTPCookieDomain), *domain);
    cookie.setProperties(std::move(properties));
    cookies.push_back(std::move(cookie));
  }
  // The result can be an empty list, when each parsed cookie was refused; nothing is answered when
  // the URL, the header or the parse gave no cookies to look at.
  return cookies;
}

// Lists names without values, as in "2 (sid, lang)".
std::string ZRHTTPCookieNamesText(const std::vector<ZRHTTPCookie>& cookies) {
  std::string out = std::to_string(cookies.size()) + " (";
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (i > 0) out += ", ";
    out += cookies[i].name().value_or("(null)");
  }
  out += ")";
  return out;
}

}  // namespace nembril
