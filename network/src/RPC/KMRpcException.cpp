/*
 * Creates and throws the RPC exceptions, each with a name, reason, userInfo and code, and reads
 * the HTTP headers back from a response kept in userInfo. Every way of building one here ends in
 * exceptionWithName, which supplies a localized default text when no reason is given.
 */
#include "nembril/RPC/KMRpcException.h"

#include "nembril/Interface/KMNetworkServices.h"
#include "nembril/RPC/KMRpcError.h"

namespace nembril {

KMRpcException KMRpcException::exceptionWithName(std::string_view name, std::optional<std::string_view> reason,
                                                 platform::Dictionary userInfo, std::int32_t code) {
  std::string text = reason ? std::string(*reason) : KMLocalizedString("ZRNetwork:reason.unknowError", "发生未知错误");
  return KMRpcException(std::string(name), std::move(text), std::move(userInfo), code);
}

KMRpcException KMRpcException::exceptionWithError(const platform::Error& error, platform::Dictionary extraUserInfo) {
  platform::Dictionary userInfo = error.userInfo();
  // Extra entries go in last, so they replace entries of the error with the same key.
  for (const auto& [key, value] : extraUserInfo) userInfo.set(key, value);
  return exceptionWithName(kKMRpcException, error.localizedDescription(), std::move(userInfo),
                           static_cast<std::int32_t>(error.code()));
}

void KMRpcException::raise(std::int32_t code, std::optional<std::string_view> message) {
  throw exceptionWithName(kKMRpcException, message, {}, code);
}

void KMRpcException::raise(std::int32_t code, std::optional<std::string_view> message, platform::Dictionary userInfo) {
  throw exceptionWithName(kKMRpcException, message, std::move(userInfo), code);
}

// Gives nothing unless userInfo holds a response object under the response key and that response
// came over HTTP.
std::optional<platform::Dictionary> KMRpcException::allResponseHeaderFields() const {
  const platform::Value* entry = userInfo().find(kKMRpcExceptionResponseKey);
  if (entry == nullptr) return std::nullopt;
  const auto response = entry->asObjectOf<KMURLResponseObject>();
  if (!response || !response->response.isHTTP) return std::nullopt;
  return response->response.headers.dictionary();
}

}  // namespace nembril
