#pragma once
// URL connections: one HTTP(S) load, told to a delegate on a run loop's thread
// or handed to a completion on an operation queue.
//
//   auto connection = platform::URLConnection::create(request, delegate);
//   connection->scheduleInRunLoop(thread->runLoop(), {std::string(platform::kRunLoopDefaultMode)});
//   connection->start();
//
// Ownership: while it loads, the platform keeps the connection and its
// delegate (a shared_ptr). Both are let go once the load has finished, failed
// or been cancelled, so a delegate that keeps its connection makes no lasting
// cycle. After didFinishLoading or didFailWithError nothing more is told.
//
// Loading: redirects are followed between http and https only (at most 16);
// servers are always verified (see URLLoading::setCABundlePath); a load with
// a header field that cannot be sent (CR or LF in a name or value, a name
// holding ':' or empty) fails with kURLErrorBadURL and nothing is sent; the
// request's timeoutInterval is an idle time-out (no bytes moved for that
// long: kURLErrorTimedOut); bodies arrive as the server sent them.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Locks.h"
#include "platform/Operation.h"
#include "platform/RunLoop.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace platform {

namespace internal {
class NetworkLoad;
struct LoadOptions;
class ConnectionLoadClient;
}  // namespace internal

class URLConnection;
class URLSession;

/// Process-wide URL-loading settings.
class URLLoading {
 public:
  /// The PEM file of certificate authorities that servers are verified
  /// against; nothing: the system's bundle. Verification itself is always on.
  static void setCABundlePath(std::optional<std::string> path);
  static std::optional<std::string> caBundlePath();

  /// For tests and development only: loads to any of these host names connect
  /// to 127.0.0.1 (on the URL's port) instead of resolving the name. The
  /// request still goes by the name: "Host", cookies and the server
  /// certificate's check use it. Only this process's URL loading is
  /// affected; nothing else of name resolution changes. Replaces the list set
  /// before; an empty list maps nothing (the default). Names are matched
  /// without regard to case.
  static void setLoopbackHostNames(std::vector<std::string> names);
  static std::vector<std::string> loopbackHostNames();
};

/// Every member is optional. All run on the thread of the run loop the connection is scheduled in.
class URLConnectionDelegate {
 public:
  virtual ~URLConnectionDelegate() = default;
  /// The final response (after redirects), once, before any data.
  virtual void didReceiveResponse(URLConnection& connection, const URLResponse& response) {}
  /// The body, in chunks, in order.
  virtual void didReceiveData(URLConnection& connection, const Bytes& data) {}
  virtual void didFinishLoading(URLConnection& connection) {}
  virtual void didFailWithError(URLConnection& connection, const Error& error) {}
};

class URLConnection : public std::enable_shared_from_this<URLConnection> {
 public:
  /// (response, body, error): a response and its body, or an error.
  using AsyncCompletion = std::function<void(const std::optional<URLResponse>& response, const Bytes& data,
                                             const std::optional<Error>& error)>;

  /// A connection for `request`. With `startImmediately` it is scheduled in the
  /// calling thread's run loop and started now.
  static std::shared_ptr<URLConnection> create(URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate,
                                               bool startImmediately = false);

  /// Loads `request` and runs `completion` as an operation on `queue` (a new
  /// queue when null). The connection returned may be ignored; cancelling it
  /// makes the completion run with kURLErrorCancelled (-999).
  static std::shared_ptr<URLConnection> sendAsynchronousRequest(URLRequest request,
                                                                std::shared_ptr<OperationQueue> queue,
                                                                AsyncCompletion completion);

  ~URLConnection();
  URLConnection(const URLConnection&) = delete;
  URLConnection& operator=(const URLConnection&) = delete;

  /// The run loop whose thread runs the delegate's callbacks. Call before
  /// start(); one loop per connection (a later call replaces an earlier one).
  /// Modes are accepted and ignored (run loops have one mode).
  void scheduleInRunLoop(std::shared_ptr<RunLoop> runLoop, const RunLoopModes& modes = {});
  /// Starts loading (once). Without a run loop scheduled, the calling thread's is used.
  void start();
  /// Stops the load: once cancel() returns, the delegate is told nothing more
  /// (a callback running on the loop's thread at that moment completes first).
  /// Any thread, also from inside a callback. A cancelled connection does not
  /// tell its delegate about the cancel; the caller forms kURLErrorCancelled itself.
  void cancel();

  const URLRequest& originalRequest() const { return originalRequest_; }
  /// The request as loaded now: its URL follows redirects.
  URLRequest currentRequest() const;

  struct Event;
  struct Access;

 private:
  friend class internal::ConnectionLoadClient;
  friend class URLSession;
  friend struct Access;
  URLConnection(URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate);

  void enqueue(Event event);
  void flush();
  void drain();
  void deliver(Event& event);

  const URLRequest originalRequest_;
  mutable Mutex mutex_;
  URLRequest currentRequest_ GUARDED_BY(mutex_);
  std::shared_ptr<URLConnectionDelegate> delegate_ GUARDED_BY(mutex_);
  std::shared_ptr<RunLoop> runLoop_ GUARDED_BY(mutex_);
  bool deliverInline_ = false;  // on the network thread (for loads that end on an operation queue)
  std::unique_ptr<internal::LoadOptions> options_;
  std::function<void()> onCancel_;
  bool started_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<internal::NetworkLoad> load_ GUARDED_BY(mutex_);
  std::unique_ptr<std::vector<Event>> events_ GUARDED_BY(mutex_);
  bool drainScheduled_ GUARDED_BY(mutex_) = false;

  // Serialises delivery with cancel(): a callback runs holding it.
  std::recursive_mutex deliveryMutex_;
  bool cancelled_ = false;  // under deliveryMutex_
  bool ended_ = false;      // under deliveryMutex_
};

}  // namespace platform
