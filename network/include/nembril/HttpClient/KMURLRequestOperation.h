#pragma once
// One HTTP request run as a concurrent operation: started from an operation queue (or directly),
// it completes the request on its running thread (the "retryable" header, the "Cookie" header of
// the library's own cookie store, the v1 signature of the body parameters, the form body, gzip),
// sends it over the platform's URL connection scheduled in that thread's run loop, collects the
// response into its output stream and finishes.
//
//   auto operation = std::make_shared<nembril::KMURLRequestOperation>(request);
//   operation->addHTTPBodyParameter("v", "k");
//   nembril::KMURLRequestOperation::defaultOperationQueue()->addOperation(operation);
//   operation->waitUntilFinished();
//
// States: -1 paused, 1 ready, 2 executing, 3 finished. An operation finishes exactly once: a
// second finish, and connection callbacks after the end, are dropped.
//
// Threads: build an operation on any thread; start() and cancel() may come from any thread; the
// connection work (startConnection, the connection callbacks, cancelConnection, finish and the
// didFinish hook) runs on runningThread(). The state is read without the lock (isReady,
// isExecuting, isFinished may be asked from anywhere); every other member takes the operation's
// re-entrant lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Locks.h"
#include "platform/Operation.h"
#include "platform/OutputStream.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/URLConnection.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace nembril {

/// The name of every operation's lock.
inline constexpr std::string_view kKMURLRequestOperationLockName = "com.orsalo.Tarvek.network.operation.lock";
/// Bodies of this many bytes or more are gzipped when `requestBodyGZip` is set.
inline constexpr std::size_t kKMRequestBodyGZipThreshold = 160;
/// The characters a form value has escaped besides those never legal in a URL.
inline constexpr std::string_view kKMFormValueEscapedCharacters = "!*'();:@&=+$,/?%#[]";
/// The outside activity indicator, found by name in the class registry, and its class operation
/// (arguments: the boolean, the tag "Nembril").
inline constexpr std::string_view kKMActivityIndicatorClassName = "TVUnification";
inline constexpr std::string_view kKMActivityIndicatorOperation = "showNetworkActivityIndicator";

class KMURLRequestOperation : public platform::Operation {
 public:
  enum State : std::int32_t { kStatePaused = -1, kStateReady = 1, kStateExecuting = 2, kStateFinished = 3 };

  /// `init`: no request; the output stream is a new memory stream.
  KMURLRequestOperation();
  /// `initWithRequest:`
  explicit KMURLRequestOperation(platform::URLRequest request);
  /// `initWithRequest:outputStream:`
  KMURLRequestOperation(platform::URLRequest request, std::shared_ptr<platform::OutputStream> outputStream);
  ~KMURLRequestOperation() override;

  // --- The operation protocol ------------------------------------------------

  /// Ready: moves to executing and performs startConnection on the running thread (no wait).
  void start() override;
  /// Cancels a started operation (neither ready, finished nor cancelled): error -999 of the URL
  /// domain, then cancelConnection on the running thread. Does nothing to any other.
  void cancel() override;
  bool isReady() const override;
  bool isExecuting() const override;
  bool isFinished() const override;
  bool isConcurrent() const override { return true; }

  std::int32_t state() const { return state_.load(std::memory_order_acquire); }
  /// `setState:` — applies a valid transition (announcing the key paths), ignores any other.
  void setState(std::int32_t state);

  // --- Building --------------------------------------------------------------

  /// `addHTTPBodyParameter:forKey:` — both must be present; a later value replaces an earlier one.
  void addHTTPBodyParameter(const std::optional<std::string>& value, const std::optional<std::string>& key);
  /// The body parameters (insertion-ordered; nothing before the first one).
  std::optional<platform::Dictionary> httpBodyParameters() const;

  /// The operation type this request is for: nothing here.
  virtual std::optional<std::string> rpcOperationType() const { return std::nullopt; }

  // --- Hooks -----------------------------------------------------------------

  /// On the running thread: completes and sends the request.
  virtual void startConnection();
  /// After the connection (or channel) started: shows the activity indicator.
  virtual void didStart();
  /// The response step (from finish, once): hides the activity indicator.
  virtual void didFinish();
  /// Stops a send in progress; nothing here.
  virtual void stopSendRPC() {}
  /// Runs didFinish and moves to finished, once; later calls do nothing.
  void finish();
  /// On the running thread: cancels the connection, sets hasCanceled, runs stopSendRPC and ends
  /// the operation through the failure path with the stored error.
  void cancelConnection();

  // --- Connection callbacks (on the running thread) --------------------------

  /// Subclasses extend it (the RPC operation reads the gateway's headers there).
  virtual void connectionDidReceiveResponse(platform::URLConnection* connection, const platform::URLResponse& response);
  void connectionDidReceiveData(platform::URLConnection* connection, const platform::Bytes& data);
  void connectionDidFinishLoading(platform::URLConnection* connection);
  void connectionDidFailWithError(platform::URLConnection* connection, const platform::Error& error);

  // --- Properties ------------------------------------------------------------

  platform::URLRequest request() const;
  void setRequest(platform::URLRequest request);
  std::optional<platform::URLResponse> response() const;
  void setResponse(std::optional<platform::URLResponse> response);
  std::optional<platform::URLResponse> responseOrg() const;
  void setResponseOrg(std::optional<platform::URLResponse> response);
  platform::Bytes responseData() const;
  void setResponseData(platform::Bytes data);
  /// The body as text in the response's character set (UTF-8 when it names none), computed once;
  /// nothing without a response and data, or when the data is not valid text in that set.
  std::optional<std::string> responseString() const;
  std::optional<std::string> customAppKey() const;
  void setCustomAppKey(std::optional<std::string> appKey);
  std::optional<platform::Error> error() const;
  void setError(std::optional<platform::Error> error);
  std::shared_ptr<platform::OutputStream> outputStream() const;
  platform::RunLoopModes runLoopModes() const;
  std::int64_t totalBytesRead() const;
  /// The thread the connection runs on: the one set, else the request thread.
  std::shared_ptr<platform::Thread> runningThread() const;
  void setRunningThread(std::shared_ptr<platform::Thread> thread);
  platform::ThreadId createdThread() const { return createdThread_; }
  bool networkActivityIndicatorVisible() const;
  void setNetworkActivityIndicatorVisible(bool visible);
  bool requestBodyGZip() const;
  void setRequestBodyGZip(bool gzip);
  bool requestBodySign() const;
  void setRequestBodySign(bool sign);
  std::shared_ptr<platform::RunLoopTimer> timeoutTimer() const;
  void setTimeoutTimer(std::shared_ptr<platform::RunLoopTimer> timer);
  bool hasCanceled() const;
  void setHasCanceled(bool canceled);
  std::optional<std::string> netRetryable() const;
  void setNetRetryable(std::optional<std::string> value);
  std::shared_ptr<platform::URLConnection> connection() const;
  /// The result object: nothing here; subclasses answer theirs.
  virtual platform::Value responseObject() const { return {}; }

  /// The re-entrant lock named kKMURLRequestOperationLockName.
  platform::RecursiveLock& lock() const RETURN_CAPABILITY(lock_) { return lock_; }

  // --- Class operations ------------------------------------------------------

  static std::shared_ptr<platform::OperationQueue> defaultOperationQueue();
  /// The request thread: created once, runs its run loop for ever.
  static std::shared_ptr<platform::Thread> URLRequestThread();
  /// "isPaused", "isReady", "isExecuting", "isFinished", else "state".
  static std::string keyPathFromState(std::int32_t state);
  static bool stateTransitionIsValid(std::int32_t from, std::int32_t to, bool cancelled);

  /// For tests: told every key-path announcement of setState ("will"/"did", key path), in order.
  using StateObserver = std::function<void(std::string_view change, std::string_view keyPath)>;
  void setStateObserverForTesting(StateObserver observer);

 protected:
  /// `rpcV1Sign:newSign:request:` — the signature of `text`, or nothing without a signing
  /// component (or when it signs nothing). `signedAtlas` tells whether the new kind signed.
  std::optional<std::string> rpcV1Sign(const std::string& text, bool newSign, platform::URLRequest& request,
                                       bool& signedAtlas) REQUIRES(lock_);
  /// `doFinalHTTPBody` — the form body from the body parameters (nothing without them).
  void doFinalHTTPBody() REQUIRES(lock_);
  /// Gzips a body of the threshold size or more when `requestBodyGZip` is set; a body that does
  /// not compress is sent as it is.
  void compressBodyIfWanted() REQUIRES(lock_);
  /// Creates the connection with this operation as delegate and schedules it in the current run
  /// loop; the caller starts it once it has let go of the lock (the connection's delivery lock is
  /// held around every callback, and the callbacks take ours).
  std::shared_ptr<platform::URLConnection> createURLConnection() REQUIRES(lock_);
  /// True once finish ran; connection callbacks are dropped then.
  bool hasEnded() const;
  /// Steps 3.1 to 3.5 of starting: "retryable", "Cookie", the v1 signature, the form body, gzip.
  void completeRequest() REQUIRES(lock_);
  /// The "retryable" header from netRetryable.
  void applyRetryableHeader() REQUIRES(lock_);
  /// Applies a state change under the lock; true when it was valid (announce with
  /// notifyStateChanged afterwards, outside the lock).
  bool applyState(std::int32_t state);

  /// Set when the request already carries the platform store's cookies (login refresh): the own
  /// store's pairs are then merged in after them instead of replacing them.
  bool mergesOwnStoreCookies_ GUARDED_BY(lock_) = false;

 public:
  /// For tests: the gzip step's compressor (null: KMRpcUtils::compressGZip).
  using BodyCompressor = std::function<std::optional<platform::Bytes>(const platform::Bytes&)>;
  static void setBodyCompressorForTesting(BodyCompressor compressor);

 protected:
  /// The operation's re-entrant lock (kKMURLRequestOperationLockName).
  mutable platform::RecursiveLock lock_{std::string(kKMURLRequestOperationLockName)};
  /// The request being completed (startConnection and subclasses, under the lock).
  platform::URLRequest request_ GUARDED_BY(lock_);
  std::optional<platform::Dictionary> httpBodyParameters_ GUARDED_BY(lock_);

 private:
  class ConnectionDelegate;
  void commonInit();
  void performOnRunningThread(std::function<void()> task);
  void announce(std::string_view change, std::string_view keyPath);

  std::atomic<std::int32_t> state_{kStateReady};
  platform::ThreadId createdThread_;

  std::optional<platform::URLResponse> response_ GUARDED_BY(lock_);
  std::optional<platform::URLResponse> responseOrg_ GUARDED_BY(lock_);
  platform::Bytes responseData_ GUARDED_BY(lock_);
  mutable std::optional<std::optional<std::string>> responseString_ GUARDED_BY(lock_);
  std::optional<std::string> customAppKey_ GUARDED_BY(lock_);
  std::optional<platform::Error> error_ GUARDED_BY(lock_);
  std::shared_ptr<platform::OutputStream> outputStream_ GUARDED_BY(lock_);
  platform::RunLoopModes runLoopModes_ GUARDED_BY(lock_);
  std::int64_t totalBytesRead_ GUARDED_BY(lock_) = 0;
  std::shared_ptr<platform::Thread> runningThread_ GUARDED_BY(lock_);
  bool networkActivityIndicatorVisible_ GUARDED_BY(lock_) = false;
  bool requestBodyGZip_ GUARDED_BY(lock_) = false;
  bool requestBodySign_ GUARDED_BY(lock_) = false;
  std::shared_ptr<platform::RunLoopTimer> timeoutTimer_ GUARDED_BY(lock_);
  bool hasCanceled_ GUARDED_BY(lock_) = false;
  std::optional<std::string> netRetryable_ GUARDED_BY(lock_);
  std::shared_ptr<platform::URLConnection> connection_ GUARDED_BY(lock_);
  bool ended_ GUARDED_BY(lock_) = false;
  bool cancelling_ GUARDED_BY(lock_) = false;
  StateObserver stateObserver_ GUARDED_BY(lock_);
};

}  // namespace nembril
