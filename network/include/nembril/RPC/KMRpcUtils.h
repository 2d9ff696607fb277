#pragma once
// Utility operations of the RPC client: settings forwarded from KMRpcInterface, cache keys,
// digests, gzip, base-64 numbers and time stamps, header helpers and switches.
//
// All operations may be called from any thread; the once-per-process values (product id,
// product version, cookie switch) are computed once under a once-only guard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nembril/RPC/KMRpcMethod.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace nembril {

/// The user preference the cookie switch is read from, and its rate entry (ten-thousandths).
inline constexpr std::string_view kKMCookieSwitchPreferenceKey = "com.orsalo.mobile.spdy.switch.config2";
inline constexpr std::string_view kKMCookieSwitchRateKey = "cs";

/// The domain suffix of online gateways for isRpcURLOnline (a deployment setting; none by
/// default, so no address counts as online). An empty or missing value clears it.
void KMRpcSetOnlineDomainSuffix(std::optional<std::string> suffix);

class KMRpcUtils {
 public:
  /// KMRpcInterface timeoutInterval.
  static double requestTimeout();
  /// KMRpcInterface productId, asked once per process.
  static std::string productID();
  static bool hxrpcSwitch();
  static bool storageCookie();
  static bool useNewSign();
  /// The process-wide cookie switch, decided once: with a dictionary under
  /// kKMCookieSwitchPreferenceKey, on when a uniform random 0..10000 is below its "cs" entry.
  static bool cookieSwitch();
  /// True when `url` contains the online domain suffix.
  static bool isRpcURLOnline(std::string_view url);

  /// `rpcKeyWithMethod:params:`: MD5String of "<operation type>&<parameters as JSON>", "[]"
  /// standing for missing or empty parameters.
  static std::optional<std::string> rpcKeyWithMethod(const KMRpcMethod& method, const platform::Value& params);
  /// `MD5String:`: 32 lower-case hexadecimal digits; nothing for empty data.
  static std::optional<std::string> MD5String(const platform::Bytes& data);
  static std::optional<std::string> MD5String(std::string_view data);
  /// `compressGZip:`: one gzip member (level 9); nothing for empty data, 4 GiB or more, or a
  /// zlib failure (reported on the console).
  static std::optional<platform::Bytes> compressGZip(const platform::Bytes& data);
  /// `c10to64:`: the value in base 64 ("0-9A-Za-z+/"), most significant digit first.
  static std::string c10to64(std::uint64_t value);
  /// c10to64 of the current time in milliseconds since 1970.
  static std::string timestampLogger();
  /// `hostToIP:`: the address the HTTPDNS component gives, else the host itself.
  static std::string hostToIP(std::string_view host);
  /// `addProductVersion:`: header "clientVersion" = KMRpcInterface productVersion (asked once per
  /// process), when it is not nothing.
  static void addProductVersion(platform::URLRequest& request);
  /// `adduserId:`: header "userId" = KMRpcInterface userId (asked each time), when not nothing.
  static void adduserId(platform::URLRequest& request);
  /// `addRetryableOperationType:value:` of the default config manager.
  static void addRetryableOperationType(std::optional<std::string_view> operationType,
                                        std::optional<std::string_view> value);

  /// For tests: decide the cookie switch again at its next use.
  static void resetCookieSwitchForTesting();
};

}  // namespace nembril
