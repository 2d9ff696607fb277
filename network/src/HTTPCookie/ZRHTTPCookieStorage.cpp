#include "nembril/HTTPCookie/ZRHTTPCookieStorage.h"

#include <mutex>

#include "platform/NoDestructor.h"

namespace nembril {

namespace {
bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}
bool isDotDomain(const std::optional<std::string>& domain) {
  return domain && !domain->empty() && domain->front() == '.';
}
}  // namespace

ZRHTTPCookieStorage& ZRHTTPCookieStorage::sharedHTTPCookieStorage() {
  static platform::NoDestructor<ZRHTTPCookieStorage> storage;
  return *storage;
}

void ZRHTTPCookieStorage::setCookie(const ZRHTTPCookie& cookie) {
  platform::RecursiveLockGuard guard(locker_);
  for (auto& stored : cookies_) {
    if (stored.isEqual(cookie)) {
      stored = cookie;
      return;
    }
  }
  cookies_.push_back(cookie);
}

void ZRHTTPCookieStorage::setCookies(const std::vector<ZRHTTPCookie>& cookies, const std::optional<platform::URL>&,
                                     const std::optional<platform::URL>&) {
  platform::RecursiveLockGuard guard(locker_);
  for (const auto& cookie : cookies) setCookie(cookie);
}

void ZRHTTPCookieStorage::deleteCookie(const ZRHTTPCookie& cookie) {
  platform::RecursiveLockGuard guard(locker_);
  std::erase_if(cookies_, [&](const ZRHTTPCookie& stored) { return stored.isEqual(cookie); });
}

void ZRHTTPCookieStorage::deleteAllCookies() {
  platform::RecursiveLockGuard guard(locker_);
  cookies_.clear();
  operationCookies_.clear();
}

std::vector<ZRHTTPCookie> ZRHTTPCookieStorage::cookies() const {
  platform::RecursiveLockGuard guard(locker_);
  return cookies_;
}

void ZRHTTPCookieStorage::setCookies(const std::vector<ZRHTTPCookie>& cookies,
                                     const std::optional<std::string>& operationType) {
  if (!operationType) return;
  platform::RecursiveLockGuard guard(locker_);
  std::erase_if(operationCookies_, [&](const auto& entry) { return entry.first == *operationType; });
  if (!cookies.empty()) operationCookies_.emplace_back(*operationType, cookies);
}

void ZRHTTPCookieStorage::tryToAddCookie(const ZRHTTPCookie& cookie, std::vector<ZRHTTPCookie>& list) {
  const auto domain = cookie.domain();
  if (!isDotDomain(domain)) {
    list.push_back(cookie);
    return;
  }
  bool add = true;
  for (auto it = list.begin(); it != list.end();) {
    const auto listed = it->domain();
    if (it->name() == cookie.name() && isDotDomain(listed)) {
      if (*domain == *listed || endsWith(*domain, *listed)) {
        it = list.erase(it);
        continue;
      }
      if (endsWith(*listed, *domain)) add = false;
    }
    ++it;
  }
  if (add) list.push_back(cookie);
}

std::optional<std::string> ZRHTTPCookieStorage::httpCookieHeaderStrForUrl(
    const std::optional<platform::URL>& url, const std::optional<std::string>& operationType) {
  if (!url) return std::nullopt;
  platform::RecursiveLockGuard guard(locker_);
  std::vector<ZRHTTPCookie> candidates = cookies_;
  if (operationType && !operationType->empty()) {
    for (auto it = operationCookies_.begin(); it != operationCookies_.end(); ++it) {
      if (it->first == *operationType && !it->second.empty()) {
        candidates = std::move(it->second);
        operationCookies_.erase(it);
        break;
      }
    }
  }
  const std::string& host = url->host();
  std::vector<ZRHTTPCookie> listed;
  for (const auto& cookie : candidates) {
    const auto domain = cookie.domain();
    const bool offered = !domain || (isDotDomain(domain) ? endsWith(host, *domain) : *domain == host);
    if (offered) tryToAddCookie(cookie, listed);
  }
  std::string text;
  for (const auto& cookie : listed) text += cookie.requestHeaderField() + ";";
  return text;
}

}  // namespace nembril
