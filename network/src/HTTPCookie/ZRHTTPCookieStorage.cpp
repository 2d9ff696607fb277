/*
 * Keeps the process's cookies in memory and builds the Cookie header text for a request. Cookies
 * enter through the setters, where an expired one deletes its stored equal, and they are filtered
 * by expiry, channel and host when a header is built. A list set for an operation type stands in
 * for the whole store on one request and is then gone. The store and the per-operation lists share
 * locker_, which each method touching them takes for its whole access.
 */
#include "nembril/HTTPCookie/ZRHTTPCookieStorage.h"

#include <algorithm>
#include <mutex>

#include "nembril/HTTPCookie/ZRHTTPCookieUtils.h"
#include "platform/Clock.h"
#include "platform/NoDestructor.h"

namespace nembril {

namespace {

bool isDotDomain(const std::optional<std::string>& domain) {
  return domain && !domain->empty() && domain->front() == '.';
}

}  // namespace

ZRHTTPCookieStorage& ZRHTTPCookieStorage::sharedHTTPCookieStorage() {
  static platform::NoDestructor<ZRHTTPCookieStorage> storage;
  return *storage;
}

// The caller must hold locker_. The time is a parameter so that a batch is judged against a single
// moment.
void ZRHTTPCookieStorage::setCookieLocked(const ZRHTTPCookie& cookie, double now) {
  if (cookie.isExpired(now)) {
    // Max-Age 0 or less, or an Expires date in the past: the server deletes the cookie.
    std::erase(cookies_, cookie);
    return;
  }
  // An equal cookie is overwritten in its place, so its position, and with it the order in the
  // header, stays the same.
  const auto found = std::find(cookies_.begin(), cookies_.end(), cookie);
  if (found != cookies_.end()) {
    *found = cookie;
  } else {
    cookies_.push_back(cookie);
  }
}

void ZRHTTPCookieStorage::setCookie(const ZRHTTPCookie& cookie) {
  std::lock_guard guard(locker_);
  setCookieLocked(cookie, platform::wallTime());
}

void ZRHTTPCookieStorage::setCookies(const std::vector<ZRHTTPCookie>& cookies, const std::optional<platform::URL>&,
                                     const std::optional<platform::URL>&) {
  // One lock covers the batch, so a reader sees all of it or none. The URLs play no part here: the
  // host is matched later, from each cookie's own domain.
  std::lock_guard guard(locker_);
  const double now = platform::wallTime();
  for (const ZRHTTPCookie& cookie : cookies) setCookieLocked(cookie, now);
}

void ZRHTTPCookieStorage::setCookies(const std::optional<std::vector<ZRHTTPCookie>>& cookies,
                                     const std::optional<platform::URL>& url,
                                     const std::optional<platform::URL>& mainDocumentURL) {
  // An absent list leaves the store as it is; it does not clear it.
  if (cookies) setCookies(*cookies, url, mainDocumentURL);
}

void ZRHTTPCookieStorage::deleteCookie(const ZRHTTPCookie& cookie) {
  std::lock_guard guard(locker_);
  std::erase(cookies_, cookie);
}

void ZRHTTPCookieStorage::deleteAllCookies() {
  std::lock_guard guard(locker_);
  cookies_.clear();
}

// The index holds only until the store next changes, since the lock is released on return.
std::size_t ZRHTTPCookieStorage::indexOfCookie(const ZRHTTPCookie& cookie) {
  std::lock_guard guard(locker_);
  const auto found = std::find(cookies_.begin(), cookies_.end(), cookie);
  return found == cookies_.end() ? kZRHTTPCookieNotFound : static_cast<std::size_t>(found - cookies_.begin());
}

// Returns a copy, which may still hold cookies that have expired since the last header was built.
std::vector<ZRHTTPCookie> ZRHTTPCookieStorage::cookies() const {
  std::lock_guard guard(locker_);
  return cookies_;
}

// Answers nothing without a URL, but an empty string when no cookie applies. Each cookie listed
// ends in a semicolon with no space, as in "a=1;b=2;".
std::optional<std::string> ZRHTTPCookieStorage::httpCookieHeaderStrForUrl(
    const std::optional<platform::URL>& url, std::optional<std::string_view> operationType) {
  if (!url) return std::nullopt;
  const std::string& host = url->host();
  const bool secureChannel = url->scheme() == "https";
  const double now = platform::wallTime();
  std::vector<ZRHTTPCookie> listed;
  {
    std::lock_guard guard(locker_);
    // Cookies past their expiry leave the store.
    std::erase_if(cookies_, [now](const ZRHTTPCookie& cookie) { return cookie.isExpired(now); });
    std::vector<ZRHTTPCookie> candidates;
    bool fromOperation = false;
    if (operationType && !operationType->empty()) {
      const auto found = operationCookies_.find(*operationType);
      if (found != operationCookies_.end() && !found->second.empty()) {
        // A per-operation list serves one request.
        candidates = std::move(found->second);
        operationCookies_.erase(found);
        fromOperation = true;
      }
    }
    // The operation's list replaces the store's cookies for this request; the two are not merged.
    const std::vector<ZRHTTPCookie>& from = fromOperation ? candidates : cookies_;
    for (const ZRHTTPCookie& cookie : from) {
      // The expiry is tested again because the purge above covers cookies_ only, not a
      // per-operation list.
      if (cookie.isExpired(now) || (cookie.isSecure() && !secureChannel) || !cookie.matchesHost(host)) continue;
      tryToAddCookie(cookie, listed);
    }
  }
  std::string text;
  for (const ZRHTTPCookie& cookie : listed) {
    text += cookie.requestHeaderField();
    text += ';';
  }
  return text;
}

// Keeps the most specific of same-named cookies with dotted domains, whichever comes first. With
// ".example.com" listed, ".a.example.com" takes its place; in the reverse order ".example.com" is
// not added. For equal domains the later cookie wins. Cookies without a leading dot are added
// unconditionally and displace nothing.
void ZRHTTPCookieStorage::tryToAddCookie(const ZRHTTPCookie& cookie, std::vector<ZRHTTPCookie>& array) {
  const auto domain = cookie.domain();
  if (!isDotDomain(domain)) {
    array.push_back(cookie);
    return;
  }
  const auto name = cookie.name();
  bool moreSpecificListed = false;
  // The predicate does two jobs in one pass: it removes the broader entries and notes whether a
  // narrower one is present.
  std::erase_if(array, [&](const ZRHTTPCookie& listed) {
    if (listed.name() != name) return false;
    const auto listedDomain = listed.domain();
    if (!isDotDomain(listedDomain)) return false;
    if (*domain == *listedDomain || domain->ends_with(*listedDomain)) return true;  // ours is as or more specific
    if (listedDomain->ends_with(*domain)) moreSpecificListed = true;
    return false;
  });
  if (!moreSpecificListed) array.push_back(cookie);
}

void ZRHTTPCookieStorage::setCookiesForOperationType(const std::vector<ZRHTTPCookie>& cookies,
                                                     std::optional<std::string_view> operationType) {
  if (!operationType) return;
  std::lock_guard guard(locker_);
  // An empty list cancels the override, so the next request of this type uses the store again.
  if (cookies.empty()) {
    const auto found = operationCookies_.find(*operationType);
    if (found != operationCookies_.end()) operationCookies_.erase(found);
    return;
  }
  // A new list replaces one that has not been used yet.
  operationCookies_.insert_or_assign(std::string(*operationType), cookies);
}

std::optional<std::vector<ZRHTTPCookie>> ZRHTTPCookieStorage::operationCookies(std::string_view operationType) {
  std::lock_guard guard(locker_);
  const auto found = operationCookies_.find(operationType);
  if (found == operationCookies_.end()) return std::nullopt;
  // Hands out a copy and leaves the entry in place, unlike building a header, which uses it up.
  return found->second;
}

void ZRHTTPCookieStorage::removeReuseCookie() { ZRHTTPCookieUtils::removeReuseCookie(); }

}  // namespace nembril
