#pragma once
// The library's own cookie store, beside the platform's: the cookies that responses set (cookie
// switch on) and the "Cookie" text of form requests.
//
//   auto& storage = nembril::ZRHTTPCookieStorage::sharedHTTPCookieStorage();
//   storage.setCookies(cookies, std::nullopt, std::nullopt);
//   auto header = storage.httpCookieHeaderStrForUrl(url, operationType);   // "a=1;b=2;"
//
// Cookies are told apart by name and domain: storing one replaces its namesake in place, an
// expired one deletes it. Per-operation lists (setCookiesForOperationType) serve the next request
// of their operation type only, in place of the store. A request gets the cookies whose domain
// matches its host (see ZRHTTPCookie.h): a host-only cookie its own host, a ".domain" cookie that
// domain and every host below it, a cookie without a domain every host; "Secure" ones only over
// https, expired ones never. Among same-named ".domain" cookies the most specific domain wins.
// Paths are not looked at.
//
// Thread-safe: one re-entrant lock (lock()/unlock(), also open to callers who need several steps
// at once) guards the cookies and the per-operation lists.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nembril/HTTPCookie/ZRHTTPCookie.h"
#include "platform/Locks.h"
#include "platform/URL.h"

namespace nembril {

/// What indexOfCookie answers for a cookie that is not stored.
inline constexpr std::size_t kZRHTTPCookieNotFound = static_cast<std::size_t>(-1);

class ZRHTTPCookieStorage {
 public:
  /// The store of the process, made on first use; lives for the process.
  static ZRHTTPCookieStorage& sharedHTTPCookieStorage();

  ZRHTTPCookieStorage() { cookies_.reserve(10); }
  ZRHTTPCookieStorage(const ZRHTTPCookieStorage&) = delete;
  ZRHTTPCookieStorage& operator=(const ZRHTTPCookieStorage&) = delete;

  /// `setCookie:`: replaces the stored cookie of the same name and domain in place, or appends;
  /// an expired cookie removes it instead.
  void setCookie(const ZRHTTPCookie& cookie);
  /// `setCookies:forURL:mainDocumentURL:`: setCookie for each, under one hold of the lock (the
  /// URLs are not used: the cookies know their domain).
  void setCookies(const std::vector<ZRHTTPCookie>& cookies, const std::optional<platform::URL>& url,
                  const std::optional<platform::URL>& mainDocumentURL);
  /// The same for what ZRHTTPCookie::cookiesWithResponseHeaderFields answers (nothing: nothing stored).
  void setCookies(const std::optional<std::vector<ZRHTTPCookie>>& cookies, const std::optional<platform::URL>& url,
                  const std::optional<platform::URL>& mainDocumentURL);
  /// `deleteCookie:`: removes every stored cookie equal to it.
  void deleteCookie(const ZRHTTPCookie& cookie);
  void deleteAllCookies();
  /// `indexOfCookie:`: the position of the stored cookie equal to it, or kZRHTTPCookieNotFound.
  std::size_t indexOfCookie(const ZRHTTPCookie& cookie);
  /// `cookiesForURL:`: always nothing (the request text comes from httpCookieHeaderStrForUrl).
  std::optional<std::vector<ZRHTTPCookie>> cookiesForURL(const platform::URL& url) { return std::nullopt; }
  /// A copy of the stored cookies, in order.
  std::vector<ZRHTTPCookie> cookies() const;

  /// `httpCookieHeaderStrForUrl:operationType:`: "name=value;" for each cookie that goes to
  /// `url`, from the operation type's list when it has one (which is then used up), else from the
  /// store; "" when none goes; nothing without a URL.
  std::optional<std::string> httpCookieHeaderStrForUrl(const std::optional<platform::URL>& url,
                                                       std::optional<std::string_view> operationType);
  /// `tryToAddCookie:ToArray:`: appends `cookie` to `array`, keeping only the most specific of
  /// same-named ".domain" cookies (an equal domain replaces the one listed before).
  void tryToAddCookie(const ZRHTTPCookie& cookie, std::vector<ZRHTTPCookie>& array);
  /// `setCookies:forOperationType:`: the cookies for the next request of the type; an empty list
  /// removes the type's list; without a type nothing happens.
  void setCookiesForOperationType(const std::vector<ZRHTTPCookie>& cookies,
                                  std::optional<std::string_view> operationType);
  /// The list waiting for the operation type, or nothing.
  std::optional<std::vector<ZRHTTPCookie>> operationCookies(std::string_view operationType);

  void lock() ACQUIRE(locker_) { locker_.lock(); }
  void unlock() RELEASE(locker_) { locker_.unlock(); }

  /// `removeReuseCookie`: ZRHTTPCookieUtils::removeReuseCookie.
  static void removeReuseCookie();

 private:
  void setCookieLocked(const ZRHTTPCookie& cookie, double now);

  // locker_ guards cookies_ and operationCookies_ (re-entrant: callers may hold it around calls).
  mutable platform::RecursiveLock locker_;
  std::vector<ZRHTTPCookie> cookies_;
  std::map<std::string, std::vector<ZRHTTPCookie>, std::less<>> operationCookies_;
};

}  // namespace nembril
