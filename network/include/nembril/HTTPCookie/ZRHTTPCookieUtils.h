#pragma once
// The cookie parser of the library's own store, and the keeping of the platform store's gateway
// cookies across runs.
//
// Parsing: a "Set-Cookie" text is cut into cookies at every ",", except the comma that follows
// the week day of an "Expires" date; each piece is cut into attributes at ";"; blanks are removed
// from names and values (an "Expires" date keeps the blanks between its words). The first
// attribute is the cookie's own pair: a piece whose first attribute has no name ("=x", or the
// words of a date cut off by a stray comma) makes no cookie; the value may be empty ("SID=").
// Attribute names are matched without regard to case. See ZRHTTPCookie.h for what the parser
// leaves to the response's host.
//
// Persistence: the platform store's cookies for the gateway of the global configuration are saved
// under "RpcCookieKey" as {"Set-Cookie": [property dictionary, ...], "host": gateway host} and
// restored into the platform store once per process. Traces print cookie names and counts only.
//
// All operations may be called from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nembril/HTTPCookie/ZRHTTPCookie.h"
#include "nembril/RPC/KMRpcConfig.h"

namespace nembril {

/// The persistence key of the saved gateway cookies (kept with `user` off).
inline constexpr std::string_view kZRRpcCookieKey = "RpcCookieKey";

/// Result codes of setReadCookie.
inline constexpr long kZRReadCookieRestored = 0;
inline constexpr long kZRReadCookieNoGateway = 1;
inline constexpr long kZRReadCookieNothingSaved = 2;
inline constexpr long kZRReadCookieNoHost = 3;
inline constexpr long kZRReadCookieHostMismatch = 4;

class ZRHTTPCookieUtils {
 public:
  /// `cookiesFromString:`: the cookies of a "Set-Cookie" text, in order; nothing for an empty text.
  static std::optional<std::vector<ZRHTTPCookie>> cookiesFromString(std::string_view text);
  /// `cookieFromString:`: one piece; nothing when its first attribute has no name.
  static std::optional<ZRHTTPCookie> cookieFromString(std::string_view text);

  /// `saveCookie:`: saves the platform store's cookies for the gateway of the default manager's
  /// global configuration ("bg" on entering the background, "term" on termination). Nothing is
  /// saved without a gateway, a gateway host or cookies.
  static void saveCookie(std::string_view tag);
  /// `setReadCookie:`: restores the saved cookies into the platform store when they were saved for
  /// the configuration's gateway host; returns a code above. A saved entry of another host is
  /// removed (4).
  static long setReadCookie(const std::shared_ptr<KMRpcConfig>& config);
  /// `removeReuseCookie`: forgets the saved cookies.
  static void removeReuseCookie();

  /// setReadCookie, the first time it is called in the process (its code); nothing afterwards.
  /// For the client, when it sets the global configuration with cookie storage on.
  static std::optional<long> setReadCookieOncePerProcess(const std::shared_ptr<KMRpcConfig>& config);
  /// Saves the cookies on the application's notifications from now on, while KMRpcUtils
  /// storageCookie is on at the time: on entering the background, saveCookie "bg" on the global
  /// queue of default priority; on termination, saveCookie "term" on the notifying thread, once
  /// per process. Calling it again changes nothing.
  static void saveCookieOnApplicationEvents();
};

}  // namespace nembril
