#pragma once
// Plain fakes of the network library's outside components for tests. Fill the public fields
// before installing; install with nembril::installNetworkServices.
//
//   auto persistence = std::make_shared<nembril::testing::FakePersistence>();
//   nembril::NetworkServices services;
//   services.persistence = persistence;
//   nembril::installNetworkServices(services);

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nembril/Interface/KMNetworkServices.h"
#include "platform/Value.h"

namespace nembril::testing {

/// Keeps objects in memory and records every save.
class FakePersistence final : public KMRpcPersistence {
 public:
  struct Save {
    std::string key;
    bool user = false;
    platform::Value object;
  };

  /// Runs inside savePersistentObject, after the save is recorded (to act during a save).
  std::function<void(const Save&)> onSave;

  void savePersistentObject(const platform::Value& object, std::string_view key, bool user) override {
    Save save{std::string(key), user, object.deepCopy()};
    std::function<void(const Save&)> hook;
    {
      std::lock_guard lock(mutex_);
      objects_[{save.key, user}] = save.object;
      saves_.push_back(save);
      hook = onSave;
    }
    if (hook) hook(save);
  }
  platform::Value getPersistentObjectForKey(std::string_view key, bool user) override {
    std::lock_guard lock(mutex_);
    const auto found = objects_.find({std::string(key), user});
    return found == objects_.end() ? platform::Value() : found->second.deepCopy();
  }
  void removePersistentObjectForKey(std::string_view key, bool user) override {
    std::lock_guard lock(mutex_);
    objects_.erase({std::string(key), user});
  }

  /// Stores an object as if an earlier run had saved it (not recorded as a save).
  void preset(std::string key, bool user, platform::Value object) {
    std::lock_guard lock(mutex_);
    objects_[{std::move(key), user}] = std::move(object);
  }
  std::vector<Save> saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, bool>, platform::Value> objects_;
  std::vector<Save> saves_;
};

/// Answers the texts of `translations` (key -> text), the default text for any other key, and
/// records the bundles asked.
class FakeLocalization final : public KMMultilanguageService {
 public:
  std::map<std::string, std::string, std::less<>> translations;

  std::string getMultilanguageRes(std::string_view bundle, std::string_view key,
                                  std::string_view defaultText) override {
    std::lock_guard lock(mutex_);
    bundles_.emplace_back(bundle);
    const auto found = translations.find(key);
    return found == translations.end() ? std::string(defaultText) : found->second;
  }
  std::vector<std::string> bundles() const {
    std::lock_guard lock(mutex_);
    return bundles_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> bundles_;
};

/// Answers the addresses of `addresses` (host -> address), nothing for any other host.
class FakeHTTPDNS final : public KMHTTPDNSService {
 public:
  std::map<std::string, std::string, std::less<>> addresses;

  std::optional<std::string> ipForHost(std::string_view host) override {
    const auto found = addresses.find(host);
    if (found == addresses.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace nembril::testing
