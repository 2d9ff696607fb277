/*
 * Turns a received response into an envelope and the envelope into the call's result.
 * responseJSON() builds the envelope once from headers, body or both, depending on the protocol
 * flags; resultJSON() checks its status and takes out the "result" entry. Failures are recorded
 * with setError() and leave the value empty, so callers have to look at the error too. The
 * recursive lock covers the flags and both cached values, and lets resultJSON() call
 * responseJSON() while holding it.
 */
#include "nembril/RPC/KMRpcBaseOperation.h"

#include <atomic>

#include "nembril/Base/KMNetworkConsole.h"
#include "nembril/Base/internal/KMTrace.h"
#include "nembril/RPC/KMRpcError.h"
#include "nembril/RPC/KMRpcUtils.h"
#include "platform/URL.h"

namespace nembril {

namespace {

std::atomic<KMRpcTimeCallback> gRpcTimeCallback{nullptr};

// The JSON value of a text, or nothing when it is not JSON.
platform::Value jsonValue(std::string_view text) {
  auto parsed = platform::Value::fromJson(text);
  return parsed ? parsed.value() : platform::Value();
}

// Absent, empty and JSON null values all count as no text, so an error built from them does not
// carry a textual null.
std::optional<std::string> text(const platform::Dictionary& dictionary, std::string_view key) {
  const platform::Value* value = dictionary.find(key);
  if (value == nullptr || value->isNothing() || value->isNull()) return std::nullopt;
  return value->stringValue();
}

}  // namespace

void setRpcTimeCallback(KMRpcTimeCallback callback) { gRpcTimeCallback.store(callback); }

// Each pair copies the member under the lock, so a caller keeps its own value even when another
// thread sets a new one.
#define KM_BASE_PROPERTY(type, getter, setter, member) \
  type KMRpcBaseOperation::getter() const {            \
    platform::RecursiveLockGuard guard(lock_);         \
    return member;                                     \
  }                                                    \
  void KMRpcBaseOperation::setter(type value) {        \
    platform::RecursiveLockGuard guard(lock_);         \
    member = std::move(value);                         \
  }

KM_BASE_PROPERTY(bool, isHXRPC, setIsHXRPC, isHXRPC_)
KM_BASE_PROPERTY(bool, isProtocolBuffers, setIsProtocolBuffers, isProtocolBuffers_)
KM_BASE_PROPERTY(bool, isNSData, setIsNSData, isNSData_)
KM_BASE_PROPERTY(bool, isCDN, setIsCDN, isCDN_)
KM_BASE_PROPERTY(std::optional<platform::Dictionary>, addHeaders, setAddHeaders, addHeaders_)
KM_BASE_PROPERTY(std::optional<std::string>, alertErr, setAlertErr, alertErr_)

#undef KM_BASE_PROPERTY

// --- Response arrival -------------------------------------------------------------------

void KMRpcBaseOperation::connectionDidReceiveResponse(platform::URLConnection* connection,
                                                      const platform::URLResponse& response) {
  // A response that arrives after the operation has ended must not change its state or the alert.
  if (hasEnded()) return;
  KMURLRequestOperation::connectionDidReceiveResponse(connection, response);
  if (!response.isHTTP) return;
  const platform::Dictionary fields = response.headers.dictionary();
  // Loaded once into a local, so a concurrent change to null cannot fall between the test and the
  // call.
  if (auto callback = gRpcTimeCallback.load()) callback(fields);
  setAlertErr(response.headers.get("alert"));
  const auto type = rpcOperationType();
  const auto retryable = response.headers.get("retryable");
  KMRpcUtils::addRetryableOperationType(type ? std::optional<std::string_view>(*type) : std::nullopt,
                                        retryable ? std::optional<std::string_view>(*retryable) : std::nullopt);
  KMConsolePrint("%@ resp:%@", type.value_or("(null)"), internal::KMTraceHeaders(response.headers));
}

// --- Header dictionary ------------------------------------------------------------------

platform::Dictionary KMRpcBaseOperation::responseToDictionary(
    const std::optional<platform::URLResponse>& response) const {
  platform::Dictionary dictionary;
  if (!response || !response->isHTTP) return dictionary;
  bool decode = false;
  {
    platform::RecursiveLockGuard guard(lock_);
    // Only protocol-buffer and CDN calls that are not HXRPC decode their header texts. With isCDN_
    // set and isHXRPC_ clear, a Memo of "a%20b" becomes "a b"; with isHXRPC_ set as well it stays
    // "a%20b".
    decode = !isHXRPC_ && (isProtocolBuffers_ || isCDN_);
  }
  auto field = [&](std::string_view name) -> std::optional<std::string> {
    auto value = response->headers.get(name);
    if (value && decode) {
      // A value that does not decode stays as it came.
      if (auto decoded = platform::percentDecode(*value)) value = std::move(decoded);
    }
    return value;
  };
  const auto memo = field("Memo");
  const auto tips = field("Tips");
  const auto control = field("Control");
  const auto alert = field("alert");
  if (memo) dictionary.set("memo", platform::Value(*memo));
  // The status is read straight from the headers, past the decoding that `field` applies to the
  // texts.
  if (auto status = response->headers.get("Result-Status")) dictionary.set("resultStatus", platform::Value(*status));
  if (tips) dictionary.set("tips", platform::Value(*tips));
  if (alert) dictionary.set("alert", platform::Value(*alert));
  if (control) {
    // A Control header that is not JSON is left out, so a later lookup finds no control instead of
    // raw text.
    platform::Value parsed = jsonValue(*control);
    if (!parsed.isNothing()) dictionary.set("control", std::move(parsed));
  }
  return dictionary;
}

platform::Error KMRpcBaseOperation::emptyResponseError() { return KMRpcEmptyResponseError(); }

// --- Envelope ---------------------------------------------------------------------------

platform::Value KMRpcBaseOperation::responseJSON() {
  platform::RecursiveLockGuard guard(lock_);
  // Until a response exists nothing is marked done, so an early call does not block a later one
  // from building the envelope. Once there is a response the work is tried a single time, and a
  // failure is not repeated on the next call.
  if (!responseJSONDone_ && response()) {
    responseJSONDone_ = true;
    if (!error()) responseJSON_ = computeResponseJSON();
  }
  // A status error found afterwards keeps the envelope: its memo, tips, alert and control stay
  // readable.
  return responseJSON_;
}

platform::Value KMRpcBaseOperation::computeResponseJSON() {
  const auto received = response();
  if (received->isHTTP && received->statusCode != 200) {
    setError(KMRpcHTTPStatusError(received->statusCode));
    return platform::Value();
  }
  platform::Dictionary headers = responseToDictionary(received);
  // A protocol-buffer envelope consists of the headers alone; its body is not JSON and is not put
  // under "result".
  if (isProtocolBuffers_) return platform::Value(std::move(headers));

  const platform::Bytes body = responseData();
  const auto text = responseString();
  // Here the status travels in the headers and the body is only the result: a body of {"a":1} ends
  // up as the "result" entry beside resultStatus. In the form shape further down, that same body
  // would itself be the envelope.
  if (isHXRPC_ || isCDN_) {
    const bool success = headers.get("resultStatus").integerValue() == kKMRpcResultStatusSuccess;
    if (body.empty()) {
      if (success) {
        setError(emptyResponseError());
        return platform::Value();
      }
      // An empty body is an error only for a successful status. Otherwise the headers go back as
      // the envelope, so checkResultStatus() can report the server's status, memo and tips.
      return platform::Value(std::move(headers));
    }
    // A body that is not JSON text fails a successful call as on the form shape; with another
    // status the status error tells what went wrong.
    platform::Value result = text ? jsonValue(*text) : platform::Value();
    if (result.isNothing() && success) {
      setError(KMRpcResponseFormatError(text.value_or(internal::KMTraceLength(body))));
      return platform::Value();
    }
    if (!result.isNothing()) headers.set("result", std::move(result));
    return platform::Value(std::move(headers));
  }

  if (body.empty()) {
    setError(emptyResponseError());
    return platform::Value();
  }
  platform::Value envelope = text ? jsonValue(*text) : platform::Value();
  // Only an object is an envelope: a list, a number or a string has no status to check.
  if (!envelope.isDictionary()) {
    setError(KMRpcResponseFormatError(text.value_or(internal::KMTraceLength(body))));
    return platform::Value();
  }
  return envelope;
}

void KMRpcBaseOperation::setResponseJSON(platform::Value value) {
  platform::RecursiveLockGuard guard(lock_);
  responseJSON_ = std::move(value);
  responseJSONDone_ = true;
  // The old result came from the old envelope, so it is dropped and the next resultJSON() call
  // checks the new one.
  resultJSON_ = platform::Value();
  resultJSONDone_ = false;
}

// --- Status and result ------------------------------------------------------------------

bool KMRpcBaseOperation::checkResultStatus(const platform::Dictionary& dictionary) {
  const long status = static_cast<long>(dictionary.get("resultStatus").integerValue());
  if (status == kKMRpcResultStatusSuccess) return true;
  platform::RecursiveLockGuard guard(lock_);
  // An alert already taken from the response header wins; the envelope's alert only fills the gap.
  if (!alertErr_) alertErr_ = text(dictionary, "alert");
  const platform::Value* control = dictionary.find("control");
  setError(KMRpcResultStatusError(status, text(dictionary, "memo"), text(dictionary, "tips"), alertErr_,
                                  control ? *control : platform::Value()));
  return false;
}

platform::Value KMRpcBaseOperation::resultJSON() {
  platform::RecursiveLockGuard guard(lock_);
  if (!resultJSONDone_) {
    const platform::Value envelope = responseJSON();
    const auto dictionary = envelope.asDictionary();
    // An empty or missing envelope does not mark the result as done, so a later call tries again.
    // With a filled envelope the status is checked once, and a failed check leaves the result
    // empty with the error set.
    if (dictionary && !dictionary->empty()) {
      resultJSONDone_ = true;
      if (checkResultStatus(*dictionary)) resultJSON_ = dictionary->get("result");
    }
  }
  return resultJSON_;
}

void KMRpcBaseOperation::setResultJSON(platform::Value value) {
  platform::RecursiveLockGuard guard(lock_);
  resultJSON_ = std::move(value);
  // Marking it done makes resultJSON() return this value without looking at the envelope or its
  // status.
  resultJSONDone_ = true;
}

}  // namespace nembril
