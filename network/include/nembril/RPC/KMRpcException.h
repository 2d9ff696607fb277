#pragma once
// The exception a failed synchronous call raises: a KMNetworkException named "KMRpcException"
// with the code of the error the call ended with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nembril/Base/KMNetworkException.h"
#include "platform/Error.h"
#include "platform/Object.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace nembril {

/// The user-information keys the client adds to a raised exception.
inline constexpr std::string_view kKMRpcExceptionOperationKey = "operation";
inline constexpr std::string_view kKMRpcExceptionResponseKey = "response";
inline constexpr std::string_view kKMRpcExceptionAlertKey = "rpcAlert";

/// A URL response carried as a user-information value.
class KMURLResponseObject final : public platform::Object {
 public:
  explicit KMURLResponseObject(platform::URLResponse response) : response(std::move(response)) {}
  std::string className() const override { return "NSHTTPURLResponse"; }
  platform::URLResponse response;
};

class KMRpcException : public KMNetworkException {
 public:
  KMRpcException(std::string name, std::string reason, platform::Dictionary userInfo, std::int32_t code)
      : KMNetworkException(std::move(name), std::move(reason), std::move(userInfo)), code_(code) {}

  /// `exceptionWithName:reason:userInfo:code:`: a missing reason becomes the localised
  /// "ZRNetwork:reason.unknowError" text.
  static KMRpcException exceptionWithName(std::string_view name, std::optional<std::string_view> reason,
                                          platform::Dictionary userInfo, std::int32_t code);
  /// The exception for an error the call ended with: its code, its localised description as the
  /// reason, its user information.
  static KMRpcException exceptionWithError(const platform::Error& error, platform::Dictionary extraUserInfo = {});

  /// `raise:message:` and `raise:message:userInfo:`: throws the exception named "KMRpcException".
  [[noreturn]] static void raise(std::int32_t code, std::optional<std::string_view> message);
  [[noreturn]] static void raise(std::int32_t code, std::optional<std::string_view> message,
                                 platform::Dictionary userInfo);

  std::int32_t code() const noexcept { return code_; }
  void setCode(std::int32_t code) noexcept { code_ = code; }

  /// The header fields of the user-information entry "response" when it is an HTTP response.
  std::optional<platform::Dictionary> allResponseHeaderFields() const;

 private:
  std::int32_t code_;
};

}  // namespace nembril
