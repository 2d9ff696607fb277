/*
 * Holds the set of services that the application installs for the network code and hands them out
 * one by one, with a default where none is installed. The set sits behind one mutex and is looked
 * up on each request, so an installation takes effect from the next lookup. Callers get shared
 * pointers and can go on using a service after it has been replaced.
 */
#include "nembril/Interface/KMNetworkServices.h"

#include <exception>
#include <utility>

#include "nembril/Interface/KMRpcInterface.h"
#include "platform/ClassRegistry.h"
#include "platform/Diagnostics.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"

namespace nembril {

namespace {

struct ServicesState {
  platform::Mutex mutex;
  NetworkServices services GUARDED_BY(mutex);
};

ServicesState& state() {
  static platform::NoDestructor<ServicesState> instance;
  return *instance;
}

// Saves are dropped and reads give an empty value, so callers need no null check when nothing is
// installed.
class NoPersistence final : public KMRpcPersistence {
 public:
  void savePersistentObject(const platform::Value&, std::string_view, bool) override {}
  platform::Value getPersistentObjectForKey(std::string_view, bool) override { return {}; }
  void removePersistentObjectForKey(std::string_view, bool) override {}
};

class DefaultTexts final : public KMMultilanguageService {
 public:
  std::string getMultilanguageRes(std::string_view, std::string_view, std::string_view defaultText) override {
    return std::string(defaultText);
  }
};

constexpr std::string_view kHTTPDNSClassName = "HTTPDNS";

class RegistryHTTPDNS final : public KMHTTPDNSService {
 public:
  // The class is looked up by name on each call, so it may be absent or registered late. A missing
  // class, manager, answer or "ip" text gives nothing instead of an error.
  std::optional<std::string> ipForHost(std::string_view host) override {
    const auto dns = platform::classFromString(kHTTPDNSClassName);
    if (!dns) return std::nullopt;
    const std::optional<platform::Value> manager = dns->callClassOperation("sharedInstanceManage");
    if (!manager || !manager->isObject()) return std::nullopt;
    const std::optional<platform::Value> origin =
        dns->callInstanceOperation(*manager->asObject(), "getOriginByHost", {platform::Value(host)});
    if (!origin || !origin->isDictionary()) return std::nullopt;
    const platform::Value ip = origin->asDictionary()->get("ip");
    if (!ip.isString()) return std::nullopt;
    return *ip.asString();
  }
};

// The field pointer picks the slot to read. The default is made on first need, outside the lock,
// and then shared; each pair of T and Default has its own.
template <class T, class Default>
std::shared_ptr<T> inForce(std::shared_ptr<T> NetworkServices::*field) {
  {
    ServicesState& s = state();
    platform::MutexLock lock(s.mutex);
    if (s.services.*field) return s.services.*field;
  }
  static platform::NoDestructor<std::shared_ptr<T>> standIn(std::make_shared<Default>());
  return *standIn;
}

}  // namespace

// The whole set is replaced, not merged: a field left null goes back to its default.
void installNetworkServices(NetworkServices services) {
  ServicesState& s = state();
  platform::MutexLock lock(s.mutex);
  s.services = std::move(services);
}

NetworkServices currentNetworkServices() {
  ServicesState& s = state();
  platform::MutexLock lock(s.mutex);
  return s.services;
}

void resetNetworkServicesForTesting() { installNetworkServices({}); }

std::shared_ptr<KMRpcPersistence> networkPersistence() {
  return inForce<KMRpcPersistence, NoPersistence>(&NetworkServices::persistence);
}

std::shared_ptr<KMMultilanguageService> networkLocalization() {
  return inForce<KMMultilanguageService, DefaultTexts>(&NetworkServices::localization);
}

std::shared_ptr<KMHTTPDNSService> networkHTTPDNS() {
  return inForce<KMHTTPDNSService, RegistryHTTPDNS>(&NetworkServices::httpDNS);
}

// Passes over an installed DNS service, unlike networkHTTPDNS(), and goes to the class registry
// directly.
std::shared_ptr<KMHTTPDNSService> classRegistryHTTPDNS() {
  static platform::NoDestructor<std::shared_ptr<KMHTTPDNSService>> dns(std::make_shared<RegistryHTTPDNS>());
  return *dns;
}

std::string KMLocalizedString(std::string_view key, std::string_view defaultText) {
  try {
    return networkLocalization()->getMultilanguageRes(kNembrilResourceBundle, key, defaultText);
  } catch (...) {
    // A service that throws costs only the translation: the exception is reported and the caller
    // still gets its default text.
    platform::reportTaskException("getMultilanguageRes", std::current_exception());
    return std::string(defaultText);
  }
}

}  // namespace nembril
