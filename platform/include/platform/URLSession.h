#pragma once
// URL sessions: loads made as tasks, with completions that run on the
// session's delegate operation queue (a serial queue of the session's own
// unless one is given).
//
//   auto session = platform::URLSession::create(platform::URLSessionConfiguration::defaultSessionConfiguration());
//   auto task = session->dataTaskWithRequest(request, [](const platform::Bytes& data,
//       const std::optional<platform::URLResponse>& response, const std::optional<platform::Error>& error) { ... });
//   task->resume();
//
// A task is created suspended; resume() starts it. The completion runs once:
// with the body and the response, or with an error (kURLErrorCancelled after
// cancel()). A running task keeps what it needs, so the session may be
// dropped once its tasks are made.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Locks.h"
#include "platform/Operation.h"
#include "platform/URLConnection.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace platform {

struct URLSessionConfiguration {
  static URLSessionConfiguration defaultSessionConfiguration() { return {}; }

  /// Used for requests that keep UseProtocolCachePolicy. The session keeps no
  /// cache of its own, so every policy loads from the network.
  URLRequestCachePolicy requestCachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
  /// The idle time-out for requests that keep the default timeoutInterval (60).
  double timeoutIntervalForRequest = 60;
  /// Added to every request that does not set the field itself.
  HTTPHeaderFields httpAdditionalHeaders;
  /// False: cookies are neither sent nor stored, whatever the request says.
  bool httpShouldSetCookies = true;
  /// The CA bundle for this session's loads; nothing: URLLoading::caBundlePath().
  std::optional<std::string> caBundlePath;
};

enum class URLSessionTaskState { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

class URLSessionDataTask : public std::enable_shared_from_this<URLSessionDataTask> {
 public:
  /// (body, response, error).
  using Completion = std::function<void(const Bytes& data, const std::optional<URLResponse>& response,
                                        const std::optional<Error>& error)>;

  /// Starts a suspended task; nothing otherwise.
  void resume();
  /// Stops the task; its completion runs with kURLErrorCancelled unless it has run or been queued already.
  void cancel();
  URLSessionTaskState state() const;

  std::uint64_t taskIdentifier() const { return identifier_; }
  const URLRequest& originalRequest() const { return originalRequest_; }
  /// The request as loaded (the session's additions applied; the URL follows redirects).
  URLRequest currentRequest() const;
  /// The response, once it has arrived.
  std::optional<URLResponse> response() const;
  std::optional<Error> error() const;

  struct Access;
  ~URLSessionDataTask();

 private:
  friend struct Access;
  URLSessionDataTask(std::uint64_t identifier, URLRequest original, URLRequest loaded);
  void complete(const Bytes& data, const std::optional<URLResponse>& response, const std::optional<Error>& error);

  const std::uint64_t identifier_;
  const URLRequest originalRequest_;
  const URLRequest loadedRequest_;
  mutable Mutex mutex_;
  URLSessionTaskState state_ GUARDED_BY(mutex_) = URLSessionTaskState::Suspended;
  bool completionQueued_ GUARDED_BY(mutex_) = false;
  std::optional<URLResponse> response_ GUARDED_BY(mutex_);
  std::optional<Error> error_ GUARDED_BY(mutex_);
  std::shared_ptr<OperationQueue> queue_;
  Completion completion_;
  std::optional<std::string> caBundlePath_;
  std::shared_ptr<URLConnection> connection_ GUARDED_BY(mutex_);
};

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  /// The process-wide session with the default configuration.
  static std::shared_ptr<URLSession> shared();
  /// A session whose completions run on `delegateQueue`, or on a serial queue of its own when null.
  static std::shared_ptr<URLSession> create(URLSessionConfiguration configuration,
                                            std::shared_ptr<OperationQueue> delegateQueue = nullptr);

  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(URLRequest request,
                                                          URLSessionDataTask::Completion completion);
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(URL url, URLSessionDataTask::Completion completion);

  /// Cancels every task of the session that has not completed.
  void invalidateAndCancel();

  const URLSessionConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<OperationQueue>& delegateQueue() const { return delegateQueue_; }

 private:
  URLSession(URLSessionConfiguration configuration, std::shared_ptr<OperationQueue> delegateQueue);

  const URLSessionConfiguration configuration_;
  const std::shared_ptr<OperationQueue> delegateQueue_;
  Mutex mutex_;
  std::vector<std::weak_ptr<URLSessionDataTask>> tasks_ GUARDED_BY(mutex_);
};

}  // namespace platform
