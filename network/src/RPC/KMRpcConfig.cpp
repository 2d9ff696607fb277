#include "nembril/RPC/KMRpcConfig.h"

namespace nembril {

std::shared_ptr<KMRpcConfig> KMRpcConfig::copy() const {
  auto copied = std::make_shared<KMRpcConfig>();
  copied->gatewayURL = gatewayURL;
  copied->cacheStrategy = cacheStrategy;
  copied->networkActivityIndicatorVisible = networkActivityIndicatorVisible;
  copied->shouldAppendCTUExtraParams = shouldAppendCTUExtraParams;
  if (userInfo) copied->userInfo = std::make_shared<platform::Dictionary>(*userInfo);
  copied->requestGZip = requestGZip;
  copied->operationType = operationType;
  copied->isHXRPC = isHXRPC;
  copied->canResend = canResend;
  copied->isCDN = isCDN;
  // ignoreInterceptor stays off: it is a choice of the one call that set it.
  return copied;
}

}  // namespace nembril
