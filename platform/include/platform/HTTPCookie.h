#pragma once
// HTTP cookies and the platform's shared cookie store.
//
//   auto cookies = platform::HTTPCookie::cookiesWithResponseHeaderFields(response.headers, *response.url);
//   platform::HTTPCookieStorage::shared().setCookies(cookies, response.url, std::nullopt);
//   auto fields = platform::HTTPCookie::requestHeaderFieldsWithCookies(
//       platform::HTTPCookieStorage::shared().cookiesForURL(url));   // {"Cookie": "a=1; b=2"}
//
// Semantics follow RFC 6265:
//   - A cookie set with a Domain attribute is a domain cookie: its domain is stored with a leading "."
//     and it matches that host and every subdomain of it. A cookie set without one is host-only: its
//     domain is the request host exactly (lower-cased) and it matches only that host.
//   - A Domain attribute that does not domain-match the request host is rejected, and so is one that is
//     a single label ("com"): a stand-in for the public-suffix list, which the platform does not carry.
//     A single label equal to the host ("localhost" from localhost) gives a host-only cookie, as a
//     public suffix equal to the host does. An IP-address host takes no Domain but itself (host-only).
//   - A missing or relative Path gives the default path of the request URL (RFC 6265 §5.1.4).
//   - Max-Age wins over Expires; a Max-Age of 0 or less, or an Expires in the past, makes the cookie
//     expired: storing it removes a stored cookie of the same name, domain and path.
//   - A cookie without either attribute is session-only (it has no expiry date).
// Every time reads the platform wall clock (Clock.h), so tests drive expiry with the test clock.
//
// Property dictionaries (properties(), cookieWithProperties()) use the platform's property names:
//   "Name", "Value", "Domain", "Path"          strings
//   "Expires"                                 a date value (also read: a cookie-date string or a number
//                                             of seconds since 1970)
//   "Max-Age"                                 read only: seconds from now, wins over "Expires"
//   "Secure", "HttpOnly" (read also "HTTPOnly"), "Discard"
//                                             written as true when set; read as booleans, numbers or
//                                             strings ("TRUE", "yes", "1")
//   "Version"                                 string ("0", "1")
//   "Comment", "CommentURL", "Port", "SameSite"  strings ("Port" is the port list "80,8080")
//   "OriginURL"                               read only: the URL the cookie came from (string); its host
//                                             makes a host-only domain when "Domain" is missing
//   "Created"                                 read and written: wall time of creation (seconds since
//                                             1970), kept so restored cookies keep their send order
// Other attributes of a "Set-Cookie" text are kept under their own names, as strings.
//
// The shared store keeps its cookies in memory for the process: it is not persisted (callers that need
// cookies across restarts save their property dictionaries themselves). Its accept policy is "always".

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Locks.h"
#include "platform/URL.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace platform {

inline constexpr std::string_view kHTTPCookieName = "Name";
inline constexpr std::string_view kHTTPCookieValue = "Value";
inline constexpr std::string_view kHTTPCookieDomain = "Domain";
inline constexpr std::string_view kHTTPCookiePath = "Path";
inline constexpr std::string_view kHTTPCookieExpires = "Expires";
inline constexpr std::string_view kHTTPCookieMaximumAge = "Max-Age";
inline constexpr std::string_view kHTTPCookieSecure = "Secure";
inline constexpr std::string_view kHTTPCookieHTTPOnly = "HttpOnly";
inline constexpr std::string_view kHTTPCookieDiscard = "Discard";
inline constexpr std::string_view kHTTPCookieVersion = "Version";
inline constexpr std::string_view kHTTPCookieComment = "Comment";
inline constexpr std::string_view kHTTPCookieCommentURL = "CommentURL";
inline constexpr std::string_view kHTTPCookiePort = "Port";
inline constexpr std::string_view kHTTPCookieSameSite = "SameSite";
inline constexpr std::string_view kHTTPCookieOriginURL = "OriginURL";
inline constexpr std::string_view kHTTPCookieCreated = "Created";

class HTTPCookie {
 public:
  /// A cookie from a property dictionary (see above). Nothing when it has no name, no domain and no
  /// usable "OriginURL" (whose host then makes a host-only cookie), or when it is already expired.
  /// A missing path becomes "/".
  static std::optional<HTTPCookie> cookieWithProperties(const Dictionary& properties);

  /// The cookies of the response's "Set-Cookie" field (repeated fields joined by ", "; a comma inside an
  /// Expires date does not split) set by a response for `url`. Cookies that the rules above reject are
  /// left out; expired ones are kept (storing them deletes).
  static std::vector<HTTPCookie> cookiesWithResponseHeaderFields(const HTTPHeaderFields& headerFields, const URL& url);

  /// One "Set-Cookie" value ("a=1; Path=/; Secure") set by a response for `url`; nothing when rejected.
  static std::optional<HTTPCookie> cookieWithSetCookieString(std::string_view text, const URL& url);

  /// {"Cookie": "a=1; b=2"} for the cookies in order; no field for an empty list.
  static HTTPHeaderFields requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>& cookies);

  /// The cookie as a property dictionary; cookieWithProperties(properties()) gives it back.
  Dictionary properties() const;

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  /// Lower-cased; ".example.com" for a domain cookie, "example.com" for a host-only one.
  const std::string& domain() const { return domain_; }
  const std::string& path() const { return path_; }
  /// Wall time (seconds since 1970); nothing for a session-only cookie.
  std::optional<double> expiresDate() const { return expiresDate_; }
  bool isSessionOnly() const { return !expiresDate_.has_value(); }
  bool isSecure() const { return secure_; }
  bool isHTTPOnly() const { return httpOnly_; }
  bool isHostOnly() const { return domain_.empty() || domain_.front() != '.'; }
  int version() const { return version_; }
  const std::optional<std::string>& comment() const { return comment_; }
  const std::optional<std::string>& commentURL() const { return commentURL_; }
  const std::vector<int>& portList() const { return portList_; }
  /// Wall time the cookie was made.
  double creationTime() const { return created_; }
  /// Other attributes of the cookie text ("SameSite" and any unknown ones), by name.
  const Dictionary& otherAttributes() const { return other_; }

  /// True when the expiry date is at or before `now` (wall time).
  bool isExpired(double now) const { return expiresDate_ && *expiresDate_ <= now; }
  /// Domain-match, path-match and the Secure rule (https only) for `url`; expiry is not looked at.
  bool matchesURL(const URL& url) const;
  /// Same name, domain and path: the identity under which the store keeps a cookie.
  bool hasSameIdentity(const HTTPCookie& other) const {
    return name_ == other.name_ && domain_ == other.domain_ && path_ == other.path_;
  }

  /// "name=value"
  std::string requestHeaderField() const { return name_ + "=" + value_; }
  /// "<HTTPCookie name=...; domain=...; path=...>" (the value is printed as its length only).
  std::string description() const;

  friend bool operator==(const HTTPCookie& a, const HTTPCookie& b);

 private:
  HTTPCookie() = default;
  friend class HTTPCookieStorage;

  std::string name_;
  std::string value_;
  std::string domain_;
  std::string path_ = "/";
  std::optional<double> expiresDate_;
  bool secure_ = false;
  bool httpOnly_ = false;
  int version_ = 0;
  std::optional<std::string> comment_;
  std::optional<std::string> commentURL_;
  std::vector<int> portList_;
  double created_ = 0;
  Dictionary other_;
};

/// Parses a cookie date (RFC 6265 §5.1.1: "Wed, 21 Oct 2015 07:28:00 GMT", also the RFC 850 and asctime
/// forms) into seconds since 1970; nothing when it is not one.
std::optional<double> parseCookieDate(std::string_view text);
/// "Wed, 21 Oct 2015 07:28:00 GMT"
std::string formatCookieDate(double secondsSince1970);

enum class HTTPCookieAcceptPolicy { Always, Never, OnlyFromMainDocumentDomain };

/// The process-wide cookie store. Every member may be called from any thread.
class HTTPCookieStorage {
 public:
  static HTTPCookieStorage& shared();

  HTTPCookieStorage() = default;
  HTTPCookieStorage(const HTTPCookieStorage&) = delete;
  HTTPCookieStorage& operator=(const HTTPCookieStorage&) = delete;

  /// Stores the cookie, replacing a stored one of the same name, domain and path (which keeps its
  /// creation time, so its send order stays). An expired cookie deletes the stored one instead.
  void setCookie(const HTTPCookie& cookie);
  /// Stores each cookie as setCookie does. Under the policy "Never" nothing is stored; under
  /// "OnlyFromMainDocumentDomain" only when `url`'s host domain-matches `mainDocumentURL`'s host
  /// (without a main document URL the cookies are stored).
  void setCookies(const std::vector<HTTPCookie>& cookies, const std::optional<URL>& url,
                  const std::optional<URL>& mainDocumentURL);
  /// Removes the stored cookie of the same name, domain and path.
  void deleteCookie(const HTTPCookie& cookie);
  void deleteAllCookies();
  /// Removes the cookies created at or after `date` (wall time).
  void removeCookiesSinceDate(double date);

  /// All stored cookies that have not expired, in the order they were first stored.
  std::vector<HTTPCookie> cookies() const;
  /// The cookies to send with a request for `url`: domain-match, path-match, Secure only over https,
  /// expired ones left out; longer paths first, then earlier creation first (RFC 6265 §5.4).
  std::vector<HTTPCookie> cookiesForURL(const URL& url) const;

  HTTPCookieAcceptPolicy cookieAcceptPolicy() const;
  void setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy);

 private:
  struct Stored {
    HTTPCookie cookie;
    std::uint64_t sequence;
  };
  void setCookieLocked(const HTTPCookie& cookie, double now) REQUIRES(mutex_);
  void dropExpiredLocked(double now) const REQUIRES(mutex_);

  mutable Mutex mutex_;
  mutable std::vector<Stored> cookies_ GUARDED_BY(mutex_);
  std::uint64_t nextSequence_ GUARDED_BY(mutex_) = 0;
  HTTPCookieAcceptPolicy policy_ GUARDED_BY(mutex_) = HTTPCookieAcceptPolicy::Always;
};

}  // namespace platform
