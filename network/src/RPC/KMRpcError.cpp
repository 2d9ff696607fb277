/*
 * Builds the errors of the RPC layer and reads the cause back out of them. The general builders
 * fill a userInfo dictionary with reason and description, add one extra entry where needed (alert,
 * traffic control or cause) and use the kKMRpcErrorDomain domain. The functions for single
 * failures, such as an HTTP status or an empty response, choose the code and the localized texts
 * and go through those builders. KMRpcOperation tells RPC errors from the connection's own by that
 * domain.
 */
#include "nembril/RPC/KMRpcError.h"

#include <memory>
#include <string>

#include "nembril/Interface/KMNetworkServices.h"
#include "platform/Format.h"

namespace nembril {

namespace {

std::string textOrEmpty(std::optional<std::string_view> text) { return text ? std::string(*text) : std::string(); }

// Both keys are always set: an absent text is stored as an empty string, so a reader cannot tell
// absent from empty.
platform::Dictionary reasonAndDescription(std::optional<std::string_view> reason,
                                          std::optional<std::string_view> description) {
  platform::Dictionary userInfo;
  userInfo.set(std::string(kKMLocalizedFailureReasonKey), platform::Value(textOrEmpty(reason)));
  userInfo.set(std::string(kKMLocalizedDescriptionKey), platform::Value(textOrEmpty(description)));
  return userInfo;
}

platform::Error rpcError(long code, platform::Dictionary userInfo) {
  return platform::Error(std::string(kKMRpcErrorDomain), code, std::move(userInfo));
}

}  // namespace

platform::Error KMRpcCreateError(long code, std::optional<std::string_view> reason,
                                 std::optional<std::string_view> description) {
  return rpcError(code, reasonAndDescription(reason, description));
}

platform::Error KMRpcCreateErrorWithAlert(long code, std::optional<std::string_view> reason,
                                          std::optional<std::string_view> description,
                                          std::optional<std::string_view> alert) {
  platform::Dictionary userInfo = reasonAndDescription(reason, description);
  userInfo.set(std::string(NSLocalizedAlertKey), platform::Value(textOrEmpty(alert)));
  return rpcError(code, std::move(userInfo));
}

platform::Error KMRpcCreateFlowControlError(long code, std::optional<std::string_view> reason,
                                            std::optional<std::string_view> description,
                                            const platform::Value& control) {
  platform::Dictionary userInfo = reasonAndDescription(reason, description);
  // The traffic control entry is always present; a control that is nothing is stored as an
  // explicit null.
  userInfo.set(std::string(kKMRpcErrorTrafficControl), control.isNothing() ? platform::Value::null() : control);
  return rpcError(code, std::move(userInfo));
}

platform::Error KMRpcCreateErrorWithCause(long code, std::optional<std::string_view> reason,
                                          std::optional<std::string_view> description,
                                          const std::optional<platform::Error>& cause) {
  platform::Dictionary userInfo = reasonAndDescription(reason, description);
  if (cause) {
    // KMRpcErrorCause looks for this same wrapper type under this same key, so the two functions
    // must change together.
    userInfo.set(std::string(kKMRpcErrorCauseError), platform::Value(std::make_shared<KMErrorObject>(*cause)));
  }
  return rpcError(code, std::move(userInfo));
}

// Differs from the builders above in its domain, and in leaving userInfo empty when there is no
// message; a message serves as both reason and description.
platform::Error KMFCreateRPCError(long code, std::optional<std::string_view> message) {
  platform::Dictionary userInfo;
  if (message) userInfo = reasonAndDescription(message, message);
  return platform::Error(std::string(kRPCErrorDomain), code, std::move(userInfo));
}

// Gives nothing when the error has no cause entry or the entry is not a KMErrorObject.
std::optional<platform::Error> KMRpcErrorCause(const platform::Error& error) {
  const platform::Value* cause = error.userInfo().find(kKMRpcErrorCauseError);
  if (cause == nullptr) return std::nullopt;
  const auto object = cause->asObjectOf<KMErrorObject>();
  if (!object) return std::nullopt;
  return object->error;
}

// The error's code is the fixed kKMRpcErrorHTTPStatusOrNetwork; the HTTP status itself appears
// only in the reason text.
platform::Error KMRpcHTTPStatusError(long statusCode) {
  const std::string reason = platform::stringWithFormat(
      KMLocalizedString("ZRNetwork:reason.HTTPStatusCode", "服务器返回的 HTTP 状态码: %ld"), statusCode);
  const std::string description = KMLocalizedString("ZRNetwork:message.error.systemError", "系统错误，请稍候再试。");
  return KMRpcCreateError(kKMRpcErrorHTTPStatusOrNetwork, reason, description);
}

platform::Error KMRpcNetworkUnreachableError(const platform::Error& cause) {
  const std::string text = KMLocalizedString("ZRNetwork:error.networkUnreachable", "网络无法连接");
  return KMRpcCreateErrorWithCause(kKMRpcErrorHTTPStatusOrNetwork, text, text, cause);
}

platform::Error KMRpcEmptyResponseError() {
  return KMRpcCreateError(kKMRpcErrorEmptyResponse,
                          KMLocalizedString("ZRNetwork:message.error.serverReturnEmpty", "服务端返回的数据为空。"),
                          KMLocalizedString("ZRNetwork:message.error.serverReturnEmpty", " 服务端返回的数据为空。"));
}

platform::Error KMRpcResponseFormatError(std::string_view body) {
  // The reason carries the whole response body, which is why reportError writes only its length
  // for this code.
  const std::string reason = platform::stringWithFormat(
      KMLocalizedString("ZRNetwork:reason.HTTPResponseString", "The response string: %@"), platform::Value(body));
  return KMRpcCreateError(
      kKMRpcErrorResponseFormat, reason,
      KMLocalizedString("ZRNetwork:message.error.serverFormatError", "服务端返回的数据格式不正确。"));
}

platform::Error KMRpcDeserializeError(std::string_view exceptionDescription) {
  return KMRpcCreateError(kKMRpcErrorDeserialize, exceptionDescription,
                          KMLocalizedString("ZRNetwork:error.deserializeError", "反序列化对象出错"));
}

platform::Error KMRpcCancelledError(const platform::Error& cause) {
  const std::string text = KMLocalizedString("ZRNetwork:error.networkCancel", "网络已取消");
  return KMRpcCreateErrorWithCause(kKMRpcErrorCancelled, text, text, cause);
}

platform::Error KMRpcProtobufDeserializeError(std::string_view exceptionDescription) {
  return KMRpcCreateError(kKMRpcErrorProtobufDeserialize, exceptionDescription,
                          KMLocalizedString("ZRNetwork:error.deserializeError", "反序列化对象出错"));
}

// Reason and description stay empty; the alert "0" is the same value that checkLoginRefresh puts
// into alertErr.
platform::Error KMRpcLoginSupersededError() {
  return KMRpcCreateErrorWithAlert(kKMRpcErrorLoginSuperseded, "", "", "0");
}

// The description is the first non-empty one of tips, memo and the status number: with no tips and
// no memo, status 1002 gives "1002", while tips "Busy" win over any memo. The reason is the memo
// in all cases. A control that is neither nothing nor null chooses the flow-control error, and
// then alert is not stored.
platform::Error KMRpcResultStatusError(long resultStatus, std::optional<std::string_view> memo,
                                       std::optional<std::string_view> tips, std::optional<std::string_view> alert,
                                       const platform::Value& control) {
  std::string description;
  if (tips && !tips->empty()) {
    description = *tips;
  } else if (memo && !memo->empty()) {
    description = *memo;
  } else {
    description = std::to_string(resultStatus);
  }
  if (!control.isNothing() && !control.isNull()) {
    return KMRpcCreateFlowControlError(resultStatus, memo, description, control);
  }
  return KMRpcCreateErrorWithAlert(resultStatus, memo, description, alert);
}

}  // namespace nembril
