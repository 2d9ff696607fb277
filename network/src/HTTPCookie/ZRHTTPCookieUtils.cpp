// Placeholder of the cookie keeping across runs, which the cookie store work completes: nothing
// is saved and nothing is restored yet.
#include "nembril/HTTPCookie/ZRHTTPCookieUtils.h"

#include <atomic>

namespace nembril {

void ZRHTTPCookieUtils::saveCookie(std::string_view) {}

long ZRHTTPCookieUtils::setReadCookie(const std::shared_ptr<KMRpcConfig>&) { return kZRReadCookieNothingSaved; }

std::optional<long> ZRHTTPCookieUtils::setReadCookieOncePerProcess(const std::shared_ptr<KMRpcConfig>& config) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return std::nullopt;
  return setReadCookie(config);
}

}  // namespace nembril
