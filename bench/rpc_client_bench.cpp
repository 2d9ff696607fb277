// Synchronous RPC calls per second over one kept-alive connection to a server on 127.0.0.1:
//
//   rpc_sync  KMRpcClient::executeMethod of a form-shape call with 200 bytes of parameters: the
//             operation built and signed (unsigned here: no signing component), queued on the
//             client's request queue, sent from the RPC thread, the caller waiting for it
//   easy      the baseline: one libcurl easy handle reused in a plain loop, posting the very bytes
//             (headers and body) the client sent
//
// Both run in the same run against one canned-response server: a thread per connection that reads
// a request (headers and its Content-Length body) and writes a precomputed envelope, so the
// server's own cost is a read and a write. The shared run options apply (repetitions,
// interleaved; medians compared). Then the caller-side memory per call in flight: 1,000
// asynchronous calls queued while the server holds every answer, the heap measured before and
// with them in flight. The program prints
//
//   ratio rpc_sync/easy: X.XX (target >= 0.80)
//   caller-side memory per call in flight: N bytes
//
// It is a measurement, not a test: it exits 0 whatever the ratio is.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "RecordingReporter.h"
#include "nembril/RPC/KMRpcClient.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/URL.h"

namespace {

constexpr const char* kRpcName = "rpc_sync";
constexpr const char* kEasyName = "easy";
constexpr std::size_t kParamBytes = 200;
constexpr int kInFlight = 1000;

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
      std::perror("rpc_client_bench: server socket");
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = platform::Thread::start("bench.server", [this] { acceptLoop(); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mgw.htm"; }

  /// The head and body of the last request received.
  std::pair<std::string, std::string> lastRequest() {
    std::lock_guard lock(mutex_);
    return {lastHead_, lastBody_};
  }
  /// While held, requests are read but not answered.
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    released_.notify_all();
  }

 private:
  static std::string cannedAnswer() {
    const std::string body = R"({"resultStatus":1000,"memo":"ok","result":{"text":"echo","count":1}})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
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

  static std::size_t contentLength(const std::string& head) {
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      const std::string_view line(
          head.data() + at, head.find("\r\n", at) == std::string::npos ? head.size() - at : head.find("\r\n", at) - at);
      if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
        return std::stoul(std::string(line.substr(15)));
    }
    return 0;
  }

  void serve(int fd) {
    std::string pending;
    char buffer[8192];
    for (;;) {
      std::size_t end = pending.find("\r\n\r\n");
      while (end == std::string::npos) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
          ::close(fd);
          return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        end = pending.find("\r\n\r\n");
      }
      const std::string head = pending.substr(0, end);
      const std::size_t total = end + 4 + contentLength(head);
      while (pending.size() < total) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
          ::close(fd);
          return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::unique_lock lock(mutex_);
        lastHead_ = head;
        lastBody_ = pending.substr(end + 4, total - end - 4);
        released_.wait(lock, [this] { return !held_; });
      }
      pending.erase(0, total);
      if (!writeAll(fd, answer_)) break;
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
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::string lastHead_, lastBody_;
};

Server& server() {
  static auto* s = new Server();
  return *s;
}

nembril::KMRpcMethod benchMethod() {
  nembril::KMRpcMethod method;
  method.operationType = "com.bench.echo";
  return method;
}

platform::Array benchParams() {
  platform::Dictionary entry;
  entry.set("text", platform::Value(std::string(kParamBytes - 11, 'p')));  // {"text":"…"} is 200 bytes
  return platform::Array{platform::Value(std::move(entry))};
}

void rpcBench(benchmark::State& state) {
  auto& client = nembril::KMRpcClient::defaultClient();
  const auto method = benchMethod();
  const auto params = benchParams();
  for (auto _ : state) {
    try {
      client.executeMethod(method, params, std::nullopt, nullptr);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

size_t countBytes(char*, size_t size, size_t count, void*) { return size * count; }

void easyBench(benchmark::State& state) {
  // The request the client sent: the same header fields (less those curl writes itself) and body.
  const auto [head, body] = server().lastRequest();
  curl_slist* headers = nullptr;
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    at = next;
    const std::string lower = [&] {
      std::string text = line.substr(0, line.find(':'));
      for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    }();
    if (lower == "host" || lower == "content-length" || lower == "accept" || lower == "user-agent" ||
        lower == "expect" || lower == "accept-encoding")
      continue;
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  CURL* easy = curl_easy_init();
  const std::string url = server().url();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &countBytes);
  for (auto _ : state) {
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK ||
        (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
      state.SkipWithError("load failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
}

std::size_t heapInUse() {
  malloc_trim(0);
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The caller-side memory of calls in flight: kInFlight asynchronous calls queued while the server
// holds its answers (ten of them sent, the rest waiting in the request queue).
double memoryPerCallInFlight() {
  auto& client = nembril::KMRpcClient::defaultClient();
  const auto method = benchMethod();
  const auto params = benchParams();
  server().hold(true);
  const std::size_t before = heapInUse();
  std::atomic<int> done{0};
  platform::Event allDone;
  for (int i = 0; i < kInFlight; ++i)
    client.executeMethodAsync(method, params, [&](const platform::Value&, const std::optional<platform::Error>&) {
      if (++done == kInFlight) allDone.signal();
    });
  const std::size_t during = heapInUse();
  server().hold(false);
  allDone.waitFor(60);
  return during > before ? static_cast<double>(during - before) / kInFlight : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(argc, argv)) return 1;
  const auto home = bench::useTemporaryHome("rpc_client_bench");
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto config = std::make_shared<nembril::KMRpcConfig>();
  config->gatewayURL = platform::URL::parse(server().url());
  config->requestGZip = false;  // the same bytes for both: the transport and the client are measured
  config->networkActivityIndicatorVisible = false;
  nembril::KMRpcClient::defaultClient().setConfig(config, nembril::KMRpcConfigScopeGlobal);
  // One call first, so the baseline can post what the client sends.
  nembril::KMRpcClient::defaultClient().executeMethod(benchMethod(), benchParams(), std::nullopt, nullptr);

  benchmark::RegisterBenchmark(kEasyName, easyBench)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(kRpcName, rpcBench)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
  const bench::RecordingReporter reporter = bench::RecordingReporter::runAll();

  const double rpc = reporter.rate(kRpcName);
  const double easy = reporter.rate(kEasyName);
  const auto [head, body] = server().lastRequest();
  std::printf("\ncalls/s: rpc_sync %.0f, easy %.0f (request body %zu bytes)\n", rpc, easy, body.size());
  std::printf("ratio rpc_sync/easy: %.2f (target >= 0.80)\n", easy > 0 ? rpc / easy : 0.0);
  std::printf("caller-side memory per call in flight: %.0f bytes (%d asynchronous calls queued)\n",
              memoryPerCallInFlight(), kInFlight);
  return 0;
}
