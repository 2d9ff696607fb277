/*
 * Sends an RPC call to the gateway and app key of a context the caller supplies. The base
 * operation is built with the context's URL, and the start step then goes one of three ways.
 * Without a URL the call fails at once; a call that is not raw data takes the base class's start;
 * a raw-data call gets its headers, signature and body here, under the lock, before its connection
 * is created.
 */
#include "nembril/RPC/KMCustomRpcOperation.h"

#include "nembril/Base/KMNetworkConsole.h"
#include "nembril/Base/internal/KMTrace.h"
#include "nembril/RPC/KMRpcUtils.h"

namespace nembril {

namespace {

std::optional<platform::URL> gatewayOf(const KMCustomContext& context) {
  if (!context.gatewayURL) KMConsolePrint("CustomRpc url is nil");
  return context.gatewayURL;
}

}  // namespace

// The base is initialised before context_, so gatewayOf() reads `context` before it is moved from.
// The body must use context_, because the parameter is moved from by then.
KMCustomRpcOperation::KMCustomRpcOperation(KMRpcMethod method, platform::Array params,
                                           std::optional<platform::Dictionary> headerFields, KMCustomContext context)
    : KMRpcOperation(gatewayOf(context), std::move(method), std::move(params), std::move(headerFields), false, false),
      context_(std::move(context)) {
  setCustomAppKey(context_.appKey);
}

void KMCustomRpcOperation::startConnection() {
  if (!request().url) {
    // Nowhere to send it: the call ends as a connection failure (code 0).
    platform::Dictionary userInfo;
    userInfo.set(std::string(platform::kLocalizedDescriptionKey), platform::Value("CustomRpc url is nil"));
    connectionDidFailWithError(nullptr, platform::Error(std::string(platform::kURLErrorDomain),
                                                        platform::kURLErrorBadURL, std::move(userInfo)));
    return;
  }
  if (!isNSData()) {
    KMRpcOperation::startConnection();
    return;
  }
  // The choice is made under the lock and acted on after the block, so finish() and start() do not
  // run inside this guard.
  bool finishNow = false;
  std::shared_ptr<platform::URLConnection> connection;
  {
    platform::RecursiveLockGuard guard(lock_);
    if (isCancelled() || response()) {
      finishNow = true;
    } else {
      applyRetryableHeader();
      // The Ts header and the signature must carry the same timestamp, so it is taken once.
      const std::string ts = KMRpcUtils::timestampLogger();
      request_.setValue(ts, "Ts");
      if (shouldAppendTrafficControlParams()) request_.setValue("active", "scene");
      if (requestBodySign()) {
        signRequest(ts);
      } else if (!isProtocolBuffers_) {
        const platform::Value* data = httpBodyParameters_ ? httpBodyParameters_->find("requestData") : nullptr;
        const std::string text = data ? data->stringValue() : std::string();
        request_.httpBody = platform::Bytes(text.begin(), text.end());
      }
      // Stays after the body assignment above, which would otherwise overwrite what this step did
      // to the body.
      compressBodyIfWanted();
      KMConsolePrint("KMCustomRpcOperation request.allHTTPHeaderFields1:%@,url:%@",
                     internal::KMTraceHeaders(request_.headers), request_.url->absoluteString());
      connection = createURLConnection();
    }
  }
  if (finishNow) {
    finish();
    return;
  }
  connection->start();
  didStart();
}

}  // namespace nembril
