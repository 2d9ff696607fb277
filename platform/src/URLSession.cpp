/*
 * Runs data tasks for a session, each over its own inline URLConnection. The session merges its
 * configuration into the request, resume starts the connection, and a collector gathers the result
 * and passes it to the task's complete. Cancelling ends there as well, and complete accepts only
 * the first outcome, then posts the completion handler to the session's queue. A task's mutex_ is
 * released before its connection is started or cancelled, because the connection calls back into
 * the task.
 */
#include "platform/URLSession.h"

#include <atomic>

#include "internal/ConnectionAccess.h"
#include "internal/NetworkEngine.h"

namespace platform {

namespace {

// Shared by all sessions, so task identifiers are unique across the process.
std::atomic<std::uint64_t> gNextTaskIdentifier{1};
constexpr double kDefaultRequestTimeout = 60;

}  // namespace

// Nested in the task so that the collector and the session can reach its constructor and complete.
struct URLSessionDataTask::Access {
  static std::shared_ptr<URLSessionDataTask> make(URLRequest original, URLRequest loaded,
                                                  std::shared_ptr<OperationQueue> queue, Completion completion,
                                                  std::optional<std::string> caBundlePath) {
    std::shared_ptr<URLSessionDataTask> task(
        new URLSessionDataTask(gNextTaskIdentifier.fetch_add(1), std::move(original), std::move(loaded)));
    // Set without a lock, as nobody else holds the task yet.
    task->queue_ = std::move(queue);
    task->completion_ = std::move(completion);
    task->caBundlePath_ = std::move(caBundlePath);
    return task;
  }
  static void complete(URLSessionDataTask& task, const Bytes& data, const std::optional<URLResponse>& response,
                       const std::optional<Error>& error) {
    task.complete(data, response, error);
  }
};

namespace {

/// Collects one task's load on the network thread.
class TaskCollector : public URLConnectionDelegate {
 public:
  explicit TaskCollector(std::shared_ptr<URLSessionDataTask> task) : task_(std::move(task)) {}

  void didReceiveResponse(URLConnection&, const URLResponse& response) override { response_ = response; }
  void didReceiveData(URLConnection&, const Bytes& data) override {
    data_.insert(data_.end(), data.begin(), data.end());
  }
  void didFinishLoading(URLConnection&) override {
    URLSessionDataTask::Access::complete(*task_, data_, response_, std::nullopt);
  }
  void didFailWithError(URLConnection&, const Error& error) override {
    // A failure discards any response and data received before it.
    URLSessionDataTask::Access::complete(*task_, Bytes(), std::nullopt, error);
  }

 private:
  // Keeps a running task alive without help from the caller. Task, connection and collector form a
  // cycle, which breaks when the connection drops its delegate at the end or on cancel.
  std::shared_ptr<URLSessionDataTask> task_;
  std::optional<URLResponse> response_;
  Bytes data_;
};

}  // namespace

URLSessionDataTask::URLSessionDataTask(std::uint64_t identifier, URLRequest original, URLRequest loaded)
    : identifier_(identifier), originalRequest_(std::move(original)), loadedRequest_(std::move(loaded)) {}

URLSessionDataTask::~URLSessionDataTask() = default;

void URLSessionDataTask::resume() {
  std::shared_ptr<URLConnection> connection;
  {
    MutexLock lock(mutex_);
    // A task starts once: a second resume, or one after cancel, does nothing.
    if (state_ != URLSessionTaskState::Suspended || connection_) return;
    state_ = URLSessionTaskState::Running;
    // Weak because the task owns the connection that stores this handler; a strong pointer would
    // add another cycle.
    std::weak_ptr<URLSessionDataTask> weak = weak_from_this();
    internal::LoadOptions options;
    options.caBundlePath = caBundlePath_;
    connection_ = URLConnection::Access::createInline(
        loadedRequest_, std::make_shared<TaskCollector>(shared_from_this()), std::move(options), [weak] {
          if (auto task = weak.lock())
            task->complete(Bytes(), std::nullopt, internal::makeURLError(kURLErrorCancelled, task->loadedRequest_.url));
        });
    connection = connection_;
  }
  // Called after unlocking, since a callback may enter complete, which takes mutex_. If cancel
  // gets in between, the connection is already marked cancelled and start returns at once.
  connection->start();
}

void URLSessionDataTask::cancel() {
  std::shared_ptr<URLConnection> connection;
  {
    MutexLock lock(mutex_);
    if (state_ == URLSessionTaskState::Completed || state_ == URLSessionTaskState::Canceling) return;
    // With a completion already queued the outcome is settled, so the state stays as it is until
    // that block sets Completed.
    if (!completionQueued_) state_ = URLSessionTaskState::Canceling;
    connection = connection_;
  }
  // A task that was never resumed has no connection to report the cancel, so it completes itself
  // with the same error.
  if (connection)
    connection->cancel();
  else
    complete(Bytes(), std::nullopt, internal::makeURLError(kURLErrorCancelled, loadedRequest_.url));
}

URLSessionTaskState URLSessionDataTask::state() const {
  MutexLock lock(mutex_);
  return state_;
}

URLRequest URLSessionDataTask::currentRequest() const {
  MutexLock lock(mutex_);
  // Follows redirects once a connection exists; before that it is the request with the session's
  // settings merged in.
  return connection_ ? connection_->currentRequest() : loadedRequest_;
}

std::optional<URLResponse> URLSessionDataTask::response() const {
  MutexLock lock(mutex_);
  return response_;
}

std::optional<Error> URLSessionDataTask::error() const {
  MutexLock lock(mutex_);
  return error_;
}

void URLSessionDataTask::complete(const Bytes& data, const std::optional<URLResponse>& response,
                                  const std::optional<Error>& error) {
  std::shared_ptr<OperationQueue> queue;
  {
    MutexLock lock(mutex_);
    // A finish and a cancel can race to this point; the first one wins and the handler runs once.
    if (completionQueued_) return;
    completionQueued_ = true;
    response_ = response;
    error_ = error;
    queue = queue_;
  }
  // The block holds the task until it has run. response and error are readable from now on, while
  // the state turns Completed only when the queue reaches this block.
  queue->addOperationWithBlock([self = shared_from_this(), data, response, error] {
    Completion completion;
    {
      MutexLock lock(self->mutex_);
      self->state_ = URLSessionTaskState::Completed;
      // Moved out so that its captures are freed after the call, and called without the lock so
      // that it may use the task.
      completion = std::move(self->completion_);
    }
    if (completion) completion(data, response, error);
  });
}

std::shared_ptr<URLSession> URLSession::shared() {
  // Never deleted, so the shared session stays usable while other static objects are destroyed at
  // exit.
  static auto* session =
      new std::shared_ptr<URLSession>(create(URLSessionConfiguration::defaultSessionConfiguration()));
  return *session;
}

std::shared_ptr<URLSession> URLSession::create(URLSessionConfiguration configuration,
                                               std::shared_ptr<OperationQueue> delegateQueue) {
  if (!delegateQueue) {
    delegateQueue = OperationQueue::create("platform.URLSession.delegate");
    // The default queue runs one operation at a time, so completion handlers do not overlap. A
    // queue passed in keeps its own limit.
    delegateQueue->setMaxConcurrentOperationCount(1);
  }
  return std::shared_ptr<URLSession>(new URLSession(std::move(configuration), std::move(delegateQueue)));
}

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<OperationQueue> delegateQueue)
    : configuration_(std::move(configuration)), delegateQueue_(std::move(delegateQueue)) {}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(URLRequest request,
                                                                    URLSessionDataTask::Completion completion) {
  // The task keeps the caller's request unchanged as the original and loads this adjusted copy.
  URLRequest loaded = request;
  for (const auto& [name, value] : configuration_.httpAdditionalHeaders.entries())
    if (!loaded.headers.contains(name)) loaded.headers.set(name, value);
  // A timeout of exactly 60 counts as not set: a request with 60 takes the configuration's value,
  // one with 30 keeps its own.
  if (loaded.timeoutInterval == kDefaultRequestTimeout)
    loaded.timeoutInterval = configuration_.timeoutIntervalForRequest;
  if (loaded.cachePolicy == URLRequestCachePolicy::UseProtocolCachePolicy)
    loaded.cachePolicy = configuration_.requestCachePolicy;
  // The session can switch cookies off for a request, but does not switch them on.
  if (!configuration_.httpShouldSetCookies) loaded.httpShouldHandleCookies = false;

  auto task = URLSessionDataTask::Access::make(std::move(request), std::move(loaded), delegateQueue_,
                                               std::move(completion), configuration_.caBundlePath);
  MutexLock lock(mutex_);
  // Clears out released and completed tasks on each addition, so the list does not grow with every
  // task ever made. The list is weak and keeps no task alive.
  std::erase_if(tasks_, [](const std::weak_ptr<URLSessionDataTask>& weak) {
    auto existing = weak.lock();
    return !existing || existing->state() == URLSessionTaskState::Completed;
  });
  tasks_.push_back(task);
  return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(URL url, URLSessionDataTask::Completion completion) {
  return dataTaskWithRequest(URLRequest(std::move(url)), std::move(completion));
}

void URLSession::invalidateAndCancel() {
  // Strong references are collected under the lock and cancelled after it, so cancelling never
  // runs with the session's mutex_ held.
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  {
    MutexLock lock(mutex_);
    for (auto& weak : tasks_)
      if (auto task = weak.lock()) tasks.push_back(std::move(task));
    tasks_.clear();
  }
  for (auto& task : tasks) task->cancel();
}

}  // namespace platform
