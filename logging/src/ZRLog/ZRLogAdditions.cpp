/*
 * Supplies the identity, language, version and server values that go with logs. Most getters ask a
 * host service first and tell three outcomes apart: an absent answer leads to a local fallback, an
 * answer without a value is passed on as nothing, and a value is returned as it is. The fallbacks
 * come from the bundle, the device or values computed once per process. The config server URL is
 * derived from the log server URL, which is itself built from the host's gateway, so both follow
 * the gateway on each call.
 */
#include "trelwick/ZRLog/ZRLogAdditions.h"

#include <exception>
#include <utility>

#include "host/Answer.h"
#include "host/ZRMobileIdentifier.h"
#include "host/ZRTVLiteSettingService.h"
#include "platform/Bundle.h"
#include "platform/ClassRegistry.h"
#include "platform/Device.h"
#include "platform/Format.h"
#include "platform/NoDestructor.h"
#include "platform/Preferences.h"
#include "platform/Random.h"
#include "platform/Value.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogTypes.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {
namespace {

// An identifier operation asked of the host identifier (service, then shareIdentifier).
template <class Op>
host::Answer<std::string> askIdentifier(Op op) {
  return host::ask(host::getZRMobileIdentifier(), &host::ZRMobileIdentifierService::shareIdentifier).then(op);
}

// The operation runs directly on the settings service, without the intermediate object that
// askIdentifier goes through.
template <class Op>
host::Answer<std::string> askSettings(Op op) {
  return host::ask(host::getTVLiteSettingService(), op);
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first: for a shorter text the subtraction would wrap around and substr
  // would throw std::out_of_range.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A bundle entry as text: a string itself, a number its description; "" for
// anything else, nothing when the entry is missing.
std::optional<std::string> bundleText(std::string_view key) {
  platform::Value entry = platform::Bundle::main().objectForInfoDictionaryKey(key);
  if (entry.isNothing()) return std::nullopt;
  return entry.stringValue();
}

// The once-computed values below are never destroyed: the executor may read
// them while the process exits.

// The "WQDevice" class operation "wqdid", asked once per process.
const std::string& wqdidFallback() {
  // The first caller runs the lambda while concurrent callers wait for it. An empty result is kept
  // too, so the class is not asked again later in the process. An exception leaving the lambda
  // would make the next call run it again, hence the handlers inside.
  static const platform::NoDestructor<std::string> value([]() -> std::string {
    try {
      auto cls = platform::classFromString("WQDevice");
      if (!cls) return {};
      auto answer = cls->callClassOperation("wqdid");
      if (!answer) return {};
      // An answer that is not a string falls through to the empty result below.
      if (const std::string* text = answer->asString()) return *text;
    } catch (const std::exception&) {
      // A failing optional component gives the fallback.
    } catch (...) {
      // Only exceptions not derived from std::exception get here and are reported.
      internal::reportFailure("wqdidFallback");
    }
    return {};
  }());
  return *value;
}

// The hardware machine identifier, read once per process.
const std::string& machineFallback() {
  static const platform::NoDestructor<std::string> value([] {
    std::string machine = platform::Device::machine();
    return machine.empty() ? std::string("Unknown") : machine;
  }());
  return *value;
}

// One UUID for the process, for a host without an identifier service.
const std::string& processUUID() {
  // The static makes repeated calls agree on one identifier; getBrandNewUUID, by contrast, creates
  // one per call.
  static const platform::NoDestructor<std::string> value(platform::createUUIDString());
  return *value;
}

}  // namespace

ZRLogAdditions& ZRLogAdditions::sharedInstance() {
  static platform::NoDestructor<ZRLogAdditions> instance;
  return *instance;
}

std::optional<std::string> ZRLogAdditions::UUID() {
  auto answer = askIdentifier(&host::ZRMobileIdentifier::JXID);
  // The process UUID replaces an absent answer only. A host that answers without a value makes
  // this return nothing, not the fallback.
  if (answer.isAbsent()) return processUUID();
  return answer.toOptional();
}

std::optional<std::string> ZRLogAdditions::WQDID() {
  auto answer = askIdentifier(&host::ZRMobileIdentifier::WQDID);
  if (answer.isAbsent()) return wqdidFallback();
  return answer.toOptional();
}

std::optional<std::string> ZRLogAdditions::clientID() {
  auto answer = askIdentifier(&host::ZRMobileIdentifier::clientId);
  if (answer.isAbsent()) return std::string();
  return answer.toOptional();
}

std::optional<std::string> ZRLogAdditions::deviceModel() {
  auto answer = askIdentifier(&host::ZRMobileIdentifier::deviceModel);
  if (answer.isAbsent()) return machineFallback();
  return answer.toOptional();
}

void ZRLogAdditions::setDeviceModel(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  deviceModel_ = std::move(value);
}

std::optional<std::string> ZRLogAdditions::language() {
  std::optional<std::string> chosen = platform::Preferences::standard().stringForKey(kZRLanguageSettingKey);
  // An empty stored setting counts as no choice, so the system's list is consulted.
  if (chosen && !chosen->empty()) return chosen;
  const std::vector<std::string> languages = platform::Locale::preferredLanguages();
  if (languages.empty()) return std::string("unknown");
  // Only the first preferred language is used: with "en-US" at the front the result is
  // "follow_system_en-US".
  return platform::stringWithFormat("follow_system_%@", languages.front());
}

void ZRLogAdditions::setLanguage(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  language_ = std::move(value);
}

std::optional<std::string> ZRLogAdditions::userID() const {
  // The copy is made under the lock, so a concurrent setUserID cannot change the string while it
  // is being read.
  std::lock_guard lock(mutex_);
  return userID_;
}

void ZRLogAdditions::setUserID(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  userID_ = std::move(value);
}

std::optional<std::string> ZRLogAdditions::logServerURL() {
  auto gateway = askSettings(&host::ZRTVLiteSettingService::getRemoteLogGateway);
  if (gateway.isAbsent()) return std::string();
  // Nothing here and the empty string above stay distinct for callers of this method, but
  // configServerURL treats both as empty.
  if (!gateway) return std::nullopt;
  return logServerURLForGateway(*gateway);
}

void ZRLogAdditions::setLogServerURL(std::optional<std::string> value) { ZRLogSetLogServerURL(std::move(value)); }

std::optional<std::string> ZRLogAdditions::configServerURL() {
  std::optional<std::string> logServer = logServerURL();
  return configServerURLForLogServerURL(logServer.value_or(std::string()));
}

void ZRLogAdditions::setConfigServerURL(std::optional<std::string> value) { ZRLogSetConfigServerURL(std::move(value)); }

std::optional<std::string> ZRLogAdditions::platformID() {
  auto answer = askSettings(&host::ZRTVLiteSettingService::getRemoteLogProductId);
  // A missing entry becomes an empty string, so with an absent service this never returns nothing.
  if (answer.isAbsent()) return bundleText("Product ID").value_or(std::string());
  return answer.toOptional();
}

void ZRLogAdditions::setPlatformID(std::optional<std::string> value) { ZRLogSetPlatformID(std::move(value)); }

std::optional<std::string> ZRLogAdditions::clientVersion() {
  // An entry that is present wins even when its text is empty; only a missing one leads to the
  // composed version.
  if (auto version = bundleText("Product Version")) return version;
  auto& bundle = platform::Bundle::main();
  const platform::Value shortVersion = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString");
  const platform::Value build = bundle.objectForInfoDictionaryKey("CFBundleVersion");
  // A short version of "2.5" and a build of "108" give "2.5.108".
  return platform::stringWithFormat("%@.%@", shortVersion, build);
}

void ZRLogAdditions::setClientVersion(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  clientVersion_ = std::move(value);
}

const std::vector<std::int32_t>& ZRLogAdditions::defaultUploadLogTypes() const {
  // Never destroyed: an executor task may still read it while the process exits.
  static const platform::NoDestructor<std::vector<std::int32_t>> types(std::vector<std::int32_t>{
      kZRLogTypeBehavior, kZRLogTypeCrash, kZRLogTypeAutomation, kZRLogTypeMonitor, kZRLogTypeKeyBizTrace});
  return *types;
}

std::string ZRLogAdditions::getBrandNewUUID() const { return platform::createUUIDString(); }

void ZRLogAdditions::logToFile(std::string_view /*message*/) const {}

// Accepts a bare gateway or a complete log URL. "gw" and "gw/" both become "gw/" followed by the
// path, and a result passed in again comes back unchanged.
std::string ZRLogAdditions::logServerURLForGateway(std::string_view gateway) {
  std::string url(gateway);
  if (endsWith(url, kZRLogServerPath)) return url;
  if (!endsWith(url, "/")) url += '/';
  url += kZRLogServerPath;
  return url;
}

// Swaps the log path at the end for the config path, keeping what precedes it. The suffix check
// also keeps the length subtraction from wrapping; a URL with another ending gives an empty
// string. Results of logServerURLForGateway always pass the check.
std::string ZRLogAdditions::configServerURLForLogServerURL(std::string_view logServerURL) {
  if (!endsWith(logServerURL, kZRLogServerPath)) return std::string();
  std::string url(logServerURL.substr(0, logServerURL.size() - kZRLogServerPath.size()));
  url += kZRLogConfigServerPath;
  return url;
}

}  // namespace trelwick
