#pragma once
// URL requests and responses.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/URL.h"
#include "platform/Value.h"

namespace platform {

/// Header fields: names compare case-insensitively, insertion order is kept,
/// empty values are allowed (and sent as empty headers).
class HTTPHeaderFields {
 public:
  using Entry = std::pair<std::string, std::string>;

  /// Sets the field, replacing an earlier value in its place (the name keeps its first spelling).
  void set(std::string_view name, std::string_view value);
  /// Adds a value: a field present already gets ", " and the value appended (as the platform joins
  /// repeated fields).
  void add(std::string_view name, std::string_view value);
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  void remove(std::string_view name);
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  /// The fields as a dictionary of strings (names as first spelled).
  Dictionary dictionary() const;

 private:
  std::vector<Entry> entries_;
};

enum class URLRequestCachePolicy {
  UseProtocolCachePolicy = 0,
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
};

struct URLRequest {
  URLRequest() = default;
  explicit URLRequest(URL u) : url(std::move(u)) {}

  std::optional<URL> url;
  std::string httpMethod = "GET";
  HTTPHeaderFields headers;
  /// Nothing means no body (distinct from an empty one).
  std::optional<Bytes> httpBody;
  /// An idle time-out: the load fails with -1001 when no bytes move for this long.
  double timeoutInterval = 60;
  URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
  /// Apply cookies from the shared cookie store and store the cookies of the response.
  bool httpShouldHandleCookies = true;

  void setValue(std::string_view value, std::string_view field) { headers.set(field, value); }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers.get(field); }
};

struct URLResponse {
  std::optional<URL> url;
  /// True for responses of http and https loads.
  bool isHTTP = true;
  int statusCode = 0;
  /// Repeated fields are joined by ", ".
  HTTPHeaderFields headers;
  /// The MIME type of the "Content-Type" field ("text/html"), lower-cased.
  std::optional<std::string> mimeType;
  /// The charset of the "Content-Type" field ("utf-8"), lower-cased.
  std::optional<std::string> textEncodingName;
  /// "Content-Length", or -1 when unknown.
  long long expectedContentLength = -1;
};

enum class URLCacheStoragePolicy { Allowed, AllowedInMemoryOnly, NotAllowed };

struct CachedURLResponse {
  URLResponse response;
  Bytes data;
  Value userInfo;
  URLCacheStoragePolicy storagePolicy = URLCacheStoragePolicy::Allowed;
};

}  // namespace platform
