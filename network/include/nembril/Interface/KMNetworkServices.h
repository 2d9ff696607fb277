#pragma once
// The one set-up call through which a host application wires in the outside components the
// network library calls, beside host::installHostServices:
//
//   nembril::NetworkServices services;
//   services.localization = std::make_shared<MyTranslations>();
//   services.persistence = std::make_shared<MyKeychainStore>();
//   nembril::installNetworkServices(services);
//
// installNetworkServices replaces the whole set; a field left empty means the default stand-in
// serves:
//   rpcInterface   KMRpcInterface::sharedInstance(): the library's own answers (the table of
//                  defaults in KMRpcInterface.h);
//   persistence    what KMRpcInterface's persistence operations use: nothing is kept;
//   localization   getMultilanguageRes: the default text given;
//   httpDNS        KMRpcUtils::hostToIP: the class "HTTPDNS" of the platform class registry, if
//                  one is registered, else the host itself.
// To change one later, start from currentNetworkServices(). New components join as new fields.
//
// Thread-safe: install from any thread at any time. Every use reads the set in force at that
// moment; a caller already holding a component keeps it alive.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace nembril {

class KMRpcInterface;
class KMJsonEncoder;
class KMJsonDecoder;

/// `getMultilanguageRes`: the localised text for a key of a bundle.
class KMMultilanguageService {
 public:
  virtual ~KMMultilanguageService() = default;
  /// The text for `key` in `bundle`; `defaultText` when there is no translation.
  virtual std::string getMultilanguageRes(std::string_view bundle, std::string_view key,
                                          std::string_view defaultText) = 0;
};

/// Where KMRpcInterface keeps persistent objects (the retryable map, cookies, cached responses).
/// `user` tells objects kept per signed-in user from the others.
class KMRpcPersistence {
 public:
  virtual ~KMRpcPersistence() = default;
  virtual void savePersistentObject(const platform::Value& object, std::string_view key, bool user) = 0;
  /// The object, or nothing.
  virtual platform::Value getPersistentObjectForKey(std::string_view key, bool user) = 0;
  virtual void removePersistentObjectForKey(std::string_view key, bool user) = 0;
};

/// The address service behind KMRpcUtils::hostToIP.
class KMHTTPDNSService {
 public:
  virtual ~KMHTTPDNSService() = default;
  /// The address to use for `host`, or nothing to use the host itself.
  virtual std::optional<std::string> ipForHost(std::string_view host) = 0;
};

struct NetworkServices {
  std::shared_ptr<KMRpcInterface> rpcInterface;
  std::shared_ptr<KMRpcPersistence> persistence;
  std::shared_ptr<KMMultilanguageService> localization;
  std::shared_ptr<KMHTTPDNSService> httpDNS;
  /// KMJsonEncoder::encoder(). Empty: the stand-in (standardJsonEncoder, KMJsonEncoder.h).
  std::shared_ptr<KMJsonEncoder> jsonEncoder;
  /// KMJsonDecoder::decoder(). Empty: the stand-in (standardJsonDecoder, KMJsonDecoder.h).
  std::shared_ptr<KMJsonDecoder> jsonDecoder;
};

/// Makes `services` the set in force.
void installNetworkServices(NetworkServices services);

/// A copy of the set in force as installed (empty fields: the stand-ins serve).
NetworkServices currentNetworkServices();

/// Puts every stand-in back.
void resetNetworkServicesForTesting();

/// The component in force: the installed one, else the stand-in (never null).
std::shared_ptr<KMRpcPersistence> networkPersistence();
std::shared_ptr<KMMultilanguageService> networkLocalization();
std::shared_ptr<KMHTTPDNSService> networkHTTPDNS();

/// The stand-in of httpDNS: asks the registered class "HTTPDNS" (class operation
/// "sharedInstanceManage" answers the manager object; its instance operation "getOriginByHost"
/// with the host answers a dictionary whose "ip" entry is the address).
std::shared_ptr<KMHTTPDNSService> classRegistryHTTPDNS();

/// The bundle name the library's texts are asked under.
inline constexpr std::string_view kNembrilResourceBundle = "Nembril";

/// getMultilanguageRes of the service in force with the bundle "Nembril"; never throws (a failing
/// service gives the default text).
std::string KMLocalizedString(std::string_view key, std::string_view defaultText);

}  // namespace nembril
