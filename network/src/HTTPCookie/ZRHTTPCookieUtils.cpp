#include "nembril/HTTPCookie/ZRHTTPCookieUtils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "ZRHTTPCookieText.h"
#include "host/ZRLogOCWrapper.h"
#include "nembril/Base/KMNetworkConsole.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMRpcConfigManager.h"
#include "nembril/RPC/KMRpcUtils.h"
#include "platform/DispatchQueue.h"
#include "platform/HTTPCookie.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"

namespace nembril {

namespace {

constexpr std::string_view kTraceTag = "Nembril";
constexpr std::string_view kFlagValue = "TRUE";

struct AttributeName {
  std::string_view name;
  bool flag;
};
// The attributes whose names are matched without regard to case, in their stored spelling.
constexpr std::array<AttributeName, 10> kAttributes{{{"Domain", false},
                                                     {"Path", false},
                                                     {"Expires", false},
                                                     {"Max-Age", false},
                                                     {"Secure", true},
                                                     {"HttpOnly", true},
                                                     {"SameSite", false},
                                                     {"Version", false},
                                                     {"Comment", false},
                                                     {"Port", false}}};

const AttributeName* knownAttribute(std::string_view name) {
  for (const AttributeName& attribute : kAttributes) {
    if (internal::asciiEqualsIgnoringCase(attribute.name, name)) return &attribute;
  }
  return nullptr;
}

// "Name" and "Value" hold the cookie's own pair: no attribute may overwrite them.
bool isPairName(std::string_view name) {
  return internal::asciiEqualsIgnoringCase(name, "Name") || internal::asciiEqualsIgnoringCase(name, "Value");
}

// True when the comma about to be read belongs to an "Expires" date: the piece read so far ends
// with "expires=" and a week day ("Wed", "Wednesday").
bool commaInsideExpiresDate(std::string_view piece) {
  const auto semicolon = piece.rfind(';');
  const std::string_view attribute =
      internal::trimCookieBlanks(semicolon == std::string_view::npos ? piece : piece.substr(semicolon + 1));
  const auto equals = attribute.find('=');
  if (equals == std::string_view::npos) return false;
  if (!internal::asciiEqualsIgnoringCase(internal::trimCookieBlanks(attribute.substr(0, equals)), "Expires")) {
    return false;
  }
  const std::string_view day = internal::trimCookieBlanks(attribute.substr(equals + 1));
  return day.size() >= 3 &&
         std::all_of(day.begin(), day.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Names and count of the cookies in saved property dictionaries.
std::string savedNamesText(const std::shared_ptr<platform::Array>& saved) {
  if (!saved) return "(null)";
  std::vector<ZRHTTPCookie> named;
  for (const platform::Value& entry : *saved) {
    platform::Dictionary properties;
    if (const auto dictionary = entry.asDictionary()) {
      const platform::Value name = dictionary->get(platform::kHTTPCookieName);
      if (name.isString()) properties.set(std::string(kZRHTTPCookieName), name);
    }
    named.emplace_back(std::move(properties));
  }
  return ZRHTTPCookieNamesText(named);
}

std::string platformNamesText(const std::vector<platform::HTTPCookie>& cookies) {
  std::string out = std::to_string(cookies.size()) + " (";
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (i > 0) out += ", ";
    out += cookies[i].name();
  }
  return out + ")";
}

void writeTrace(std::string_view line) {
  if (const auto log = host::getZRLogOCWrapper()) log->ZRLogInfo(kTraceTag, "%@", line);
}

struct Once {
  std::atomic<bool> readCookieDone{false};
  std::atomic<bool> terminateSaved{false};
  platform::OnceFlag observersFlag;
  platform::ObserverToken backgroundObserver;
  platform::ObserverToken terminateObserver;
};

Once& once() {
  static platform::NoDestructor<Once> state;
  return *state;
}

}  // namespace

std::optional<std::vector<ZRHTTPCookie>> ZRHTTPCookieUtils::cookiesFromString(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<ZRHTTPCookie> cookies;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && (text[i] != ',' || commaInsideExpiresDate(text.substr(start, i - start)))) continue;
    if (auto cookie = cookieFromString(text.substr(start, i - start))) cookies.push_back(std::move(*cookie));
    start = i + 1;
  }
  return cookies;
}

std::optional<ZRHTTPCookie> ZRHTTPCookieUtils::cookieFromString(std::string_view text) {
  const std::vector<std::string_view> parts = splitAt(text, ';');
  // The cookie's own pair comes first; without a name there is no cookie.
  const auto pairEquals = parts.front().find('=');
  if (pairEquals == std::string_view::npos) return std::nullopt;
  const std::string name = internal::removeCookieBlanks(parts.front().substr(0, pairEquals));
  const std::string value = internal::removeCookieBlanks(parts.front().substr(pairEquals + 1));
  if (name.empty()) return std::nullopt;
  platform::Dictionary properties;
  properties.set(std::string(kZRHTTPCookieName), name);
  properties.set(std::string(kZRHTTPCookieValue), value);
  if (!value.empty() && knownAttribute(name) == nullptr && !isPairName(name)) properties.set(name, value);

  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const auto equals = part.find('=');
    const std::string attributeName = internal::removeCookieBlanks(part.substr(0, equals));
    if (attributeName.empty() || isPairName(attributeName)) continue;
    const AttributeName* known = knownAttribute(attributeName);
    if (known != nullptr && known->flag) {
      properties.set(std::string(known->name), kFlagValue);
      continue;
    }
    if (equals == std::string_view::npos) continue;  // a flag this store does not know
    const std::string key = known != nullptr ? std::string(known->name) : attributeName;
    // A date keeps the blanks between its words; every other value loses its blanks.
    const std::string attributeValue = key == kZRHTTPCookieExpires
                                           ? std::string(internal::trimCookieBlanks(part.substr(equals + 1)))
                                           : internal::removeCookieBlanks(part.substr(equals + 1));
    if (attributeValue.empty()) continue;
    properties.set(key, attributeValue);
  }
  return ZRHTTPCookie(std::move(properties));
}

void ZRHTTPCookieUtils::saveCookie(std::string_view tag) {
  const auto config = KMRpcConfigManager::defaultManager().configForScope(KMRpcConfigScopeGlobal);
  if (!config || !config->gatewayURL) return;
  const platform::URL& gateway = *config->gatewayURL;
  const std::vector<platform::HTTPCookie> cookies = platform::HTTPCookieStorage::shared().cookiesForURL(gateway);
  const std::string names = platformNamesText(cookies);
  KMConsolePrint("cookies save rpc:%@", names);
  const std::string& host = gateway.host();
  if (!host.empty() && !cookies.empty()) {
    platform::Array saved;
    saved.reserve(cookies.size());
    for (const platform::HTTPCookie& cookie : cookies) saved.emplace_back(cookie.properties());
    platform::Dictionary entry;
    entry.set("Set-Cookie", platform::Value(std::move(saved)));
    entry.set("host", host);
    KMRpcInterface::sharedInstance()->savePersistentObject(platform::Value(std::move(entry)), kZRRpcCookieKey, false);
  }
  writeTrace(platform::stringWithFormat("tag:%@,save cookies:%@,host:%@", tag, names, host));
}

long ZRHTTPCookieUtils::setReadCookie(const std::shared_ptr<KMRpcConfig>& config) {
  long code = kZRReadCookieRestored;
  std::shared_ptr<platform::Array> saved;
  std::vector<platform::HTTPCookie> restored;
  [&] {
    if (!config || !config->gatewayURL) {
      code = kZRReadCookieNoGateway;
      return;
    }
    const platform::URL& gateway = *config->gatewayURL;
    const auto interface = KMRpcInterface::sharedInstance();
    const platform::Value stored = interface->getPersistentObjectForKey(kZRRpcCookieKey, false);
    const auto entry = stored.asDictionary();
    if (!entry) {
      code = kZRReadCookieNothingSaved;
      return;
    }
    saved = entry->get("Set-Cookie").asArray();
    const platform::Value savedHost = entry->get("host");
    if (gateway.host().empty() || !savedHost.isString()) {
      code = kZRReadCookieNoHost;
      return;
    }
    if (!internal::asciiEqualsIgnoringCase(*savedHost.asString(), gateway.host())) {
      interface->removePersistentObjectForKey(kZRRpcCookieKey, false);
      code = kZRReadCookieHostMismatch;
      return;
    }
    if (saved) {
      for (const platform::Value& properties : *saved) {
        const auto dictionary = properties.asDictionary();
        if (!dictionary) continue;
        // Cookies that have expired meanwhile make no platform cookie.
        if (auto cookie = platform::HTTPCookie::cookieWithProperties(*dictionary))
          restored.push_back(std::move(*cookie));
      }
    }
    platform::HTTPCookieStorage::shared().setCookies(restored, gateway, std::nullopt);
  }();
  const std::string savedNames = savedNamesText(saved);
  const std::string restoredNames = platformNamesText(restored);
  KMConsolePrint("cookiesProp:%@,rcookies:%@,res:%ld", savedNames, restoredNames, code);
  writeTrace(platform::stringWithFormat("set cookiesProp:%@,rcookies:%@,res:%ld", savedNames, restoredNames, code));
  return code;
}

void ZRHTTPCookieUtils::removeReuseCookie() {
  KMRpcInterface::sharedInstance()->removePersistentObjectForKey(kZRRpcCookieKey, false);
  writeTrace("removeReuseCookie");
  KMConsoleWrite("removeReuseCookie");
}

std::optional<long> ZRHTTPCookieUtils::setReadCookieOncePerProcess(const std::shared_ptr<KMRpcConfig>& config) {
  if (once().readCookieDone.exchange(true)) return std::nullopt;
  return setReadCookie(config);
}

void ZRHTTPCookieUtils::saveCookieOnApplicationEvents() {
  Once& state = once();
  platform::callOnce(state.observersFlag, [&state] {
    auto& center = platform::NotificationCenter::defaultCenter();
    state.backgroundObserver = center.addObserver(
        std::string(platform::kApplicationDidEnterBackgroundNotification), [](const platform::Notification&) {
          if (!KMRpcUtils::storageCookie()) return;
          platform::DispatchQueue::global(platform::QueuePriority::Default)->async([] { saveCookie("bg"); });
        });
    state.terminateObserver = center.addObserver(
        std::string(platform::kApplicationWillTerminateNotification), [](const platform::Notification&) {
          if (!KMRpcUtils::storageCookie() || once().terminateSaved.exchange(true)) return;
          saveCookie("term");
        });
  });
}

}  // namespace nembril
