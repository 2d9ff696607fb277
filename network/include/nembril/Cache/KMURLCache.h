#pragma once
// The response cache behind the RPC ETag protocol.
//
//   const auto key = KMURLCache::etagRequest(bytes("<operation type>&<request data>"));
//   if (auto etag = KMURLCache::sharedCache().ETagForRequest(key)) request.setValue(*etag, "If-None-Match");
//   ...
//   KMURLCache::sharedCache().storeCachedResponse(fresh, key);   // kept only with a matching ETag
//
// Key. A call's key is a request for "<KMRpcInterface eTagURL>#<MD5String of the data>": the same
// operation type and request data give the same key in every process, so what one launch stored
// answers the next (the platform cache keeps its entries under <caches>/RPC.db).
//
// Store rule. A response is kept only when it is an HTTP response whose "ETag" header is the quoted
// MD5 digest of its body ("\"<32 hex digits>\""). A response with no ETag, another ETag or an empty
// body (which has no digest) is never kept, so the gateway can only ever confirm a body the client
// really holds.
//
// Threads. Every member may be called from any thread; reads and writes of the platform cache
// hold the cache lock.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/Locks.h"
#include "platform/URLCache.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace nembril {

class KMURLCache : public platform::URLCache {
 public:
  static constexpr std::size_t kMemoryCapacity = 5 * 1024 * 1024;
  static constexpr std::size_t kDiskCapacity = 50 * 1024 * 1024;

  /// The process-wide cache (5 MiB in memory, 50 MiB on disk at diskPath()), made on first use.
  static KMURLCache& sharedCache();
  /// "RPC.db", below the application's caches directory.
  static std::string diskPath();

  /// `etagRequest:`: a request for "<eTagURL>#<MD5String of data>".
  static platform::URLRequest etagRequest(const platform::Bytes& data);
  /// `CalculateETag:`: the quoted MD5String of the body; nothing for an empty body.
  static std::optional<std::string> CalculateETag(const platform::Bytes& data);
  /// `hasETagInResponse:`: an HTTP response whose "ETag" is CalculateETag of its body.
  static bool hasETagInResponse(const platform::CachedURLResponse& cachedResponse);
  /// `cleanNSURLCache`: empties the platform's shared URL cache.
  static void cleanNSURLCache();
  /// `cleanKMURLCache`: empties sharedCache(), in memory and on disk.
  static void cleanKMURLCache();

  /// A cache on diskPath(); sharedCache() is the one the library uses. Another object on the same
  /// path answers what was stored before it was made (as a new launch does).
  KMURLCache();

  /// `cachedResponseForRequest:`: nothing for a request without a URL.
  std::optional<platform::CachedURLResponse> cachedResponseForRequest(const platform::URLRequest& request) override;
  /// `storeCachedResponse:forRequest:`: stores only when hasETagInResponse holds (see "Store rule").
  void storeCachedResponse(const platform::CachedURLResponse& cachedResponse,
                           const platform::URLRequest& request) override;
  /// Empties memory and disk.
  void removeAllCachedResponses() override;
  /// `ETagForRequest:`: CalculateETag of the body kept for the key, or nothing.
  std::optional<std::string> ETagForRequest(const platform::URLRequest& request);

 private:
  platform::Mutex cacheLock_;
};

}  // namespace nembril
