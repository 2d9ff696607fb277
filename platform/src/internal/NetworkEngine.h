#pragma once
// Internal: the URL-loading engine. One libcurl multi handle serves every load
// of the process on the thread "platform.network"; connections are kept alive
// in its cache and reused. Clients hear about a load on that thread and hand
// what they deliver to queues and run loops themselves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/URL.h"
#include "platform/URLRequest.h"

namespace platform::internal {

/// Told about one load, on the network thread, in this order: any number of
/// redirects, the final response once, its body in chunks, then the end once.
/// Nothing is told after the load was cancelled and the engine has seen it
/// (a call in progress on the network thread may still complete).
class LoadClient {
 public:
  virtual ~LoadClient() = default;
  virtual void loadWillRedirect(const URL& newURL) {}
  virtual void loadDidReceiveResponse(const URLResponse& response) = 0;
  virtual void loadDidReceiveData(const std::uint8_t* bytes, std::size_t length) = 0;
  /// Nothing on success.
  virtual void loadDidFinish(const std::optional<Error>& error) = 0;
  /// Called after a round of the calls above (the engine tells several at once
  /// when it can): a client that hands events on may batch them until here.
  virtual void loadDidFlush() {}
};

struct LoadOptions {
  /// The CA bundle to verify servers with; nothing: the process-wide setting.
  std::optional<std::string> caBundlePath;
};

class NetworkLoad;

/// Starts loading `request`; the engine keeps `client` until the load ends or is cancelled.
std::shared_ptr<NetworkLoad> startLoad(const URLRequest& request, const LoadOptions& options,
                                       std::shared_ptr<LoadClient> client);
/// Stops the load; its client hears nothing more. Any thread.
void cancelLoad(const std::shared_ptr<NetworkLoad>& load);

void setDefaultCABundlePath(std::optional<std::string> path);
std::optional<std::string> defaultCABundlePath();
void setLoopbackHostNames(std::vector<std::string> names);
std::vector<std::string> loopbackHostNames();

/// An error of the URL-loading domain with the failing URL and a description.
Error makeURLError(long code, const std::optional<URL>& url, std::string_view description = {});

/// Builds the derived fields of a response (MIME type, text encoding, expected length).
URLResponse makeHTTPResponse(std::optional<URL> url, int statusCode, HTTPHeaderFields headers);

}  // namespace platform::internal
