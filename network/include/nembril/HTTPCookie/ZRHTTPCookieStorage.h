#pragma once
// The library's own cookie store: cookies of RPC responses (when the cookie switch is on), and
// the "Cookie" text of form-shape requests built from those that match the request's host.
//
//   auto& store = nembril::ZRHTTPCookieStorage::sharedHTTPCookieStorage();
//   store.setCookies(nembril::ZRHTTPCookie::cookiesFromString("sid=1; Domain=.gw.test"), {}, {});
//   std::optional<std::string> text = store.httpCookieHeaderStrForUrl(url, "op");   // "sid=1;"
//
// Thread-safe: every read and change holds the store's re-entrant lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nembril/HTTPCookie/ZRHTTPCookie.h"
#include "platform/Locks.h"
#include "platform/URL.h"

namespace nembril {

class ZRHTTPCookieStorage {
 public:
  static ZRHTTPCookieStorage& sharedHTTPCookieStorage();

  ZRHTTPCookieStorage() = default;
  ZRHTTPCookieStorage(const ZRHTTPCookieStorage&) = delete;
  ZRHTTPCookieStorage& operator=(const ZRHTTPCookieStorage&) = delete;

  /// Replaces an equal cookie in place, or appends.
  void setCookie(const ZRHTTPCookie& cookie);
  /// `setCookies:forURL:mainDocumentURL:` (both URLs are ignored).
  void setCookies(const std::vector<ZRHTTPCookie>& cookies, const std::optional<platform::URL>& url,
                  const std::optional<platform::URL>& mainDocumentURL);
  void deleteCookie(const ZRHTTPCookie& cookie);
  void deleteAllCookies();
  std::vector<ZRHTTPCookie> cookies() const;
  /// `setCookies:forOperationType:`: cookies for the next request of that type only (an empty
  /// array removes the entry; without a type nothing happens).
  void setCookies(const std::vector<ZRHTTPCookie>& cookies, const std::optional<std::string>& operationType);

  /// `httpCookieHeaderStrForUrl:operationType:`: "name=value;" for every cookie that matches the
  /// URL's host (the most specific of same-named domain cookies); nothing without a URL.
  std::optional<std::string> httpCookieHeaderStrForUrl(const std::optional<platform::URL>& url,
                                                       const std::optional<std::string>& operationType);

 private:
  static void tryToAddCookie(const ZRHTTPCookie& cookie, std::vector<ZRHTTPCookie>& list);

  mutable platform::RecursiveLock locker_;
  std::vector<ZRHTTPCookie> cookies_ GUARDED_BY(locker_);
  std::vector<std::pair<std::string, std::vector<ZRHTTPCookie>>> operationCookies_ GUARDED_BY(locker_);
};

}  // namespace nembril
