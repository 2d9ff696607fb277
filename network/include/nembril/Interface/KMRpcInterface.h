#pragma once
// The process-wide source of gateway settings and the customisation points a host application
// may answer its own way. The library only ever asks KMRpcInterface::sharedInstance().
//
// A host that wants other answers derives from KMRpcInterface, overrides what it needs (every
// operation has the default below) and installs it:
//
//   class MyRpcInterface : public nembril::KMRpcInterface {
//     std::optional<std::string> userId() override { return session.userId(); }
//   };
//   nembril::NetworkServices services;
//   services.rpcInterface = std::make_shared<MyRpcInterface>();
//   nembril::installNetworkServices(services);
//
// Defaults:
//   productId                    settings service getRPCProductId; without the service the
//                                bundle entry "Product ID"; else ""
//   productVersion, userId       nothing
//   storePersistentCookies       false        isHXRPCEnabled            true
//   gatewayURL                   the settings service's RPC gateway completed to end with
//                                "mgw.htm"; nothing when the service answers nothing; without the
//                                service the built-in default gateway (a setting, below)
//   eTagURL                      the gateway with its "mgw.htm" replaced by "rpcetag.html"; else
//                                the built-in default ETag address
//   timeoutInterval              20 s         useAtlasSignMethod        false
//   signKeyForRequest, commonInterceptorClassName, rpcSizeControl: nothing
//   tokenTimestamp               the logging facade's tokenTimestamp (getZRRemoteLogger), else
//                                the current time in milliseconds since 1970
//   willExecuteMethod            does nothing
//   save/get/removePersistentObject   forwarded to the persistence component in force
//                                (installNetworkServices; by default nothing is kept)
//   readPrivateHeadersFromPlist  the bundle entry "Tovra", when a dictionary, becomes
//                                tovraPrivateHeaders (its text entries only: a header is text)
//   registerUniformRpcOperation  the bundle entry "Tovra"."UniformGateway" (read once) as the
//                                gateway of the operation type, in the default config manager
//   every other boolean          false
//
// All operations may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Locks.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace nembril {

struct KMRpcMethod;

/// The built-in default gateway: the reference gateway's default local address. A deployment sets
/// its own with KMRpcSetDefaultGatewayURL (an empty or missing value restores the built-in one).
std::string KMRpcDefaultGatewayURL();
void KMRpcSetDefaultGatewayURL(std::optional<std::string> address);
/// The built-in default ETag address (on the default gateway's host, path "/rpcetag.html").
std::string KMRpcDefaultETagURL();
void KMRpcSetDefaultETagURL(std::optional<std::string> address);

/// A gateway address completed to end with "mgw.htm": as it is when it does, with "mgw.htm"
/// appended after a final "/", with "/mgw.htm" appended otherwise.
std::string KMRpcCompleteGatewayAddress(std::string_view address);
/// The ETag address of a gateway address: "mgw.htm" at its end replaced by "rpcetag.html";
/// nothing when it does not end so.
std::optional<std::string> KMRpcETagAddressForGateway(std::string_view gateway);

/// The key of the retryable map in persistence.
inline constexpr std::string_view kKMRpcRetryableMapKey = "RPCRetryableMapKey";

class KMRpcInterface {
 public:
  /// The interface in force: the host's (installNetworkServices), else the library's own, made
  /// once for the process.
  static std::shared_ptr<KMRpcInterface> sharedInstance();

  KMRpcInterface() = default;
  virtual ~KMRpcInterface() = default;
  KMRpcInterface(const KMRpcInterface&) = delete;
  KMRpcInterface& operator=(const KMRpcInterface&) = delete;

  virtual std::string productId();
  virtual std::optional<std::string> productVersion() { return std::nullopt; }
  virtual std::optional<std::string> userId() { return std::nullopt; }
  virtual bool storePersistentCookies() { return false; }
  virtual bool isHXRPCEnabled() { return true; }
  virtual std::optional<std::string> gatewayURL();
  virtual std::string eTagURL();
  virtual double timeoutInterval() { return 20; }
  virtual bool useAtlasSignMethod() { return false; }
  /// `signKeyForRequest:`: the app key to sign the request with.
  virtual std::optional<std::string> signKeyForRequest(const platform::URLRequest& request) { return std::nullopt; }
  virtual std::optional<std::string> commonInterceptorClassName() { return std::nullopt; }
  virtual std::uint64_t tokenTimestamp();
  /// `willExecuteMethod:params:requestHeaderField:`, at the start of each synchronous call.
  virtual void willExecuteMethod(const KMRpcMethod& method, const platform::Value& params,
                                 platform::Dictionary& requestHeaderField) {}
  /// `savePersistentObject:forKey:user:` and its companions.
  virtual void savePersistentObject(const platform::Value& object, std::string_view key, bool user);
  virtual platform::Value getPersistentObjectForKey(std::string_view key, bool user);
  virtual void removePersistentObjectForKey(std::string_view key, bool user);
  virtual void readPrivateHeadersFromPlist();
  /// `registerUniformRpcOperation:`.
  virtual void registerUniformRpcOperation(std::string_view operationType);
  virtual bool underBackgroundFetch() { return false; }
  virtual bool isBackgroundFetchSwitchOpen() { return false; }
  virtual bool shouldUseSPDYProxy() { return false; }
  virtual bool shouldUseASIProxy() { return false; }
  virtual bool isResourceLogPrint() { return false; }
  virtual bool isSpecialChannelOpen() { return false; }
  virtual bool isSpecialChannelGrayHit() { return false; }
  virtual bool isAddWua() { return false; }
  virtual bool isFetchFilter() { return false; }
  /// `rpcSizeControl:size:isReq:`: an error stops the call (request side) or fails its response.
  virtual std::optional<platform::Error> rpcSizeControl(const KMRpcMethod& method, std::uint64_t size, bool isReq) {
    return std::nullopt;
  }
  virtual bool isLoginRefresh() { return false; }

  /// `tovraPrivateHeaders`: header name -> text, sent with every synchronous call; nothing until
  /// set (or read from the bundle).
  std::shared_ptr<const platform::Dictionary> tovraPrivateHeaders() const;
  void setTovraPrivateHeaders(std::shared_ptr<const platform::Dictionary> headers);

 private:
  mutable platform::Mutex headersMutex_;
  std::shared_ptr<const platform::Dictionary> tovraPrivateHeaders_ GUARDED_BY(headersMutex_);
  std::once_flag uniformGatewayOnce_;
  std::optional<std::string> uniformGateway_;  // written once under uniformGatewayOnce_
};

}  // namespace nembril
