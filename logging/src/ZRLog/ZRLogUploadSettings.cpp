/*
 * Holds the log upload and configuration addresses, plus a test host marker, as process-wide texts
 * that can be replaced at run time. Each exported getter and setter pair forwards to one lazily
 * built setting with its own lock, so the pairs can be called from any thread in any order. A
 * getter returns the replacement if one is set, else the built-in text. The joining function at
 * the end reads none of these settings.
 */
#include "trelwick/ZRLog/ZRLogUploadSettings.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"

#include <mutex>
#include <string_view>
#include <utility>

namespace trelwick {
namespace {

// A settable text with a built-in value.
class StringSetting {
 public:
  explicit StringSetting(std::string_view builtIn) : builtIn_(builtIn) {}
  std::string get() const {
    platform::MutexLock lock(mutex_);
    // The copy is made while the lock is held, so a later set cannot change text a caller already
    // has.
    return value_ ? *value_ : std::string(builtIn_);
  }
  void set(std::optional<std::string> value) {
    platform::MutexLock lock(mutex_);
    // An empty text counts as no value: either one drops the replacement and brings the built-in
    // text back.
    value_ = value && !value->empty() ? std::move(value) : std::nullopt;
  }

 private:
  // Only a view, so the text passed in must outlive the setting; the string literals below do.
  const std::string_view builtIn_;
  mutable platform::Mutex mutex_;
  std::optional<std::string> value_ GUARDED_BY(mutex_);
};

// Never destroyed: read from any thread until the process ends.
#define TRELWICK_SETTING(name, builtIn)                            \
  StringSetting& name() {                                          \
    static platform::NoDestructor<StringSetting> setting(builtIn); \
    return *setting;                                               \
  }

TRELWICK_SETTING(defaultLogGateway, "http://127.0.0.1:8770/")
TRELWICK_SETTING(secureLogGateway, "https://127.0.0.1:8770/")
TRELWICK_SETTING(testLogGateway, "http://localhost:8770/")
TRELWICK_SETTING(testHostMarker, "localhost")
TRELWICK_SETTING(defaultConfigServerURL, "http://127.0.0.1:8770/loggw/logConfig.do")
TRELWICK_SETTING(defaultSecureConfigServerURL, "https://127.0.0.1:8770/loggw/logConfig.do")

#undef TRELWICK_SETTING

}  // namespace

// Locks are per setting, so changing two addresses is not one atomic step for a concurrent reader.
std::string ZRLogDefaultLogGateway() { return defaultLogGateway().get(); }
void ZRLogSetDefaultLogGateway(std::optional<std::string> address) { defaultLogGateway().set(std::move(address)); }
std::string ZRLogSecureLogGateway() { return secureLogGateway().get(); }
void ZRLogSetSecureLogGateway(std::optional<std::string> address) { secureLogGateway().set(std::move(address)); }
std::string ZRLogTestLogGateway() { return testLogGateway().get(); }
void ZRLogSetTestLogGateway(std::optional<std::string> address) { testLogGateway().set(std::move(address)); }
std::string ZRLogTestEnvironmentHostMarker() { return testHostMarker().get(); }
void ZRLogSetTestEnvironmentHostMarker(std::optional<std::string> marker) { testHostMarker().set(std::move(marker)); }
std::string ZRLogDefaultConfigServerURL() { return defaultConfigServerURL().get(); }
void ZRLogSetDefaultConfigServerURL(std::optional<std::string> url) { defaultConfigServerURL().set(std::move(url)); }
std::string ZRLogDefaultSecureConfigServerURL() { return defaultSecureConfigServerURL().get(); }
void ZRLogSetDefaultSecureConfigServerURL(std::optional<std::string> url) {
  defaultSecureConfigServerURL().set(std::move(url));
}

// Joins with exactly one slash: "base//" and "/a/b" give "base/a/b". Slashes at the end of the
// path stay.
std::string ZRLogGatewayAddressWithPath(std::string_view base, std::string_view path) {
  std::string address(base);
  while (!address.empty() && address.back() == '/') address.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Added even for an empty path, so "base" alone becomes "base/".
  address += '/';
  address += path;
  return address;
}

}  // namespace trelwick
