// HTTP cookies and the shared cookie store (first cut: interface only; parsing and matching follow).
#include "platform/HTTPCookie.h"

namespace platform {

std::optional<HTTPCookie> HTTPCookie::cookieWithProperties(const Dictionary&) { return std::nullopt; }
std::vector<HTTPCookie> HTTPCookie::cookiesWithResponseHeaderFields(const HTTPHeaderFields&, const URL&) { return {}; }
std::optional<HTTPCookie> HTTPCookie::cookieWithSetCookieString(std::string_view, const URL&) { return std::nullopt; }
HTTPHeaderFields HTTPCookie::requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>&) { return {}; }
Dictionary HTTPCookie::properties() const { return {}; }
bool HTTPCookie::matchesURL(const URL&) const { return false; }
std::string HTTPCookie::description() const { return "<HTTPCookie " + name_ + ">"; }
bool operator==(const HTTPCookie& a, const HTTPCookie& b) { return a.hasSameIdentity(b) && a.value_ == b.value_; }
std::optional<double> parseCookieDate(std::string_view) { return std::nullopt; }
std::string formatCookieDate(double) { return {}; }

HTTPCookieStorage& HTTPCookieStorage::shared() {
  static HTTPCookieStorage* storage = new HTTPCookieStorage();
  return *storage;
}
void HTTPCookieStorage::setCookie(const HTTPCookie&) {}
void HTTPCookieStorage::setCookies(const std::vector<HTTPCookie>&, const std::optional<URL>&, const std::optional<URL>&) {}
void HTTPCookieStorage::deleteCookie(const HTTPCookie&) {}
void HTTPCookieStorage::deleteAllCookies() {}
void HTTPCookieStorage::removeCookiesSinceDate(double) {}
std::vector<HTTPCookie> HTTPCookieStorage::cookies() const { return {}; }
std::vector<HTTPCookie> HTTPCookieStorage::cookiesForURL(const URL&) const { return {}; }
HTTPCookieAcceptPolicy HTTPCookieStorage::cookieAcceptPolicy() const { return policy_; }
void HTTPCookieStorage::setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) { policy_ = policy; }
void HTTPCookieStorage::setCookieLocked(const HTTPCookie&, double) {}
void HTTPCookieStorage::dropExpiredLocked(double) const {}

}  // namespace platform
