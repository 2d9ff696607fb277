// Requests per second over one kept-alive connection to a server on 127.0.0.1:
//
//   delegate  the platform's URL connection with a delegate: a new connection
//             per request, callbacks on a run-loop thread, the next request
//             only after didFinishLoading
//   delegate_chained
//             the same, but each didFinishLoading starts the next load on the
//             loop thread (delegate-driven code chaining its requests)
//   easy      the baseline: one libcurl easy handle reused in a plain loop
//   raw_socket the floor: one kept-alive socket, the request written and the
//             answer read with plain system calls
//
// All run in the same run against one canned-response server on 127.0.0.1:
// a thread per connection that reads a request up to its blank line and
// writes a precomputed answer (256 bytes of body), so the server's own cost
// is a read and a write and does not swamp the clients' differences. The
// shared run options apply (repetitions, interleaved; medians compared).
// The program prints
//
//   ratio delegate/easy: X.XX (target >= 0.80)      (chained, the delegate mode's own pace)
//   ratio delegate with a waiting caller/easy: X.XX (two more thread hand-offs per request)
//   ratio easy/raw socket, ratio delegate/raw socket (the floor)
//
// It is a measurement, not a test: it exits 0 whatever the ratio is.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "RecordingReporter.h"
#include "platform/RunLoop.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/URLConnection.h"

namespace {

constexpr const char* kDelegateName = "delegate";
constexpr const char* kEasyName = "easy";
constexpr const char* kChainedName = "delegate_chained";
constexpr const char* kRawName = "raw_socket";
constexpr double kWait = 30;
constexpr std::size_t kBodySize = 256;

// The canned-response server: an accepting thread, and a thread per
// connection that answers every request (read up to its blank line) with the
// same precomputed bytes.
class Server {
 public:
  Server() : answer_(cannedAnswer()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("url_connection_bench: server socket");
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = platform::Thread::start("bench.server", [this] { acceptLoop(); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/item"; }
  int port() const { return port_; }

 private:
  static std::string cannedAnswer() {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBodySize) +
           "\r\nConnection: keep-alive\r\n\r\n" + std::string(kBodySize, 'x');
  }

  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      platform::Thread::start("bench.connection", [this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      // Requests without a body: each ends with a blank line.
      for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
        pending.erase(0, end + 4);
        if (!writeAll(fd, answer_)) {
          ::close(fd);
          return;
        }
      }
    }
    ::close(fd);
  }

  static bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

  const std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::shared_ptr<platform::Thread> thread_;
};

Server& server() {
  static auto* s = new Server();
  return *s;
}

class Waiter : public platform::URLConnectionDelegate {
 public:
  void didReceiveData(platform::URLConnection&, const platform::Bytes& data) override { bytes += data.size(); }
  void didFinishLoading(platform::URLConnection&) override { done.signal(); }
  void didFailWithError(platform::URLConnection&, const platform::Error& error) override {
    failed = true;
    done.signal();
  }
  std::size_t bytes = 0;
  bool failed = false;
  platform::Event done;
};

void delegateBench(benchmark::State& state) {
  static auto loop = platform::Thread::startRunLoopThread("bench.loop");
  const platform::URLRequest request(*platform::URL::parse(server().url()));
  for (auto _ : state) {
    auto waiter = std::make_shared<Waiter>();
    auto connection = platform::URLConnection::create(request, waiter);
    connection->scheduleInRunLoop(loop->runLoop());
    connection->start();
    if (!waiter->done.waitFor(kWait) || waiter->failed || waiter->bytes != kBodySize) {
      state.SkipWithError("load failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Delegate-driven: each didFinishLoading starts the next load from the loop
// thread, the way code that lives on a run-loop thread chains its requests.
// One benchmark iteration is one request.
class Chain : public platform::URLConnectionDelegate, public std::enable_shared_from_this<Chain> {
 public:
  Chain(platform::URLRequest request, std::shared_ptr<platform::RunLoop> loop, std::int64_t count)
      : request_(std::move(request)), loop_(std::move(loop)), left_(count) {}

  void startNext() {
    auto connection = platform::URLConnection::create(request_, shared_from_this());
    connection->scheduleInRunLoop(loop_);
    connection->start();
  }
  void didReceiveData(platform::URLConnection&, const platform::Bytes& data) override { bytes_ += data.size(); }
  void didFinishLoading(platform::URLConnection&) override {
    if (bytes_ != kBodySize) return fail();
    bytes_ = 0;
    if (--left_ > 0) return startNext();
    done.signal();
  }
  void didFailWithError(platform::URLConnection&, const platform::Error&) override { fail(); }

  bool failed = false;
  platform::Event done;

 private:
  void fail() {
    failed = true;
    done.signal();
  }
  platform::URLRequest request_;
  std::shared_ptr<platform::RunLoop> loop_;
  std::int64_t left_;
  std::size_t bytes_ = 0;
};

void delegateChainedBench(benchmark::State& state) {
  static auto loop = platform::Thread::startRunLoopThread("bench.chain");
  const platform::URLRequest request(*platform::URL::parse(server().url()));
  constexpr std::int64_t kBatch = 200;
  for (auto _ : state) {
    auto chain = std::make_shared<Chain>(request, loop->runLoop(), kBatch);
    loop->runLoop()->perform([chain] { chain->startNext(); });
    if (!chain->done.waitFor(kWait) || chain->failed) {
      state.SkipWithError("load failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

size_t countBytes(char*, size_t size, size_t count, void* total) {
  *static_cast<std::size_t*>(total) += size * count;
  return size * count;
}

void easyBench(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  const std::string url = server().url();
  std::size_t bytes = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &countBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
  for (auto _ : state) {
    bytes = 0;
    if (curl_easy_perform(easy) != CURLE_OK || bytes != kBodySize) {
      state.SkipWithError("load failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations());
}

// The floor: one kept-alive socket, a write of the request and reads until the
// whole answer is in, per iteration.
void rawSocketBench(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(server().port()));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    state.SkipWithError("connect failed");
    return;
  }
  const std::string request = "GET /item HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
  std::size_t answerSize = 0;
  char buffer[4096];
  for (auto _ : state) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("send failed");
      break;
    }
    // The header's end, then the body of Content-Length bytes.
    std::string answer;
    std::size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos || answer.size() < answerSize) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
      if (headerEnd == std::string::npos && (headerEnd = answer.find("\r\n\r\n")) != std::string::npos) {
        answerSize = headerEnd + 4 + kBodySize;
      }
    }
    if (headerEnd == std::string::npos || answer.size() != answerSize) {
      state.SkipWithError("read failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(argc, argv)) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  server();

  // The shared run options: repetitions, interleaved, so all see the same machine state.
  benchmark::RegisterBenchmark(kRawName, rawSocketBench)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(kEasyName, easyBench)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(kDelegateName, delegateBench)
      ->UseRealTime()
      ->MinTime(1.0)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(kChainedName, delegateChainedBench)
      ->UseRealTime()
      ->MinTime(1.0)
      ->Unit(benchmark::kMillisecond);

  const bench::RecordingReporter reporter = bench::RecordingReporter::runAll();

  const double delegate = reporter.rate(kDelegateName);
  const double chained = reporter.rate(kChainedName);
  const double easy = reporter.rate(kEasyName);
  const double raw = reporter.rate(kRawName);
  std::printf(
      "\nrequests/s: delegate chained on its loop %.0f, delegate with a waiting caller %.0f, easy %.0f, raw socket "
      "%.0f\n",
      chained, delegate, easy, raw);
  std::printf("ratio delegate/easy: %.2f (target >= 0.80)\n", easy > 0 ? chained / easy : 0.0);
  std::printf("ratio delegate with a waiting caller/easy: %.2f\n", easy > 0 ? delegate / easy : 0.0);
  std::printf("ratio easy/raw socket (the floor): %.2f; delegate/raw socket: %.2f (printed, no target)\n",
              raw > 0 ? easy / raw : 0.0, raw > 0 ? chained / raw : 0.0);
  return 0;
}
