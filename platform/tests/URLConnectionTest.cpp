#include "platform/URLConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/Operation.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/testing/LocalServer.h"

namespace platform {
namespace {

using testing::LocalServer;

constexpr double kWait = 10;  // generous real-time bound for loads on 127.0.0.1

/// Records everything a connection tells, and on which threads.
class Recorder : public URLConnectionDelegate {
 public:
  // Signals no event, so a test that needs the response has to wait for gotData or done instead.
  void didReceiveResponse(URLConnection&, const URLResponse& response) override {
    std::lock_guard lock(mutex);
    threads.insert(Thread::currentId());
    ++responses;
    this->response = response;
  }
  // The hook is copied under the lock but run after it is released. std::mutex is not recursive,
  // so a hook that led back into this recorder on the same thread would otherwise lock it twice.
  void didReceiveData(URLConnection& connection, const Bytes& data) override {
    std::function<void(URLConnection&)> hook;
    {
      std::lock_guard lock(mutex);
      threads.insert(Thread::currentId());
      ++chunks;
      body.insert(body.end(), data.begin(), data.end());
      hook = onData;
    }
    // Signalled before the hook runs, so a test woken by gotData cannot assume that the hook has
    // returned.
    gotData.signal();
    if (hook) hook(connection);
  }
  // Success and failure both raise ends, so ends == 1 means exactly one closing callback of either
  // kind, and 0 means the load went silent. The fields are written before done is signalled, so a
  // woken test finds them complete.
  void didFinishLoading(URLConnection&) override {
    {
      std::lock_guard lock(mutex);
      threads.insert(Thread::currentId());
      ++ends;
    }
    done.signal();
  }
  void didFailWithError(URLConnection&, const Error& error) override {
    {
      std::lock_guard lock(mutex);
      threads.insert(Thread::currentId());
      ++ends;
      this->error = error;
    }
    done.signal();
  }

  std::string bodyText() {
    std::lock_guard lock(mutex);
    return std::string(body.begin(), body.end());
  }

  // Guards the plain fields below. The two events are signalled and waited for without it; waiting
  // for an event while holding the mutex would block the very callback that is to signal it.
  std::mutex mutex;
  // A set, so comparing it with a single id shows that no callback ran on another thread.
  std::set<ThreadId> threads;
  int responses = 0;
  int chunks = 0;
  int ends = 0;
  std::optional<URLResponse> response;
  std::optional<Error> error;
  Bytes body;
  // Optional. Assign it before start(), because the loop thread reads it on each chunk.
  std::function<void(URLConnection&)> onData;
  Event gotData;
  Event done;
};

// GoogleTest builds a new fixture for each test, so every test gets its own server and loop, and
// the server's request and connection counts cover that test alone.
class URLConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answer differs from the defaults where a lost value would go unnoticed: 201 instead of
    // 200, one field name sent twice, and a charset in upper case.
    server_.on("GET", "/hello", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.headers.emplace("X-Multi", "a");
      res.headers.emplace("X-Multi", "b");
      res.set_content("hello", "text/plain; charset=UTF-8");
    });
    // The handler thread stays blocked until server_.release(), so a test using this route calls
    // release() once it has its result.
    server_.on("GET", "/stall", [this](const httplib::Request&, httplib::Response& res) {
      server_.waitUntilReleased();
      res.set_content("late", "text/plain");
    });
  }

  /// Loads `request` through the delegate mode on the test loop and waits for its end.
  std::shared_ptr<Recorder> load(const URLRequest& request) {
    auto recorder = std::make_shared<Recorder>();
    auto connection = URLConnection::create(request, recorder);
    connection->scheduleInRunLoop(loop_->runLoop(), {std::string(kRunLoopDefaultMode)});
    connection->start();
    // EXPECT records a time-out but does not stop the test, so the recorder may come back without
    // a response or an error. Callers check for these before they dereference them.
    EXPECT_TRUE(recorder->done.waitFor(kWait));
    return recorder;
  }

  LocalServer server_;
  std::shared_ptr<Thread> loop_ = Thread::startRunLoopThread("test.connection.loop");
};

TEST_F(URLConnectionTest, DeliversResponseHeadersAndBodyOnTheLoopThread) {
  auto recorder = load(URLRequest(server_.url("/hello")));
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->threads, std::set<ThreadId>{loop_->id()});
  ASSERT_EQ(recorder->responses, 1);
  EXPECT_EQ(recorder->ends, 1);
  EXPECT_FALSE(recorder->error);
  const URLResponse& response = *recorder->response;
  EXPECT_EQ(response.statusCode, 201);
  EXPECT_EQ(response.url, server_.url("/hello"));
  // Looked up in lower case although the server sent X-Multi: names match regardless of case, and
  // the two fields arrive joined in the order sent.
  EXPECT_EQ(response.headers.get("x-multi"), "a, b");
  EXPECT_EQ(response.mimeType, "text/plain");
  EXPECT_EQ(response.textEncodingName, "utf-8");
  EXPECT_EQ(response.expectedContentLength, 5);
  EXPECT_EQ(std::string(recorder->body.begin(), recorder->body.end()), "hello");
}

// A delegate that throws loses that callback only: the load still ends.
TEST_F(URLConnectionTest, ThrowingDelegateStillGetsTheEndOfTheLoad) {
  // The base class records the response before the throw, so responses still reaches 1. Data and
  // end callbacks are inherited unchanged and show whether the load went on.
  struct Thrower : Recorder {
    void didReceiveResponse(URLConnection& c, const URLResponse& r) override {
      Recorder::didReceiveResponse(c, r);
      throw std::runtime_error("delegate failed");
    }
  };
  auto recorder = std::make_shared<Thrower>();
  auto connection = URLConnection::create(URLRequest(server_.url("/hello")), recorder);
  connection->scheduleInRunLoop(loop_->runLoop());
  connection->start();
  ASSERT_TRUE(recorder->done.waitFor(kWait));
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->responses, 1);
  EXPECT_EQ(recorder->ends, 1);
  EXPECT_EQ(std::string(recorder->body.begin(), recorder->body.end()), "hello");
}

TEST_F(URLConnectionTest, LargeBodyArrivesInSeveralChunksInOrder) {
  std::string big(4 * 1024 * 1024, '\0');
  // 7919 % 26 is 15, so the letters step by 15: a, p, e, t and so on, repeating only after 26
  // bytes. A lost or swapped block whose size is not a multiple of 26, such as any power of two,
  // therefore shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  // The handler refers to big without copying it, so big has to outlive the request; load() waits
  // for the end before the test leaves its scope.
  server_.on("GET", "/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  auto recorder = load(URLRequest(server_.url("/big")));
  EXPECT_GT(recorder->chunks, 1);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 4 MiB strings on a mismatch.
  EXPECT_TRUE(recorder->bodyText() == big);
  EXPECT_EQ(recorder->ends, 1);
}

TEST_F(URLConnectionTest, CancelledConnectionIsToldNothingMore) {
  // The body comes in two parts; the second only once the test releases the server.
  server_.on("GET", "/parts", [this](const httplib::Request&, httplib::Response& res) {
    // The provider is called again with the number of bytes already written as offset: 0 for the
    // first part, then 65536, where it blocks until the release.
    res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        const std::string first(64 * 1024, 'x');
        sink.write(first.data(), first.size());
        return true;
      }
      server_.waitUntilReleased();
      const std::string rest(256 * 1024, 'y');
      sink.write(rest.data(), rest.size());
      sink.done();
      return true;
    });
  });
  auto recorder = std::make_shared<Recorder>();
  auto connection = URLConnection::create(URLRequest(server_.url("/parts")), recorder);
  connection->scheduleInRunLoop(loop_->runLoop());
  connection->start();
  ASSERT_TRUE(recorder->gotData.waitFor(kWait));

  connection->cancel();  // from another thread than the loop's
  // Read from the recorder and not assumed to be 1, since the first 64 KiB may reach the delegate
  // in more than one chunk.
  int chunksAtCancel;
  {
    std::lock_guard lock(recorder->mutex);
    chunksAtCancel = recorder->chunks;
  }
  // Lets the server try to send the other 256 KiB, so there is something that a connection
  // ignoring its cancel could deliver.
  server_.release();
  // A later load on the same loop and engine finishes after anything the cancelled one could still have sent.
  auto later = load(URLRequest(server_.url("/hello")));
  // The later load signals done from inside its last callback. Waiting for an empty block takes
  // the loop thread past that callback before the counts are read.
  loop_->runLoop()->performAndWait([] {});
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->chunks, chunksAtCancel);
  // A cancel in delegate mode is silent: neither didFinishLoading nor didFailWithError follows.
  EXPECT_EQ(recorder->ends, 0);
  EXPECT_FALSE(recorder->done.isSignaled());
}

TEST_F(URLConnectionTest, CancelInsideACallbackEndsTheLoad) {
  server_.on("GET", "/long", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2 * 1024 * 1024, 'z'), "text/plain");
  });
  auto recorder = std::make_shared<Recorder>();
  // Runs on the loop thread in the middle of didReceiveData, with the recorder's mutex already
  // released.
  recorder->onData = [](URLConnection& connection) { connection.cancel(); };
  auto connection = URLConnection::create(URLRequest(server_.url("/long")), recorder);
  connection->scheduleInRunLoop(loop_->runLoop());
  connection->start();
  // This wait may end before the hook has called cancel(), so the later load and the empty block
  // must come before the counts are checked.
  ASSERT_TRUE(recorder->gotData.waitFor(kWait));
  auto later = load(URLRequest(server_.url("/hello")));
  loop_->runLoop()->performAndWait([] {});
  std::lock_guard lock(recorder->mutex);
  // Exactly one chunk of a 2 MiB body: whatever else had been received by the time of the cancel
  // was dropped.
  EXPECT_EQ(recorder->chunks, 1);
  EXPECT_EQ(recorder->ends, 0);
}

TEST_F(URLConnectionTest, ConnectionsCancelledEarlyAreToldNothingAndLetGo) {
  auto beforeStart = std::make_shared<Recorder>();
  auto rightAfterStart = std::make_shared<Recorder>();
  std::weak_ptr<URLConnection> released;
  {
    // The inner scope drops the test's own references to both connections, so whatever still keeps
    // one alive afterwards is held elsewhere. The first is cancelled before start(), which must
    // then do nothing; the second is cancelled straight after it.
    auto first = URLConnection::create(URLRequest(server_.url("/hello")), beforeStart);
    first->scheduleInRunLoop(loop_->runLoop());
    first->cancel();
    first->start();
    auto second = URLConnection::create(URLRequest(server_.url("/hello")), rightAfterStart);
    second->scheduleInRunLoop(loop_->runLoop());
    second->start();
    second->cancel();
    released = second;
  }
  auto later = load(URLRequest(server_.url("/hello")));
  loop_->runLoop()->performAndWait([] {});
  for (auto* recorder : {beforeStart.get(), rightAfterStart.get()}) {
    std::lock_guard lock(recorder->mutex);
    // None of the counters can be negative, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(recorder->responses + recorder->chunks + recorder->ends, 0);
  }
  // A count of 1 is the test's own pointer, so the cancelled connection no longer holds its
  // delegate. This is checked after the loop has had its turn, as work pending there could still
  // hold a reference.
  EXPECT_EQ(beforeStart.use_count(), 1);
  EXPECT_EQ(rightAfterStart.use_count(), 1);
  EXPECT_TRUE(released.expired());
}

TEST_F(URLConnectionTest, FailuresCarryTheirCodeAndTheFailingURL) {
  struct Case {
    const char* name;
    URLRequest request;
    long code;
  };
  URLRequest stalled(server_.url("/stall"));
  stalled.timeoutInterval = 0.3;  // an idle time-out: the server sends nothing
  const auto refused = URL::parse("http://127.0.0.1:" + std::to_string(testing::unusedLocalPort()) + "/x");
  const Case cases[] = {
      {"idle time-out", stalled, kURLErrorTimedOut},
      {"refused port", URLRequest(*refused), kURLErrorCannotConnectToHost},
      {"unsupported scheme", URLRequest(*URL::parse("ftp://127.0.0.1/file")), kURLErrorUnsupportedURL},
  };
  // Each case goes through the same checks: the code differs, while the domain, the failing URL,
  // the absence of a response and the callback thread follow one rule for all three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = load(c.request);
    std::lock_guard lock(recorder->mutex);
    ASSERT_TRUE(recorder->error);
    EXPECT_EQ(recorder->error->domain(), kURLErrorDomain);
    EXPECT_EQ(recorder->error->code(), c.code);
    EXPECT_EQ(recorder->error->userInfo().get(kURLErrorFailingURLStringErrorKey).stringValue(),
              c.request.url->absoluteString());
    EXPECT_FALSE(recorder->error->localizedDescription().empty());
    EXPECT_EQ(recorder->responses, 0);
    EXPECT_EQ(recorder->threads, std::set<ThreadId>{loop_->id()});
  }
  // The client gave up after 0.3 seconds, but the /stall handler is still blocked; this lets it
  // return.
  server_.release();
}

TEST_F(URLConnectionTest, HeaderFieldsThatCannotBeSentFailTheLoadBeforeAnythingIsSent) {
  // Line breaks in a value or a name would end the field early and start another one on the wire.
  // A colon in the name would shift the border between name and value, and an empty name leaves no
  // field at all.
  const std::pair<std::string, std::string> badFields[] = {
      {"X-Injected", "a\r\nX-Evil: 1"}, {"X-Newline", "a\nb"}, {"X-Bad\r\nX-Evil", "1"}, {"Bad:Name", "v"}, {"", "v"},
  };
  for (const auto& [name, value] : badFields) {
    SCOPED_TRACE(name);
    URLRequest request(server_.url("/hello"));
    request.headers.set(name, value);
    auto recorder = load(request);
    std::lock_guard lock(recorder->mutex);
    ASSERT_TRUE(recorder->error);
    EXPECT_EQ(recorder->error->code(), kURLErrorBadURL);
    EXPECT_NE(recorder->error->localizedDescription().find("header"), std::string::npos);
  }
  // Checked once after the loop, so the zeros cover all five loads. The connection count shows
  // that the fields are rejected before a socket is even opened to the server.
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(server_.connectionCount(), 0u);
}

TEST_F(URLConnectionTest, OptionsTheTransferRefusesFailTheLoadBeforeAnythingIsSent) {
  // libcurl takes no option text longer than 8,000,000 bytes; sent without it, the load would go
  // out as something else than was asked for (a GET in place of the method).
  const std::string huge(8'000'001, 'X');
  URLRequest longMethod(server_.url("/hello"));
  longMethod.httpMethod = huge;
  URLRequest longURL(*URL::parse(server_.url("/hello").absoluteString() + "?" + huge));
  const std::pair<URLRequest, const char*> cases[] = {
      {longMethod, "CURLOPT_CUSTOMREQUEST"},
      {longURL, "CURLOPT_URL"},
  };
  for (const auto& [request, option] : cases) {
    SCOPED_TRACE(option);
    auto recorder = load(request);
    std::lock_guard lock(recorder->mutex);
    ASSERT_TRUE(recorder->error);
    EXPECT_EQ(recorder->error->code(), kURLErrorBadURL);
    // Both cases end in the same error code, so only the option name in the debug text tells which
    // setting was refused.
    EXPECT_NE(recorder->error->userInfo().get("DebugDescription").stringValue().find(option), std::string::npos)
        << recorder->error->userInfo().get("DebugDescription").stringValue();
    EXPECT_EQ(recorder->responses, 0);
  }
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(server_.connectionCount(), 0u);
}

/// Reads one request off a plain socket as it arrives on the wire, answers 204 and keeps its bytes.
/// (The test server drops empty header fields while parsing, so this looks at the bytes themselves.)
class WireCapture {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname()
  // reads it back. The socket listens before the thread starts, so a client may connect even if
  // serve() has not reached accept() yet. The thread comes last because serve() uses listener_.
  WireCapture() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(listener_, 1);
    port_ = ntohs(address.sin_port);
    thread_ = Thread::start("test.wire", [this] { serve(); });
  }
  // Waits for serve() before closing the listener, which that thread may still be polling.
  ~WireCapture() {
    finished_.waitFor(kWait);
    ::close(listener_);
  }
  int port() const { return port_; }
  // bytes_ has no lock of its own: it may be read only after finished_, which serve() signals once
  // it has stopped writing.
  std::string request() {
    finished_.waitFor(kWait);
    return bytes_;
  }

 private:
  void serve() {
    pollfd ready{listener_, POLLIN, 0};
    // poll() takes milliseconds, so kWait becomes 10,000. If no client comes, it returns 0, bytes_
    // stays empty and finished_ is signalled all the same.
    if (::poll(&ready, 1, static_cast<int>(kWait * 1000)) == 1) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      char buffer[65536];
      // npos is the largest size_t, so the loop keeps reading until the end of the head has been
      // seen and the real total is known.
      std::size_t expected = std::string::npos;
      while (bytes_.size() < expected) {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, static_cast<int>(kWait * 1000)) != 1) break;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        // 0 means that the peer closed its side and a negative value is an error; either way the
        // bytes read so far are kept.
        if (n <= 0) break;
        bytes_.append(buffer, static_cast<std::size_t>(n));
        // Searches everything received so far and not just the new bytes, because the blank line
        // may be split across two reads.
        const auto end = bytes_.find("\r\n\r\n");
        if (end != std::string::npos && expected == std::string::npos) {
          const auto field = bytes_.find("Content-Length: ");
          // The field name with its colon and space is 16 characters long, and stoul stops at the
          // carriage return after the digits. A missing field gives npos, which is not below end,
          // so the body counts as empty. With end at 150 and a length of 204800, expected becomes
          // 150 + 4 + 204800 = 204954.
          const std::size_t body = field < end ? std::stoul(bytes_.substr(field + 16)) : 0;
          expected = end + 4 + body;
        }
      }
      const std::string answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
    finished_.signal();
  }

  int listener_ = -1;
  int port_ = 0;
  std::string bytes_;
  std::shared_ptr<Thread> thread_;
  Event finished_;
};

TEST_F(URLConnectionTest, SendsEmptyHeadersTheBodyAndNoExpectation) {
  WireCapture wire;
  // 204,800 bytes are more than three fills of the 65,536-byte buffer in serve(), so the capture
  // has to put the body together from at least four reads.
  const std::string body(200 * 1024, 'b');
  URLRequest request(*URL::parse("http://127.0.0.1:" + std::to_string(wire.port()) + "/upload"));
  request.httpMethod = "POST";
  request.httpBody = Bytes(body.begin(), body.end());
  // setValue() takes the value first and the field name second, the reverse of headers.set() in
  // the test of bad fields.
  request.setValue("", "User-Agent");
  request.setValue("", "X-Empty");
  request.setValue("999", "Content-Length");  // the engine sends the body's own length
  request.setValue("text/xml", "Content-Type");
  auto recorder = load(request);
  ASSERT_FALSE(recorder->error) << recorder->error->description();
  EXPECT_EQ(recorder->response->statusCode, 204);

  const std::string seen = wire.request();
  // Keeps the line break after the last field, so that the searches below, which expect one on
  // both sides, also match the last field.
  const std::string head = seen.substr(0, seen.find("\r\n\r\n") + 2);
  EXPECT_TRUE(head.starts_with("POST /upload HTTP/1.1\r\n")) << head;
  // The line break in front ties the match to the start of a line, and the one right after the
  // colon shows that the field went out with no value, not even a space.
  EXPECT_NE(head.find("\r\nX-Empty:\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent:\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/xml\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length: 999"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
  EXPECT_TRUE(seen.substr(seen.find("\r\n\r\n") + 4) == body);
}

TEST_F(URLConnectionTest, FollowsRedirectsWithinHttpAndDeliversOnlyTheFinalResponse) {
  server_.on("GET", "/start", [](const httplib::Request&, httplib::Response& res) {
    // X-Hop is set on this hop only, so finding it in the delivered response would mean that
    // headers of an earlier hop had leaked into the final one.
    res.set_redirect("/middle", 302);
    res.headers.emplace("X-Hop", "start");
  });
  server_.on("GET", "/middle",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 301); });
  server_.on("GET", "/final",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("final", "text/plain"); });
  const int port = server_.port();
  server_.on("GET", "/elsewhere", [port](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1:" + std::to_string(port) + "/file", 302);
  });

  auto recorder = std::make_shared<Recorder>();
  // Set up by hand because load() keeps its connection to itself, and this test asks for the
  // connection's requests after the end.
  auto connection = URLConnection::create(URLRequest(server_.url("/start")), recorder);
  connection->scheduleInRunLoop(loop_->runLoop());
  connection->start();
  ASSERT_TRUE(recorder->done.waitFor(kWait));
  {
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->responses, 1);
    EXPECT_EQ(recorder->response->statusCode, 200);
    EXPECT_EQ(recorder->response->url, server_.url("/final"));
    EXPECT_FALSE(recorder->response->headers.contains("X-Hop"));
    EXPECT_EQ(std::string(recorder->body.begin(), recorder->body.end()), "final");
  }
  // After the redirects the two requests differ: the current one has moved to the last hop, while
  // the original one still has the URL that the test asked for.
  EXPECT_EQ(connection->currentRequest().url, server_.url("/final"));
  EXPECT_EQ(connection->originalRequest().url, server_.url("/start"));

  auto refused = load(URLRequest(server_.url("/elsewhere")));
  std::lock_guard lock(refused->mutex);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code(), kURLErrorUnsupportedURL);
  // The 302 itself is not handed over as a response when its target is refused; the delegate sees
  // only the error.
  EXPECT_EQ(refused->responses, 0);
}

TEST_F(URLConnectionTest, SequentialLoadsReuseOneConnection) {
  for (int i = 0; i < 20; ++i) {
    auto recorder = load(URLRequest(server_.url("/hello")));
    ASSERT_EQ(recorder->bodyText(), "hello");
  }
  EXPECT_EQ(server_.requestCount(), 20u);
  // Each load ends before the next one starts, so a single kept-alive connection can carry all 20
  // requests. A second connection would mean that one was dropped between loads.
  EXPECT_EQ(server_.connectionCount(), 1u);
}

TEST(URLConnectionTLSTest, ServersAreTrustedOnlyThroughTheConfiguredAuthority) {
  LocalServer server(LocalServer::Scheme::Https);
  server.on("GET", "/secure",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  auto loop = Thread::startRunLoopThread("test.tls.loop");
  auto fetch = [&] {
    auto recorder = std::make_shared<Recorder>();
    auto connection = URLConnection::create(URLRequest(server.url("/secure")), recorder);
    connection->scheduleInRunLoop(loop->runLoop());
    connection->start();
    EXPECT_TRUE(recorder->done.waitFor(kWait));
    return recorder;
  };

  // Has to run before the CA path is set. Both fetches use the same server and URL, so the
  // configured authority is the only difference between failure and success.
  auto untrusted = fetch();
  ASSERT_TRUE(untrusted->error);
  EXPECT_EQ(untrusted->error->code(), kURLErrorServerCertificateUntrusted);
  // Counts requests and not connections: the certificate arrives during the TLS handshake, which
  // already needs an open connection, but no HTTP request may follow it.
  EXPECT_EQ(server.requestCount(), 0u);

  URLLoading::setCABundlePath(server.caCertificatePath());
  auto trusted = fetch();
  ASSERT_FALSE(trusted->error) << trusted->error->description();
  EXPECT_EQ(trusted->response->statusCode, 200);
  EXPECT_EQ(trusted->bodyText(), "secret");
}

TEST_F(URLConnectionTest, LoopbackHostNamesReachThisMachineUnderTheirOwnName) {
  const std::string port = std::to_string(server_.port());
  // The second name is given in mixed case and requested in lower case below, so the match has to
  // ignore case.
  URLLoading::setLoopbackHostNames({"api.gateway.test", "WWW.Gateway.Test"});
  for (const std::string host : {"api.gateway.test", "www.gateway.test"}) {
    auto recorder = load(URLRequest(*URL::parse("http://" + host + ":" + port + "/hello")));
    ASSERT_FALSE(recorder->error) << host << ": " << recorder->error->description();
    EXPECT_EQ(recorder->bodyText(), "hello");
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The request still goes by the name: that is what cookie domains and virtual hosts see.
  EXPECT_EQ(requests[0].header("Host"), "api.gateway.test:" + port);
  EXPECT_EQ(requests[1].header("Host"), "www.gateway.test:" + port);
  EXPECT_EQ(URLLoading::loopbackHostNames().size(), 2u);
  // The list belongs to no single connection or fixture, so it is emptied here to keep the names
  // from carrying over into other tests.
  URLLoading::setLoopbackHostNames({});
  EXPECT_TRUE(URLLoading::loopbackHostNames().empty());
}

TEST_F(URLConnectionTest, AsynchronousRequestCompletesAsAnOperationOnTheGivenQueue) {
  auto queue = OperationQueue::create("test.completions");
  queue->setMaxConcurrentOperationCount(1);
  Event done;
  std::optional<URLResponse> response;
  Bytes body;
  std::optional<Error> error;
  bool ranAsQueueOperation = false;
  URLConnection::sendAsynchronousRequest(
      URLRequest(server_.url("/hello")), queue,
      [&](const std::optional<URLResponse>& r, const Bytes& data, const std::optional<Error>& e) {
        auto operations = queue->operations();
        // The size is checked first, so operations[0] is not touched when the queue is empty. One
        // executing entry, seen from inside the handler, means that the handler itself runs as
        // that operation.
        ranAsQueueOperation = operations.size() == 1 && operations[0]->isExecuting();
        response = r;
        body = data;
        error = e;
        done.signal();
      });
  ASSERT_TRUE(done.waitFor(kWait));
  // done is signalled while the handler is still running, and the handler captures this test's
  // locals by reference. Waiting for the queue makes sure that it has returned before they go
  // away.
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(ranAsQueueOperation);
  EXPECT_FALSE(error);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode, 201);
  EXPECT_EQ(response->headers.get("X-Multi"), "a, b");
  EXPECT_EQ(std::string(body.begin(), body.end()), "hello");
}

TEST_F(URLConnectionTest, CancelledAsynchronousRequestCompletesWithCancelled) {
  auto queue = OperationQueue::create("test.completions");
  Event done;
  // Atomic because this queue has no limit of one operation, so a mistaken second completion could
  // overlap the first.
  std::atomic<int> calls{0};
  std::optional<Error> error;
  auto connection = URLConnection::sendAsynchronousRequest(
      URLRequest(server_.url("/stall")), queue,
      [&](const std::optional<URLResponse>& r, const Bytes&, const std::optional<Error>& e) {
        ++calls;
        error = e;
        done.signal();
      });
  // Unlike in delegate mode, a cancel is reported here: the handler runs once with an error, so a
  // caller waiting for completion is not left hanging.
  connection->cancel();
  ASSERT_TRUE(done.waitFor(kWait));
  server_.release();
  // A second cancel after completion must not call the handler again; the queue is drained before
  // calls is read so that an extra call would be counted.
  connection->cancel();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kURLErrorCancelled);
  EXPECT_EQ(error->userInfo().get(kURLErrorFailingURLStringErrorKey).stringValue(),
            server_.url("/stall").absoluteString());
}

}  // namespace
}  // namespace platform
