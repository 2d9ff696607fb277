// Requests per second over one kept-alive connection to a server on 127.0.0.1:
//
//   delegate  the platform's URL connection with a delegate: a new connection
//             per request, callbacks on a run-loop thread, the next request
//             only after didFinishLoading
//   delegate_chained
//             the same, but each didFinishLoading starts the next load on the
//             loop thread (delegate-driven code chaining its requests)
//   easy      the baseline: one libcurl easy handle reused in a plain loop
//
// Both run against the same in-process server in the same run, and the
// program prints
//
//   ratio delegate/easy: X.XX (target >= 0.80)      (chained, the delegate mode's own pace)
//   ratio delegate with a waiting caller/easy: X.XX (two more thread hand-offs per request)
//
// It is a measurement, not a test: it exits 0 whatever the ratio is.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RecordingReporter.h"
#include "platform/RunLoop.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/URLConnection.h"

namespace {

constexpr const char* kDelegateName = "delegate";
constexpr const char* kEasyName = "easy";
constexpr const char* kChainedName = "delegate_chained";
constexpr double kWait = 30;

class Server {
 public:
  Server() {
    server_.set_keep_alive_max_count(1'000'000);
    server_.set_tcp_nodelay(true);
    server_.Get("/item", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(256, 'x'), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = platform::Thread::start("bench.server", [this] {
      server_.listen_after_bind();
      stopped_.signal();
    });
  }
  ~Server() {
    server_.stop();
    stopped_.waitFor(kWait);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/item"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::shared_ptr<platform::Thread> thread_;
  platform::Event stopped_;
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
    if (!waiter->done.waitFor(kWait) || waiter->failed || waiter->bytes != 256) {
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
    if (bytes_ != 256) return fail();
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
    if (curl_easy_perform(easy) != CURLE_OK || bytes != 256) {
      state.SkipWithError("load failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  server();

  // Alternating repetitions, so both see the same machine state.
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark(kEasyName, easyBench)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(kDelegateName, delegateBench)
        ->UseRealTime()
        ->MinTime(1.0)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(kChainedName, delegateChainedBench)
        ->UseRealTime()
        ->MinTime(1.0)
        ->Unit(benchmark::kMillisecond);
  }

  const bench::RecordingReporter reporter = bench::RecordingReporter::runAll();

  const double delegate = reporter.rate(kDelegateName);
  const double chained = reporter.rate(kChainedName);
  const double easy = reporter.rate(kEasyName);
  std::printf("\nrequests/s: delegate chained on its loop %.0f, delegate with a waiting caller %.0f, easy %.0f\n",
              chained, delegate, easy);
  std::printf("ratio delegate/easy: %.2f (target >= 0.80)\n", easy > 0 ? chained / easy : 0.0);
  std::printf("ratio delegate with a waiting caller/easy: %.2f\n", easy > 0 ? delegate / easy : 0.0);
  return 0;
}
