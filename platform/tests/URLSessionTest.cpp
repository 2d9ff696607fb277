/*
 * Runs data tasks of a URLSession against a LocalServer and checks what reaches the completion
 * handler and what the server received. The fixture registers one route that answers at once and
 * one that blocks until released. A test hands an Outcome's completion to a task, resumes or
 * cancels it, waits on the Outcome's event, and then reads the recorded result. The waits matter
 * because the completion runs on the session's delegate queue, not on the test's thread.
 */
#include "platform/URLSession.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/HTTPCookie.h"
#include "platform/Sync.h"
#include "platform/testing/LocalServer.h"

namespace platform {
namespace {

using testing::LocalServer;

constexpr double kWait = 10;

// Holds the result of one task. The completion keeps a raw pointer to this object, so the Outcome
// has to outlive the callback; tests wait on done before it goes out of scope.
struct Outcome {
  Event done;
  std::atomic<int> calls{0};
  Bytes data;
  std::optional<URLResponse> response;
  std::optional<Error> error;
  bool onDelegateQueue = false;

  URLSessionDataTask::Completion completion(std::shared_ptr<OperationQueue> queue) {
    return [this, queue](const Bytes& d, const std::optional<URLResponse>& r, const std::optional<Error>& e) {
      auto operations = queue->operations();
      // While the completion runs as an operation of the queue, the queue lists that one operation
      // as executing. A call from another thread would find the list empty, or its operation not
      // executing.
      onDelegateQueue = operations.size() == 1 && operations[0]->isExecuting();
      data = d;
      response = r;
      error = e;
      // The count and the fields above are written before the signal, since the waiting thread
      // reads the plain members as soon as done is set.
      ++calls;
      done.signal();
    };
  }
};

class URLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on("GET", "/profile", [](const httplib::Request& req, httplib::Response& res) {
      res.headers.emplace("Cache-Control", "max-age=60");
      res.headers.emplace("Cache-Control", "public");
      res.set_content("{\"code\":\"200\"}", "application/json");
    });
    // Holds the response back, so a task on this route stays in flight until the test cancels it,
    // it times out, or the server is released.
    server_.on("GET", "/stall", [this](const httplib::Request&, httplib::Response& res) {
      server_.waitUntilReleased();
      res.set_content("late", "text/plain");
    });
  }
  // Lets a handler still blocked in /stall return before server_ is destroyed; the timeout test
  // does not release it itself.
  void TearDown() override { server_.release(); }

  LocalServer server_;
};

TEST_F(URLSessionTest, DataTaskCompletesOnTheSessionsDelegateQueueWithTheSessionsAdditions) {
  URLSessionConfiguration configuration = URLSessionConfiguration::defaultSessionConfiguration();
  configuration.requestCachePolicy = URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
  configuration.httpAdditionalHeaders.set("X-Extra", "session");
  configuration.httpAdditionalHeaders.set("X-Mine", "session");
  auto session = URLSession::create(configuration);
  EXPECT_EQ(session->delegateQueue()->maxConcurrentOperationCount(), 1);

  URLRequest request(server_.url("/profile?userId=u1"));
  request.setValue("request", "X-Mine");
  Outcome outcome;
  auto task = session->dataTaskWithRequest(request, outcome.completion(session->delegateQueue()));
  // Creating a task sends nothing: it stays suspended, and the server sees no request until
  // resume().
  EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
  EXPECT_EQ(server_.requestCount(), 0u);
  task->resume();
  ASSERT_TRUE(outcome.done.waitFor(kWait));
  // The event is signalled inside the completion, so the operation may still be running at this
  // point. Draining the queue lets it end before the state is read.
  session->delegateQueue()->waitUntilAllOperationsAreFinished();

  EXPECT_TRUE(outcome.onDelegateQueue);
  EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.response->statusCode, 200);
  // The route sends two Cache-Control fields; they come back as one value, joined by a comma and
  // space in arrival order.
  EXPECT_EQ(outcome.response->headers.get("cache-control"), "max-age=60, public");
  EXPECT_EQ(std::string(outcome.data.begin(), outcome.data.end()), "{\"code\":\"200\"}");
  EXPECT_EQ(task->currentRequest().cachePolicy, URLRequestCachePolicy::ReloadIgnoringLocalCacheData);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/profile?userId=u1");
  EXPECT_EQ(requests[0].header("X-Extra"), "session");
  // Both the configuration and the request set X-Mine, and the request's own value wins. X-Extra
  // is set just by the configuration and is still sent.
  EXPECT_EQ(requests[0].header("X-Mine"), "request");
}

TEST_F(URLSessionTest, CancelCompletesWithCancelledOnce) {
  auto session = URLSession::create(URLSessionConfiguration::defaultSessionConfiguration());
  Outcome running;
  auto task =
      session->dataTaskWithRequest(URLRequest(server_.url("/stall")), running.completion(session->delegateQueue()));
  task->resume();
  task->cancel();
  ASSERT_TRUE(running.done.waitFor(kWait));
  // Cancelling a finished task must not call back again, nor may the late response let out by
  // release(). The queue is drained before counting so that a second callback would show up.
  task->cancel();
  server_.release();
  session->delegateQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(running.calls.load(), 1);
  ASSERT_TRUE(running.error);
  EXPECT_EQ(running.error->code(), kURLErrorCancelled);
  EXPECT_EQ(running.error->userInfo().get(kURLErrorFailingURLStringErrorKey).stringValue(),
            server_.url("/stall").absoluteString());
  EXPECT_TRUE(running.data.empty());
  EXPECT_EQ(task->state(), URLSessionTaskState::Completed);

  Outcome suspended;
  auto never = session->dataTaskWithURL(server_.url("/profile"), suspended.completion(session->delegateQueue()));
  // A task that was never resumed still reports its cancellation through the completion.
  never->cancel();
  ASSERT_TRUE(suspended.done.waitFor(kWait));
  EXPECT_EQ(suspended.error->code(), kURLErrorCancelled);
}

TEST_F(URLSessionTest, ConfigurationTimeoutIsAnIdleTimeout) {
  URLSessionConfiguration configuration;
  // The route sends no bytes, so 0.3 seconds of silence ends the task well inside the 10 seconds
  // the test waits.
  configuration.timeoutIntervalForRequest = 0.3;
  auto session = URLSession::create(configuration);
  Outcome outcome;
  session->dataTaskWithRequest(URLRequest(server_.url("/stall")), outcome.completion(session->delegateQueue()))
      ->resume();
  ASSERT_TRUE(outcome.done.waitFor(kWait));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), kURLErrorTimedOut);
}

TEST_F(URLSessionTest, CookiesOfResponsesAreStoredAndSent) {
  server_.on("GET", "/login", [](const httplib::Request&, httplib::Response& res) {
    res.headers.emplace("Set-Cookie", "session=abc; Path=/");
    res.set_content("ok", "text/plain");
  });
  auto session = URLSession::shared();
  auto fetch = [&](const char* path, bool handleCookies) {
    URLRequest request(server_.url(path));
    request.httpShouldHandleCookies = handleCookies;
    Outcome outcome;
    session->dataTaskWithRequest(request, outcome.completion(session->delegateQueue()))->resume();
    // Waiting here keeps the local Outcome alive for the callback and makes the requests run one
    // after another, so the login cookie is stored before the next fetch.
    EXPECT_TRUE(outcome.done.waitFor(kWait));
    EXPECT_FALSE(outcome.error);
  };
  fetch("/login", true);
  fetch("/profile", true);
  fetch("/profile", false);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].header("Cookie"));
  EXPECT_EQ(requests[1].header("Cookie"), "session=abc");
  EXPECT_FALSE(requests[2].header("Cookie"));
}

}  // namespace
}  // namespace platform
