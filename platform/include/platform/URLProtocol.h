#pragma once
// URL protocols: a loader of the host's own that serves a request outside the
// platform's URL loading and reports to its client through the four client
// operations, as the platform's URL connection reports to its delegate.
//
//   platform::registerURLProtocolClass("MyProtocol", [](platform::URLProtocolArguments args) {
//     return std::make_shared<MyProtocol>(std::move(args));
//   });
//   auto loader = platform::createURLProtocol("MyProtocol", request, std::nullopt, client);
//   if (loader) loader->startLoading();
//
// A protocol class is found by name in the platform's class registry (an
// absent class makes createURLProtocol answer null). A loader calls its
// client from any thread it likes, in the order response, data..., then one
// of finished or failed; the client hops onto its own thread itself. The
// loader keeps its client weakly: a client that went away is told nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Object.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace platform {

class URLProtocol;

/// The four client operations (URLProtocol:didReceiveResponse:cacheStoragePolicy:,
/// URLProtocol:didLoadData:, URLProtocolDidFinishLoading:, URLProtocol:didFailWithError:).
class URLProtocolClient {
 public:
  virtual ~URLProtocolClient() = default;
  virtual void URLProtocolDidReceiveResponse(URLProtocol& protocol, const URLResponse& response,
                                             URLCacheStoragePolicy policy) = 0;
  virtual void URLProtocolDidLoadData(URLProtocol& protocol, const Bytes& data) = 0;
  virtual void URLProtocolDidFinishLoading(URLProtocol& protocol) = 0;
  virtual void URLProtocolDidFailWithError(URLProtocol& protocol, const Error& error) = 0;
};

/// What a loader is made with (initWithRequest:cachedResponse:client:).
struct URLProtocolArguments {
  URLRequest request;
  std::optional<CachedURLResponse> cachedResponse;
  std::weak_ptr<URLProtocolClient> client;
};

class URLProtocol : public Object, public std::enable_shared_from_this<URLProtocol> {
 public:
  explicit URLProtocol(URLProtocolArguments arguments) : arguments_(std::move(arguments)) {}

  std::string className() const override { return "URLProtocol"; }

  const URLRequest& request() const { return arguments_.request; }
  const std::optional<CachedURLResponse>& cachedResponse() const { return arguments_.cachedResponse; }
  /// The client, or null once it has gone away.
  std::shared_ptr<URLProtocolClient> client() const { return arguments_.client.lock(); }

  virtual void startLoading() = 0;
  /// Stops the load; the loader tells its client nothing more afterwards.
  virtual void stopLoading() = 0;

 private:
  URLProtocolArguments arguments_;
};

using URLProtocolFactory = std::function<std::shared_ptr<URLProtocol>(URLProtocolArguments arguments)>;

/// Registers a protocol class under `name` in the class registry (replacing one of that name).
void registerURLProtocolClass(std::string name, URLProtocolFactory factory);

/// A new loader of the protocol class `name`, or null when no such class is registered (or it
/// makes no loader).
std::shared_ptr<URLProtocol> createURLProtocol(std::string_view name, URLRequest request,
                                               std::optional<CachedURLResponse> cachedResponse,
                                               std::weak_ptr<URLProtocolClient> client);

}  // namespace platform
