#pragma once
// One remote call as one HTTP POST, sent from the RPC thread. Two request shapes:
//   form    (neither HX RPC, protocol buffers nor CDN): metadata in form parameters
//           ("operationType", "requestData", "ts", "sign"); the URL request operation builds the
//           form body, the cookie header, the v1 signature and gzip;
//   direct  (HX RPC, protocol buffers or CDN): metadata in headers ("Operation-Type", "Did", "Ts",
//           "Sign"); the body is the JSON text of the parameters or the message bytes, signed
//           with the v2 signature over operation type, request data and time stamp. An HX RPC
//           call may go through the special channel: the outside URL protocol "HXRPCCustomProtocol".
//
//   nembril::KMRpcMethod method;
//   method.operationType = "com.demo.echo";
//   auto operation = std::make_shared<nembril::KMRpcOperation>(gatewayURL, method, params);
//   operation->setRunningThread(rpcThread);
//   queue->addOperation(operation);
//
// Threads: an operation is built on the caller's thread; startConnection, the special-channel
// client callbacks (which hop onto it) and the time-out timer run on the running thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nembril/RPC/KMRpcBaseOperation.h"
#include "nembril/RPC/KMRpcMethod.h"
#include "platform/Locks.h"
#include "platform/URL.h"
#include "platform/URLProtocol.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace nembril {

/// Outside components found by name at run time.
inline constexpr std::string_view kKMSecurityTokenClassName = "ZRSecRDS";
inline constexpr std::string_view kKMSecurityTokenOperation = "getMiniWuaData";
inline constexpr std::string_view kKMSpecialChannelProtocolClassName = "HXRPCCustomProtocol";
/// A `userInfo` entry another component may set: the gray special channel is then skipped.
inline constexpr std::string_view kKMSpdyRetryKey = "com.orsalo.spdy.retry";
/// Content types of the request shapes.
inline constexpr std::string_view kKMFormContentType = "application/x-www-form-urlencoded;charset=utf-8";
inline constexpr std::string_view kKMJsonContentType = "application/json";
inline constexpr std::string_view kKMProtobufContentType = "application/protobuf";
/// The special channel's time-out error.
inline constexpr std::string_view kKMHXRPCErrorDomain = "HXRPC";
inline constexpr std::string_view kKMHXNetTimedOut = "HXNetTimedOut";
/// Posted (no object) when a call ends with error code 1002.
inline constexpr std::string_view kKMRpcErrorCode1002Notification = "NembrilReponseErrorCode1002Notification";

class KMRpcOperation : public KMRpcBaseOperation, public platform::URLProtocolClient {
 public:
  using ResponseBlock = std::function<void(const platform::Dictionary& headerFields)>;

  /// `initWithURL:method:params:hxrpc:cdn:` (and `initWithURL:method:params:` with both flags off).
  KMRpcOperation(std::optional<platform::URL> url, KMRpcMethod method, platform::Array params, bool hxrpc = false,
                 bool cdn = false);
  /// `initWithURL:method:params:headerFields:hxrpc:cdn:`: also the caller's header fields (those
  /// the request does not carry yet) and the security headers.
  KMRpcOperation(std::optional<platform::URL> url, KMRpcMethod method, platform::Array params,
                 std::optional<platform::Dictionary> headerFields, bool hxrpc = false, bool cdn = false);
  ~KMRpcOperation() override;

  /// `copy`: the same call built afresh (request, ETag and security headers), retryCount + 1.
  std::shared_ptr<KMRpcOperation> copy() const;

  void start() override;
  void startConnection() override;
  void didStart() override;
  /// `stopSendRPC`: stops the special channel's loader, ends the call with the channel's time-out
  /// error (ignored when it already ended) and drops the time-out timer.
  void stopSendRPC() override;
  std::optional<std::string> rpcOperationType() const override { return method_.operationType; }

  // --- The response step (running thread) ------------------------------------------------
  /// Turns what came back into resultObject or error, in order: the connection error, the ETag
  /// substitution (304 / 8001 with a cached response) or the offer to the ETag cache, the host's
  /// size control, the login-refresh check, the envelope and its status, the decoding into the
  /// method's return type, the response cache (successful calls only), the error report.
  void didFinish() override;
  /// `parsePBFromResultData`: the header dictionary; once its status passes, resultObject is the
  /// message parsed from the body (the body bytes without a return type or for raw data).
  platform::Dictionary parsePBFromResultData();
  /// `cacheResponseString`: keeps the result text of the call for the cache strategies 1 and 2.
  void cacheResponseString();
  /// `logVoidResultObject`: reports a successful call that produced no result object.
  void logVoidResultObject();
  /// `setResponseToPBIntoClass`: hands the response to a protocol-buffer result that takes it.
  void setResponseToPBIntoClass();
  /// True when the call was answered from the ETag cache (304 or 8001).
  bool isETagResponse() const;

  /// `setShouldAppendCTUExtraParams:` — YES adds the body parameter "extParam" with the device
  /// values that changed.
  void setShouldAppendCTUExtraParams(bool value);
  bool shouldAppendCTUExtraParams() const;
  /// `setShouldAppendTrafficControlParams:` — YES adds "scene" = "active" (parameter; header too
  /// on the direct shape).
  void setShouldAppendTrafficControlParams(bool value);
  bool shouldAppendTrafficControlParams() const;

  /// `signRequest:` — the v2 signature with the time stamp text (direct shape).
  void signRequest(const std::string& timestamp) REQUIRES(lock_);

  // --- Special channel client (any thread; each hops onto the running thread) ---------------
  void URLProtocolDidReceiveResponse(platform::URLProtocol& protocol, const platform::URLResponse& response,
                                     platform::URLCacheStoragePolicy policy) override;
  void URLProtocolDidLoadData(platform::URLProtocol& protocol, const platform::Bytes& data) override;
  void URLProtocolDidFinishLoading(platform::URLProtocol& protocol) override;
  void URLProtocolDidFailWithError(platform::URLProtocol& protocol, const platform::Error& error) override;
  /// `didFailWithError:` (running thread): lets the first ending through (hasCanceled).
  void didFailWithError(const platform::Error& error);

  // --- Properties ------------------------------------------------------------
  const KMRpcMethod& method() const { return method_; }
  const platform::Array& params() const { return params_; }
  platform::Value resultObject() const;
  void setResultObject(platform::Value value);
  platform::Value responseObject() const override { return resultObject(); }
  std::int32_t retryCount() const;
  void setRetryCount(std::int32_t value);
  /// Trace entries ("SUB_THREAD", "SINGLE_THREAD", "ZR_TIME", "wua_t", "wua_len", "FETCH", "SC_RPC").
  platform::Dictionary userInfo() const;
  void setUserInfoValue(std::string key, platform::Value value);
  std::optional<platform::URLRequest> etagRequest() const;
  std::optional<platform::CachedURLResponse> cachedResponse() const;
  std::shared_ptr<platform::URLProtocol> protocol() const;
  std::uint32_t rpcSeq() const;
  /// Guards the moves of cookies between the platform cookie store and the request.
  platform::Mutex& cookieLock() const RETURN_CAPABILITY(cookieLock_) { return cookieLock_; }

  bool isSDPYProtocol() const { return false; }
  double startTime() const;
  void setStartTime(double value);
  bool ignoreInterceptor() const;
  void setIgnoreInterceptor(bool value);
  ResponseBlock responseBlock() const;
  void setResponseBlock(ResponseBlock block);
  bool canResend() const;
  void setCanResend(bool value);
  double timeoutInterval() const;
  void setTimeoutInterval(double value);
  bool isIgnoreNetStatus() const;
  void setIsIgnoreNetStatus(bool value);
  bool isBlackListRPC() const;
  void setIsBlackListRPC(bool value);
  bool isForegroundRPC() const;
  void setIsForegroundRPC(bool value);
  bool isSpecialChannelRPC() const;
  void setIsSpecialChannelRPC(bool value);
  bool isLoginRPC() const;
  void setIsLoginRPC(bool value);

  /// `requestWithURL:method:params:hxrpc:cdn:` — builds the request, and on this operation the
  /// body parameters, isProtocolBuffers, etagRequest and cachedResponse.
  platform::URLRequest requestWithURL(const std::optional<platform::URL>& url, const KMRpcMethod& method,
                                      const platform::Array& params, bool hxrpc, bool cdn) REQUIRES(lock_);

 private:
  void toCDN(platform::URLRequest& request, bool cdn, const std::optional<platform::URL>& url);
  void filRequestlValue(platform::URLRequest& request, std::string_view contentType, const KMRpcMethod& method,
                        const platform::Array& params) REQUIRES(lock_);
  void buildRequestDataWithMethod(const KMRpcMethod& method, const platform::Array& params) REQUIRES(lock_);
  platform::Bytes buildPBRequestDataWithMethod(const KMRpcMethod& method, const platform::Array& params)
      REQUIRES(lock_);
  void applyETag(platform::URLRequest& request, bool requireText) REQUIRES(lock_);
  void addSecurityHeaders() REQUIRES(lock_);
  void moveLoginRefreshCookies();
  bool usesSpecialChannel() const REQUIRES(lock_);
  /// Sets up the special channel (time-out timer, loader); answers the loader to start once the
  /// lock is let go (null when no loader class is registered).
  std::shared_ptr<platform::URLProtocol> startSpecialChannel() REQUIRES(lock_);
  void setBodyFromRequestData() REQUIRES(lock_);
  void performOnThread(std::function<void()> task);
  void substituteOrOfferETag();
  bool checkLoginRefresh();
  void decodeResult();
  void reportError();

  const KMRpcMethod method_;
  const platform::Array params_;
  mutable platform::Mutex cookieLock_;

  platform::Value resultObject_ GUARDED_BY(lock_);
  std::int32_t retryCount_ GUARDED_BY(lock_) = 0;
  platform::Dictionary userInfo_ GUARDED_BY(lock_);
  std::optional<platform::URLRequest> etagRequest_ GUARDED_BY(lock_);
  std::optional<platform::CachedURLResponse> cachedResponse_ GUARDED_BY(lock_);
  std::shared_ptr<platform::URLProtocol> protocol_ GUARDED_BY(lock_);
  std::uint32_t rpcSeq_ GUARDED_BY(lock_) = 0;
  bool shouldAppendCTUExtraParams_ GUARDED_BY(lock_) = false;
  bool shouldAppendTrafficControlParams_ GUARDED_BY(lock_) = false;
  double startTime_ GUARDED_BY(lock_) = 0;
  bool ignoreInterceptor_ GUARDED_BY(lock_) = false;
  ResponseBlock responseBlock_ GUARDED_BY(lock_);
  bool canResend_ GUARDED_BY(lock_) = false;
  double timeoutInterval_ GUARDED_BY(lock_) = 0;
  bool isIgnoreNetStatus_ GUARDED_BY(lock_) = false;
  bool isBlackListRPC_ GUARDED_BY(lock_) = false;
  bool isForegroundRPC_ GUARDED_BY(lock_) = false;
  bool isSpecialChannelRPC_ GUARDED_BY(lock_) = false;
  bool isLoginRPC_ GUARDED_BY(lock_) = false;
  bool etagAnswered_ GUARDED_BY(lock_) = false;
};

}  // namespace nembril
