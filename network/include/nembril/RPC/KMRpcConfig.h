#pragma once
// The configuration that governs one remote call, and the settings of one custom RPC.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/URL.h"
#include "platform/Value.h"

namespace nembril {

/// A plain record with the defaults of `init`.
struct KMRpcConfig {
  /// Where the request is posted.
  std::optional<platform::URL> gatewayURL;
  /// Carried and copied only (a call's cache choice comes from its method).
  std::int64_t cacheStrategy = 0;
  bool networkActivityIndicatorVisible = true;
  bool shouldAppendCTUExtraParams = false;
  /// Carried and copied only.
  std::shared_ptr<platform::Dictionary> userInfo;
  /// Becomes the operation's request-body gzip.
  bool requestGZip = true;
  /// When non-empty, the configuration applies to this operation type only.
  std::optional<std::string> operationType;
  bool isHXRPC = false;
  bool ignoreInterceptor = false;
  bool canResend = false;
  bool isCDN = false;

  /// `copy`: every property but `ignoreInterceptor`, which a copy always has off; `userInfo` is
  /// a copy of its own.
  std::shared_ptr<KMRpcConfig> copy() const;
};

/// Settings of one custom RPC.
struct KMCustomContext {
  std::optional<platform::URL> gatewayURL;
  std::optional<std::string> appKey;
  bool requestGZip = true;
};

}  // namespace nembril
