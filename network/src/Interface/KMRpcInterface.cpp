/*
 * Answers the RPC layer's questions about addresses, product id, stored objects and private
 * headers. Most answers come from a host service first and fall back to the main bundle, a
 * settable default or the clock when that service gives none. The ETag address is derived from the
 * gateway address, so the two normally change together. Storage calls pass straight through to the
 * installed persistence service.
 */
#include "nembril/Interface/KMRpcInterface.h"

#include <cmath>
#include <utility>

#include "host/Answer.h"
#include "host/ZRRemoteLoggerInterface.h"
#include "host/ZRTVLiteSettingService.h"
#include "nembril/Base/KMNetworkConsole.h"
#include "nembril/Interface/KMNetworkServices.h"
#include "nembril/RPC/KMRpcConfigManager.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/NoDestructor.h"

namespace nembril {

namespace {

constexpr std::string_view kGatewayPath = "mgw.htm";
constexpr std::string_view kETagPath = "rpcetag.html";
constexpr std::string_view kTovraInfoKey = "Tovra";
constexpr std::string_view kUniformGatewayKey = "UniformGateway";
constexpr std::string_view kProductIdInfoKey = "Product ID";

// A settable address with a built-in value.
class AddressSetting {
 public:
  // The view is kept without a copy, so the text has to outlive the setting; the string literals
  // used below do.
  explicit AddressSetting(std::string_view builtIn) : builtIn_(builtIn) {}
  std::string get() const {
    platform::MutexLock lock(mutex_);
    return value_ ? *value_ : std::string(builtIn_);
  }
  void set(std::optional<std::string> value) {
    platform::MutexLock lock(mutex_);
    // Null and empty text both bring the built-in address back.
    value_ = value && !value->empty() ? std::move(value) : std::nullopt;
  }

 private:
  const std::string_view builtIn_;
  mutable platform::Mutex mutex_;
  std::optional<std::string> value_ GUARDED_BY(mutex_);
};

// The reference gateway's default local address.
AddressSetting& defaultGateway() {
  static platform::NoDestructor<AddressSetting> setting("http://127.0.0.1:8770/mgw.htm");
  return *setting;
}
AddressSetting& defaultETag() {
  static platform::NoDestructor<AddressSetting> setting("http://127.0.0.1:8770/rpcetag.html");
  return *setting;
}

bool endsWith(std::string_view text, std::string_view tail) {
  // The length test comes first: without it the subtraction would wrap round for a text shorter
  // than the tail.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string KMRpcDefaultGatewayURL() { return defaultGateway().get(); }
void KMRpcSetDefaultGatewayURL(std::optional<std::string> address) { defaultGateway().set(std::move(address)); }
std::string KMRpcDefaultETagURL() { return defaultETag().get(); }
void KMRpcSetDefaultETagURL(std::optional<std::string> address) { defaultETag().set(std::move(address)); }

std::string KMRpcCompleteGatewayAddress(std::string_view address) {
  std::string completed(address);
  if (endsWith(completed, kGatewayPath)) return completed;
  if (!completed.empty() && completed.back() == '/') return completed.append(kGatewayPath);
  return completed.append("/").append(kGatewayPath);
}

// Swaps the last part: host/app/mgw.htm becomes host/app/rpcetag.html. An address with another
// ending gives nothing, and eTagURL() then uses the default.
std::optional<std::string> KMRpcETagAddressForGateway(std::string_view gateway) {
  if (!endsWith(gateway, kGatewayPath)) return std::nullopt;
  std::string address(gateway.substr(0, gateway.size() - kGatewayPath.size()));
  return address.append(kETagPath);
}

std::shared_ptr<KMRpcInterface> KMRpcInterface::sharedInstance() {
  // The installed interface is looked up on every call, so one installed later takes over from the
  // built-in object, which is made only when first needed.
  if (auto installed = currentNetworkServices().rpcInterface) return installed;
  static platform::NoDestructor<std::shared_ptr<KMRpcInterface>> own(std::make_shared<KMRpcInterface>());
  return *own;
}

std::string KMRpcInterface::productId() {
  const auto answer = host::ask(host::getTVLiteSettingService(), &host::ZRTVLiteSettingService::getRPCProductId);
  // An absent answer and an answer without a value differ: only the first falls through to the
  // bundle, while the second gives empty text.
  if (!answer.isAbsent()) return answer.valueOr("");
  const platform::Value entry = platform::Bundle::main().objectForInfoDictionaryKey(kProductIdInfoKey);
  return entry.isString() ? *entry.asString() : std::string();
}

std::optional<std::string> KMRpcInterface::gatewayURL() {
  const auto answer = host::ask(host::getTVLiteSettingService(), &host::ZRTVLiteSettingService::getRPCGateway);
  // There are three outcomes: no answer from the host gives the default address, an answer without
  // a value gives no gateway at all, and a text is completed with the gateway path.
  if (answer.isAbsent()) return KMRpcDefaultGatewayURL();
  if (!answer) return std::nullopt;
  return KMRpcCompleteGatewayAddress(*answer);
}

std::string KMRpcInterface::eTagURL() {
  // The default is used both when there is no gateway and when its address does not end in the
  // gateway path, which an address set as the default may not.
  if (const auto gateway = gatewayURL()) {
    if (auto address = KMRpcETagAddressForGateway(*gateway)) return *address;
  }
  return KMRpcDefaultETagURL();
}

std::uint64_t KMRpcInterface::tokenTimestamp() {
  const auto answer = host::ask(host::getZRRemoteLogger(), &host::ZRRemoteLoggerInterface::tokenTimestamp);
  if (answer) return *answer;
  // The clock value is multiplied by 1000 and rounded down: 12.3456 gives 12345.
  return static_cast<std::uint64_t>(std::floor(platform::wallTime() * 1000));
}

void KMRpcInterface::savePersistentObject(const platform::Value& object, std::string_view key, bool user) {
  // The service is fetched for each call, so objects go to whichever one is installed at that
  // moment. With none installed, the default keeps nothing.
  networkPersistence()->savePersistentObject(object, key, user);
}

platform::Value KMRpcInterface::getPersistentObjectForKey(std::string_view key, bool user) {
  return networkPersistence()->getPersistentObjectForKey(key, user);
}

void KMRpcInterface::removePersistentObjectForKey(std::string_view key, bool user) {
  networkPersistence()->removePersistentObjectForKey(key, user);
}

void KMRpcInterface::readPrivateHeadersFromPlist() {
  const platform::Value tovra = platform::Bundle::main().objectForInfoDictionaryKey(kTovraInfoKey);
  const auto entries = tovra.asDictionary();
  // Without a dictionary in the bundle, headers that were set earlier stay in force.
  if (!entries) return;
  // Only text can be a header: other values are left out.
  auto headers = std::make_shared<platform::Dictionary>();
  for (const auto& [name, value] : *entries) {
    if (value.isString()) headers->set(name, value);
  }
  // The dictionary is filled completely before it is published, so readers on other threads do not
  // see it half built.
  setTovraPrivateHeaders(std::move(headers));
}

void KMRpcInterface::registerUniformRpcOperation(std::string_view operationType) {
  // The bundle is read once for this object, by the first caller; others arriving meanwhile wait.
  // uniformGateway_ is then read without a lock, because call_once makes the write visible to
  // them.
  std::call_once(uniformGatewayOnce_, [this] {
    const platform::Value tovra = platform::Bundle::main().objectForInfoDictionaryKey(kTovraInfoKey);
    const platform::Value gateway =
        tovra.isDictionary() ? tovra.asDictionary()->get(kUniformGatewayKey) : platform::Value();
    KMConsolePrint("UniformRpcGateway: %@", gateway);
    if (gateway.isString()) uniformGateway_ = *gateway.asString();
  });
  // Without a gateway text in the bundle no configuration is registered and the operation keeps
  // the one it has.
  if (!uniformGateway_) return;
  auto config = std::make_shared<KMRpcConfig>();
  config->operationType = std::string(operationType);
  config->gatewayURL = platform::URL::parse(*uniformGateway_);
  // The configuration is registered for the thread scope, so it matters which thread makes this
  // call.
  KMRpcConfigManager::defaultManager().setConfig(std::move(config), KMRpcConfigScopeThread);
}

std::shared_ptr<const platform::Dictionary> KMRpcInterface::tovraPrivateHeaders() const {
  platform::MutexLock lock(headersMutex_);
  // The caller shares a dictionary it cannot change. A later setTovraPrivateHeaders() swaps the
  // pointer and leaves the dictionary already handed out as it was.
  return tovraPrivateHeaders_;
}

void KMRpcInterface::setTovraPrivateHeaders(std::shared_ptr<const platform::Dictionary> headers) {
  platform::MutexLock lock(headersMutex_);
  tovraPrivateHeaders_ = std::move(headers);
}

}  // namespace nembril
