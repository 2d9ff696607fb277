#pragma once
// The layer between the URL request operation and the RPC operation: the transport flags of a
// call, the gateway's result headers and envelope, and the result status check.
//
// Thread-safe: every member takes the operation's lock.

#include <optional>
#include <string>

#include "nembril/HttpClient/KMURLRequestOperation.h"
#include "platform/Value.h"

namespace nembril {

/// The response-time callback: given the header fields of every HTTP response an RPC operation
/// receives, on the RPC thread.
using KMRpcTimeCallback = void (*)(const platform::Dictionary& headerFields);
/// `setRpcTimeCallback`: installs the process-wide callback (null: none, the default).
void setRpcTimeCallback(KMRpcTimeCallback callback);

class KMRpcBaseOperation : public KMURLRequestOperation {
 public:
  using KMURLRequestOperation::KMURLRequestOperation;

  /// The request operation's handling, then for an HTTP response: the response-time callback,
  /// alertErr from the "alert" header, the retryable map from the "retryable" header.
  void connectionDidReceiveResponse(platform::URLConnection* connection,
                                    const platform::URLResponse& response) override;

  bool isHXRPC() const;
  void setIsHXRPC(bool value);
  bool isProtocolBuffers() const;
  void setIsProtocolBuffers(bool value);
  bool isNSData() const;
  void setIsNSData(bool value);
  bool isCDN() const;
  void setIsCDN(bool value);
  /// The parsed envelope (form shape) or the header dictionary with the body under "result"
  /// (direct shape), computed once from the response. Nothing when the operation had an error
  /// before or computing it set one (HTTP status, empty body, body not a JSON object); a status
  /// error found later keeps it. Setting it clears resultJSON.
  platform::Value responseJSON();
  void setResponseJSON(platform::Value value);
  /// The "result" entry of responseJSON once its status check passed (computed once).
  platform::Value resultJSON();
  void setResultJSON(platform::Value value);
  /// `checkResultStatus:`: true for "resultStatus" 1000; otherwise sets the status error (with
  /// the flow-control object, or the alert) and answers false.
  bool checkResultStatus(const platform::Dictionary& dictionary);
  /// `responseToDictionary:`: "memo", "resultStatus", "tips", "alert" and "control" from the
  /// headers of `response` (percent-decoded on protocol buffers and CDN without HX RPC).
  platform::Dictionary responseToDictionary(const std::optional<platform::URLResponse>& response) const;
  /// `emptyResponseError` (code 1).
  static platform::Error emptyResponseError();
  /// The caller's header fields.
  std::optional<platform::Dictionary> addHeaders() const;
  void setAddHeaders(std::optional<platform::Dictionary> headers);
  std::optional<std::string> alertErr() const;
  void setAlertErr(std::optional<std::string> value);

 protected:
  bool isHXRPC_ GUARDED_BY(lock_) = false;
  bool isProtocolBuffers_ GUARDED_BY(lock_) = false;
  bool isNSData_ GUARDED_BY(lock_) = false;
  bool isCDN_ GUARDED_BY(lock_) = false;

 private:
  platform::Value computeResponseJSON() REQUIRES(lock_);

  platform::Value responseJSON_ GUARDED_BY(lock_);
  bool responseJSONDone_ GUARDED_BY(lock_) = false;
  bool resultJSONDone_ GUARDED_BY(lock_) = false;
  platform::Value resultJSON_ GUARDED_BY(lock_);
  std::optional<platform::Dictionary> addHeaders_ GUARDED_BY(lock_);
  std::optional<std::string> alertErr_ GUARDED_BY(lock_);
};

}  // namespace nembril
