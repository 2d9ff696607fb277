#pragma once
// The description of one remote method that a caller hands to the client.

#include <cstdint>
#include <optional>
#include <string>

namespace nembril {

/// `cacheStrategy` values.
inline constexpr std::int64_t kKMRpcCacheNone = 0;
inline constexpr std::int64_t kKMRpcCacheStore = 1;
inline constexpr std::int64_t kKMRpcCacheStoreForUser = 2;
inline constexpr std::int64_t kKMRpcCacheAnswerFromStore = 3;
inline constexpr std::int64_t kKMRpcCacheAnswerFromUserStore = 4;

/// A plain record; `signCheck` is on by default, every other flag off, numbers 0, texts nothing.
struct KMRpcMethod {
  /// The remote operation: the "Operation-Type" header, the key of per-type configurations, of
  /// the retryable map and of cache keys.
  std::optional<std::string> operationType;
  /// Carried only (the name of the result class).
  std::optional<std::string> resultClass;
  /// The result's class name, possibly wrapped as a type encoding (@"Name"); nothing: the result
  /// is returned as JSON text.
  std::optional<std::string> returnType;
  /// The element class handed to the JSON decoder for collection results.
  std::optional<std::string> elementClass;
  bool checkLogin = false;
  /// Sign the request; when off a form-encoded request carries a "Ts" header.
  bool signCheck = true;
  /// Form-encoded requests add the headers "zrdid" and "orsausergw".
  bool isOrsaUserGWMethod = false;
  /// The "zrdid" header ("" when nothing).
  std::optional<std::string> zrdid;
  /// 0 no cache, 1/2 store the response (user off/on), 3/4 answer from the store without calling.
  std::int64_t cacheStrategy = kKMRpcCacheNone;
  /// The operation may be sent again.
  bool retryable = false;
  /// Seconds; below 1.0 the library's requestTimeout applies.
  double timeoutInterval = 0;
  bool isIgnoreNetStatus = false;
  bool isSpecialChannelRPC = false;
  /// Request and response bodies are raw bytes, handled like protocol buffers.
  bool isNSData = false;
  /// A login call, subject to login-refresh sequencing.
  bool isLoginRPC = false;

  /// `returnType` with every "@" and double quote removed: the class to decode into; nothing
  /// when `returnType` is nothing.
  std::optional<std::string> returnClassName() const;
};

}  // namespace nembril
