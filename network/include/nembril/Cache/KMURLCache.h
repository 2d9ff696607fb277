#pragma once
// The response cache behind the RPC ETag protocol: a call's key is a request for the ETag address
// followed by "#" and the MD5 digest of its operation type and request data; the ETag of a key is
// the quoted digest of the body kept for it.
//
// Thread-safe: reads and writes of the platform cache hold `cacheLock`.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Locks.h"
#include "platform/URLCache.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace nembril {

class KMURLCache : public platform::URLCache {
 public:
  static constexpr std::size_t kMemoryCapacity = 5 * 1024 * 1024;
  static constexpr std::size_t kDiskCapacity = 50 * 1024 * 1024;

  /// The process-wide cache (5 MiB in memory, 50 MiB on disk at diskPath()).
  static KMURLCache& sharedCache();
  /// "RPC.db"
  static std::string diskPath();

  /// `etagRequest:`: a request for "<eTagURL>#<MD5String of data>".
  static platform::URLRequest etagRequest(const platform::Bytes& data);
  /// `CalculateETag:`: the quoted MD5String of the body; nothing for an empty body.
  static std::optional<std::string> CalculateETag(const platform::Bytes& data);

  std::optional<platform::CachedURLResponse> cachedResponseForRequest(const platform::URLRequest& request) override;
  /// `ETagForRequest:`: CalculateETag of the body kept for the key, or nothing.
  std::optional<std::string> ETagForRequest(const platform::URLRequest& request);

  KMURLCache();

 private:
  platform::Mutex cacheLock_;
};

}  // namespace nembril
