#include "trelwick/ZRLog/ZRLogUploadSettings.h"

#include <memory>
#include <mutex>
#include <utility>

namespace trelwick {
namespace {

constexpr std::string_view kBuiltInLogGateway = "http://127.0.0.1:8770/";
constexpr std::string_view kBuiltInSecureLogGateway = "https://127.0.0.1:8770/";
constexpr std::string_view kBuiltInTestLogGateway = "http://localhost:8770/";
constexpr std::string_view kBuiltInTestEnvironmentHostMarker = "localhost";

// One replaceable setting with its built-in value.
class Setting {
 public:
  explicit constexpr Setting(std::string_view builtIn) : builtIn_(builtIn) {}

  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_ ? *value_ : std::string(builtIn_);
  }

  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    if (value && value->empty()) value.reset();
    value_ = std::move(value);
  }

 private:
  const std::string_view builtIn_;
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

struct Settings {
  Setting logGateway{kBuiltInLogGateway};
  Setting secureLogGateway{kBuiltInSecureLogGateway};
  Setting testLogGateway{kBuiltInTestLogGateway};
  Setting testEnvironmentHostMarker{kBuiltInTestEnvironmentHostMarker};
};

// Never destroyed: uploads may still read it while the process exits.
Settings& settings() {
  static auto* instance = new Settings();
  return *instance;
}

}  // namespace

std::string ZRLogDefaultLogGatewayURL() { return settings().logGateway.get(); }
void ZRLogSetDefaultLogGatewayURL(std::optional<std::string> url) { settings().logGateway.set(std::move(url)); }

std::string ZRLogDefaultSecureLogGatewayURL() { return settings().secureLogGateway.get(); }
void ZRLogSetDefaultSecureLogGatewayURL(std::optional<std::string> url) {
  settings().secureLogGateway.set(std::move(url));
}

std::string ZRLogTestLogGatewayURL() { return settings().testLogGateway.get(); }
void ZRLogSetTestLogGatewayURL(std::optional<std::string> url) { settings().testLogGateway.set(std::move(url)); }

std::string ZRLogTestEnvironmentHostMarker() { return settings().testEnvironmentHostMarker.get(); }
void ZRLogSetTestEnvironmentHostMarker(std::optional<std::string> marker) {
  settings().testEnvironmentHostMarker.set(std::move(marker));
}

std::string ZRLogGatewayAddressWithPath(std::string_view base, std::string_view path) {
  std::string address(base);
  while (!address.empty() && address.back() == '/') address.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  address += '/';
  address += path;
  return address;
}

}  // namespace trelwick
