#pragma once
// RPC error objects: the exported constants, the five constructors with their user-information
// shapes, and the errors of the failure table with their localised texts (asked of the host's
// getMultilanguageRes under the bundle "Nembril", the default text given when it has none).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

namespace nembril {

inline constexpr std::string_view kKMRpcException = "KMRpcException";
inline constexpr std::string_view kPRCExceptionName = "com.orsalo.Tarvek.KMNetworkException";
inline constexpr std::string_view kRPCErrorDomain = "com.orsalo.infrastructure.RPCErrorDomain";
inline constexpr std::string_view NSLocalizedAlertKey = "kKMRpcErrorAlertKey";
inline constexpr std::string_view kKMRpcErrorCauseError = "kKMRpcErrorCauseError";
inline constexpr std::string_view kKMRpcErrorTrafficControl = "control";
inline constexpr std::string_view ZRRPCCanSendNotification = "KZRRPCCanSendNotification";

/// The domain of every RPC error.
inline constexpr std::string_view kKMRpcErrorDomain = "KMRpcErrorDomain";
/// The user-information keys of the failure reason and the description.
inline constexpr std::string_view kKMLocalizedFailureReasonKey = "LocalizedFailureReason";
inline constexpr std::string_view kKMLocalizedDescriptionKey = platform::kLocalizedDescriptionKey;

/// The error an error object carries as a user-information value (the cause of another error).
class KMErrorObject final : public platform::Object {
 public:
  explicit KMErrorObject(platform::Error error) : error(std::move(error)) {}
  std::string className() const override { return "NSError"; }
  std::string description() const override { return error.description(); }
  platform::Error error;
};

/// `KMRpcCreateError`: failure reason and description ("" for each that is missing).
platform::Error KMRpcCreateError(long code, std::optional<std::string_view> reason,
                                 std::optional<std::string_view> description);
/// `KMRpcCreateErrorWithAlert`: plus "kKMRpcErrorAlertKey" = the alert text ("" when missing).
platform::Error KMRpcCreateErrorWithAlert(long code, std::optional<std::string_view> reason,
                                          std::optional<std::string_view> description,
                                          std::optional<std::string_view> alert);
/// `KMRpcCreateFlowControlError`: plus "control" = the control object (null when missing).
platform::Error KMRpcCreateFlowControlError(long code, std::optional<std::string_view> reason,
                                            std::optional<std::string_view> description,
                                            const platform::Value& control);
/// `KMRpcCreateErrorWithCause`: plus "kKMRpcErrorCauseError" = the cause, when there is one.
platform::Error KMRpcCreateErrorWithCause(long code, std::optional<std::string_view> reason,
                                          std::optional<std::string_view> description,
                                          const std::optional<platform::Error>& cause);
/// `KMFCreateRPCError`: domain kRPCErrorDomain; failure reason and description both the message
/// (an empty user information when the message is missing).
platform::Error KMFCreateRPCError(long code, std::optional<std::string_view> message);

/// The cause of an error made by KMRpcCreateErrorWithCause, if any.
std::optional<platform::Error> KMRpcErrorCause(const platform::Error& error);

/// Codes of the failure table.
enum KMRpcErrorCode : long {
  kKMRpcErrorHTTPStatusOrNetwork = 0,
  kKMRpcErrorEmptyResponse = 1,
  kKMRpcErrorResponseFormat = 2,
  kKMRpcErrorDeserialize = 3,
  kKMRpcErrorCancelled = 4,
  kKMRpcErrorParamsEncode = 5,
  kKMRpcErrorProtobufDeserialize = 6,
  kKMRpcErrorLoginSuperseded = 24,
  kKMRpcResultStatusSuccess = 1000,
};

/// The errors of the failure table, each with its localised texts.
/// 0: an HTTP status other than 200.
platform::Error KMRpcHTTPStatusError(long statusCode);
/// 0: the connection failed (time-out included), other than a cancel; the cause is kept.
platform::Error KMRpcNetworkUnreachableError(const platform::Error& cause);
/// 1: the response body is empty.
platform::Error KMRpcEmptyResponseError();
/// 2: the response body is not JSON.
platform::Error KMRpcResponseFormatError(std::string_view body);
/// 3: decoding the result into the return type failed with `exceptionDescription`.
platform::Error KMRpcDeserializeError(std::string_view exceptionDescription);
/// 4: the connection was cancelled; the cause is kept.
platform::Error KMRpcCancelledError(const platform::Error& cause);
/// 6: parsing the protocol-buffer result failed with `exceptionDescription`.
platform::Error KMRpcProtobufDeserializeError(std::string_view exceptionDescription);
/// 24: the response of a superseded login call was dropped (alert "0").
platform::Error KMRpcLoginSupersededError();
/// The gateway's result status (not 1000): reason the memo, description the tips, else the memo,
/// else the status in decimal; the flow-control object when one was sent, else the alert text.
platform::Error KMRpcResultStatusError(long resultStatus, std::optional<std::string_view> memo,
                                       std::optional<std::string_view> tips, std::optional<std::string_view> alert,
                                       const platform::Value& control);
/// The message of the exception raised for parameter text that is not a JSON value (code 5).
inline constexpr std::string_view kKMRpcParamsEncodeErrorMessage = "ExecuteRPC method rpc params encode error!";

}  // namespace nembril
