#pragma once
// An RPC operation aimed at a gateway and app key the caller gives in a KMCustomContext instead
// of the configured ones. The app key signs the call and travels as the "appkey" header.
//
//   nembril::KMCustomContext context;
//   context.gatewayURL = platform::URL::parse("https://other.gw.test/mgw.htm");
//   context.appKey = "APP_C";
//   auto operation = std::make_shared<nembril::KMCustomRpcOperation>(method, params, std::nullopt, context);
//   operation->setRequestBodyGZip(context.requestGZip);
//
// Raw-data methods (`isNSData`) have a start of their own: the body is the bytes given, signed
// when the method asks for it and gzipped from 160 bytes on, sent without login sequencing or
// the special channel. A context without a gateway address builds an operation that fails with
// code 0 when started, sending nothing.
//
// Threads: as KMRpcOperation.

#include <optional>

#include "nembril/RPC/KMRpcConfig.h"
#include "nembril/RPC/KMRpcOperation.h"

namespace nembril {

class KMCustomRpcOperation final : public KMRpcOperation {
 public:
  /// `initWithMethod:params:headerFields:context:`
  KMCustomRpcOperation(KMRpcMethod method, platform::Array params, std::optional<platform::Dictionary> headerFields,
                       KMCustomContext context);

  void startConnection() override;

  const KMCustomContext& context() const { return context_; }

 private:
  const KMCustomContext context_;
};

}  // namespace nembril
