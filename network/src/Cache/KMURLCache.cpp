/*
 * A process-wide URL cache that derives an entity tag from the body of a cached response, not from
 * a header the server sent. A lookup goes through the locked cachedResponseForRequest, and the
 * body it returns is then hashed with MD5 and quoted. The same digest forms the fragment of the
 * URL that etagRequest builds, so equal bodies lead to equal requests.
 */
#include "nembril/Cache/KMURLCache.h"

#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMRpcUtils.h"
#include "platform/Format.h"
#include "platform/NoDestructor.h"
#include "platform/URL.h"

namespace nembril {

KMURLCache::KMURLCache() : platform::URLCache(kMemoryCapacity, kDiskCapacity, diskPath()) {}

KMURLCache& KMURLCache::sharedCache() {
  static platform::NoDestructor<KMURLCache> cache;
  return *cache;
}

std::string KMURLCache::diskPath() { return "RPC.db"; }

platform::URLRequest KMURLCache::etagRequest(const platform::Bytes& data) {
  const std::string text = platform::stringWithFormat("%@#%@", KMRpcInterface::sharedInstance()->eTagURL(),
                                                      KMRpcUtils::MD5String(data).value_or(""));
  platform::URLRequest request;
  request.url = platform::URL::parse(text);
  return request;
}

std::optional<std::string> KMURLCache::CalculateETag(const platform::Bytes& data) {
  const auto digest = KMRpcUtils::MD5String(data);
  if (!digest) return std::nullopt;
  return "\"" + *digest + "\"";
}

std::optional<platform::CachedURLResponse> KMURLCache::cachedResponseForRequest(const platform::URLRequest& request) {
  if (!request.url) return std::nullopt;
  platform::MutexLock lock(cacheLock_);
  // The qualified name reaches the base class; unqualified, the call would enter this method again
  // with cacheLock_ held.
  return platform::URLCache::cachedResponseForRequest(request);
}

std::optional<std::string> KMURLCache::ETagForRequest(const platform::URLRequest& request) {
  const auto cached = cachedResponseForRequest(request);
  if (!cached || !cached->response.isHTTP) return std::nullopt;
  return CalculateETag(cached->data);
}

}  // namespace nembril
