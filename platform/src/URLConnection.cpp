/*
 * Loads one request through the network engine and reports the outcome to a delegate. Engine
 * callbacks become events, which are either delivered at once on the calling thread (inline mode)
 * or queued until a run loop drains them in order. Finish, failure and cancel each end the
 * connection, and deliver drops whatever comes after. deliveryMutex_ serializes delegate callbacks
 * with start and cancel and guards cancelled_ and ended_, while mutex_ guards the queue, the
 * request, the load and the delegate pointer. Where both are held, deliveryMutex_ is taken first.
 */
#include "platform/URLConnection.h"

#include "platform/Diagnostics.h"

#include <vector>

#include "internal/ConnectionAccess.h"
#include "internal/NetworkEngine.h"

namespace platform {

namespace {
// Data that piles up while the loop is busy goes out in chunks of at most this size.
constexpr std::size_t kMaxMergedChunk = 256 * 1024;
}  // namespace

// Each kind fills only its own field: response for Response, data for Data, error for Fail,
// nothing for Finish. deliver dereferences response and error unchecked, so an event of those
// kinds must carry them.
struct URLConnection::Event {
  enum class Kind { Response, Data, Finish, Fail };
  Kind kind;
  std::optional<URLResponse> response;
  Bytes data;
  std::optional<Error> error;
};

namespace internal {

/// What the engine tells about a connection's load, turned into connection events.
class ConnectionLoadClient : public LoadClient {
 public:
  explicit ConnectionLoadClient(std::shared_ptr<URLConnection> connection) : connection_(std::move(connection)) {}

  void loadWillRedirect(const URL& newURL) override {
    MutexLock lock(connection_->mutex_);
    // Only the URL follows the redirect; originalRequest_ keeps what the caller asked for.
    connection_->currentRequest_.url = newURL;
  }
  void loadDidReceiveResponse(const URLResponse& response) override {
    connection_->enqueue({URLConnection::Event::Kind::Response, response, {}, {}});
  }
  void loadDidReceiveData(const std::uint8_t* bytes, std::size_t length) override {
    connection_->enqueue({URLConnection::Event::Kind::Data, {}, Bytes(bytes, bytes + length), {}});
  }
  void loadDidFinish(const std::optional<Error>& error) override {
    if (error)
      connection_->enqueue({URLConnection::Event::Kind::Fail, {}, {}, error});
    else
      connection_->enqueue({URLConnection::Event::Kind::Finish, {}, {}, {}});
  }
  // Queued events wait for this call, since enqueue alone does not wake the run loop.
  void loadDidFlush() override { connection_->flush(); }

 private:
  // Strong reference: the connection lives as long as the engine holds this client, even if the
  // caller drops its own pointer.
  std::shared_ptr<URLConnection> connection_;
};

}  // namespace internal

/// Collects a load for a completion that runs on an operation queue.
namespace {

// Needs no lock for the response and body it gathers, because deliver makes the callbacks one at a
// time.
class CompletionCollector : public URLConnectionDelegate {
 public:
  using Completion = URLConnection::AsyncCompletion;

  CompletionCollector(std::shared_ptr<OperationQueue> queue, std::shared_ptr<Completion> completion)
      : queue_(std::move(queue)), completion_(std::move(completion)) {}

  void didReceiveResponse(URLConnection&, const URLResponse& response) override { response_ = response; }
  void didReceiveData(URLConnection&, const Bytes& data) override {
    data_.insert(data_.end(), data.begin(), data.end());
  }
  void didFinishLoading(URLConnection&) override {
    // No callback follows the end of a load, so the response and body can be moved out instead of
    // copied.
    queue_->addOperationWithBlock([completion = completion_, response = std::move(response_), data = std::move(data_)] {
      (*completion)(response, data, std::nullopt);
    });
  }
  void didFailWithError(URLConnection&, const Error& error) override {
    queue_->addOperationWithBlock([completion = completion_, error] { (*completion)(std::nullopt, Bytes(), error); });
  }

 private:
  std::shared_ptr<OperationQueue> queue_;
  std::shared_ptr<Completion> completion_;
  std::optional<URLResponse> response_;
  Bytes data_;
};

}  // namespace

void URLLoading::setCABundlePath(std::optional<std::string> path) { internal::setDefaultCABundlePath(std::move(path)); }

std::optional<std::string> URLLoading::caBundlePath() { return internal::defaultCABundlePath(); }

void URLLoading::setLoopbackHostNames(std::vector<std::string> names) {
  internal::setLoopbackHostNames(std::move(names));
}

std::vector<std::string> URLLoading::loopbackHostNames() { return internal::loopbackHostNames(); }

URLConnection::URLConnection(URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate)
    : originalRequest_(request),
      currentRequest_(std::move(request)),
      delegate_(std::move(delegate)),
      options_(std::make_unique<internal::LoadOptions>()),
      events_(std::make_unique<std::vector<Event>>()) {}

// Defaulted here, where Event is a complete type, because events_ owns a vector of them.
URLConnection::~URLConnection() = default;

std::shared_ptr<URLConnection> URLConnection::create(URLRequest request,
                                                     std::shared_ptr<URLConnectionDelegate> delegate,
                                                     bool startImmediately) {
  std::shared_ptr<URLConnection> connection(new URLConnection(std::move(request), std::move(delegate)));
  if (startImmediately) {
    connection->scheduleInRunLoop(RunLoop::current());
    connection->start();
  }
  return connection;
}

std::shared_ptr<URLConnection> URLConnection::sendAsynchronousRequest(URLRequest request,
                                                                      std::shared_ptr<OperationQueue> queue,
                                                                      AsyncCompletion completion) {
  if (!queue) queue = OperationQueue::create("platform.URLConnection.completion");
  auto shared = std::make_shared<AsyncCompletion>(std::move(completion));
  std::optional<URL> url = request.url;
  // Cancelling produces no delegate callback, so this block reports it to the same completion. It
  // cannot run as well as the collector's: cancel does nothing once the load has ended, and
  // deliver does nothing once it was cancelled.
  auto onCancel = [queue, shared, url] {
    queue->addOperationWithBlock(
        [shared, url] { (*shared)(std::nullopt, Bytes(), internal::makeURLError(kURLErrorCancelled, url)); });
  };
  auto collector = std::make_shared<CompletionCollector>(queue, shared);
  auto connection = Access::createInline(std::move(request), std::move(collector), {}, std::move(onCancel));
  connection->start();
  return connection;
}

void URLConnection::scheduleInRunLoop(std::shared_ptr<RunLoop> runLoop, const RunLoopModes&) {
  MutexLock lock(mutex_);
  // The run loop is fixed once the load has started; a later call is ignored.
  if (started_) return;
  runLoop_ = std::move(runLoop);
}

void URLConnection::start() {
  // Held until load_ is stored. Otherwise a cancel could slip in while load_ is still empty and
  // leave the load running, or an early finish could clear load_ before the assignment below puts
  // the ended load back.
  std::lock_guard delivery(deliveryMutex_);
  if (cancelled_) return;
  URLRequest request;
  internal::LoadOptions options;
  {
    MutexLock lock(mutex_);
    if (started_) return;
    started_ = true;
    // Without an explicit run loop, events go to that of the thread calling start. Inline mode
    // needs none.
    if (!runLoop_ && !deliverInline_) runLoop_ = RunLoop::current();
    request = currentRequest_;
    options = *options_;
  }
  auto load =
      internal::startLoad(request, options, std::make_shared<internal::ConnectionLoadClient>(shared_from_this()));
  MutexLock lock(mutex_);
  load_ = std::move(load);
}

void URLConnection::cancel() {
  std::shared_ptr<internal::NetworkLoad> load;
  std::function<void()> onCancel;
  // Takes over the delegate so that dropping this reference, which may destroy it, happens after
  // both locks are released.
  std::shared_ptr<URLConnectionDelegate> released;
  {
    std::lock_guard delivery(deliveryMutex_);
    if (cancelled_ || ended_) return;
    cancelled_ = true;
    MutexLock lock(mutex_);
    load = std::move(load_);
    onCancel = std::move(onCancel_);
    released = std::move(delegate_);
  }
  // Both calls run outside the locks, so the handler may call back into this connection. A
  // connection cancelled before its start has no load, yet its handler still runs.
  if (load) internal::cancelLoad(load);
  if (onCancel) onCancel();
}

URLRequest URLConnection::currentRequest() const {
  MutexLock lock(mutex_);
  return currentRequest_;
}

void URLConnection::enqueue(Event event) {
  if (deliverInline_) {
    deliver(event);
    return;
  }
  MutexLock lock(mutex_);
  auto& events = *events_;
  // Merges only into the last event, which keeps data in order with the other kinds. With 200 KiB
  // waiting, 50 KiB more is appended (250 KiB), but a further 10 KiB would make 260 KiB and starts
  // a new event. A single block above the limit is kept whole.
  if (event.kind == Event::Kind::Data && !events.empty() && events.back().kind == Event::Kind::Data &&
      events.back().data.size() + event.data.size() <= kMaxMergedChunk) {
    events.back().data.insert(events.back().data.end(), event.data.begin(), event.data.end());
  } else {
    events.push_back(std::move(event));
  }
}

void URLConnection::flush() {
  std::shared_ptr<RunLoop> loop;
  {
    MutexLock lock(mutex_);
    // At most one drain is pending or running, and it also picks up events added meanwhile. In
    // inline mode the queue stays empty, so the missing run loop is never reached.
    if (drainScheduled_ || events_->empty()) return;
    drainScheduled_ = true;
    loop = runLoop_;
  }
  loop->perform([self = shared_from_this()] { self->drain(); });
}

void URLConnection::drain() {
  for (;;) {
    std::vector<Event> batch;
    {
      MutexLock lock(mutex_);
      // The empty check and the clearing of the flag share one lock. An event queued before it is
      // seen here, and a flush after it schedules a new drain, so nothing is left stranded.
      if (events_->empty()) {
        drainScheduled_ = false;
        return;
      }
      // Taking the whole batch lets the engine go on queueing while the delegate runs without
      // mutex_.
      batch.swap(*events_);
    }
    for (auto& event : batch) {
      try {
        deliver(event);
      } catch (...) {
        // A delegate that throws loses that callback only; the load goes on to its end.
        reportTaskException("URL connection delegate", std::current_exception());
      }
    }
  }
}

void URLConnection::deliver(Event& event) {
  std::lock_guard delivery(deliveryMutex_);
  // Checked for each event, so a cancel in the middle of a batch silences the rest of it.
  if (cancelled_ || ended_) return;
  std::shared_ptr<URLConnectionDelegate> delegate;
  {
    MutexLock lock(mutex_);
    delegate = delegate_;
  }
  switch (event.kind) {
    case Event::Kind::Response:
      if (delegate) delegate->didReceiveResponse(*this, *event.response);
      break;
    case Event::Kind::Data:
      if (delegate) delegate->didReceiveData(*this, event.data);
      break;
    case Event::Kind::Finish:
    case Event::Kind::Fail: {
      // Set before the delegate is told, so a later cancel has no effect. Clearing the members
      // drops the references to delegate, handler and load; the local pointer keeps the delegate
      // alive for its last callback.
      ended_ = true;
      {
        MutexLock lock(mutex_);
        delegate_.reset();
        onCancel_ = nullptr;
        load_.reset();
      }
      if (!delegate) break;
      if (event.kind == Event::Kind::Finish)
        delegate->didFinishLoading(*this);
      else
        delegate->didFailWithError(*this, *event.error);
      break;
    }
  }
}

}  // namespace platform
