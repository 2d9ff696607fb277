// Records per second from the pending lists to the gateway's acknowledgement,
// next to compressing the same bytes with zlib at level 9 alone, in the same
// run.
//
// upload_path   kRecordsPerIteration records of 600 bytes (one business type)
//               wait in their pending list (written before the timing starts);
//               the iteration is flushAllLog until every batch has been
//               acknowledged by the reference gateway (in this process, on
//               127.0.0.1) and marked delivered in its file.
// zlib_level9   the same record texts, grouped into the same batches (a batch
//               ends after the record that takes it past 104,857 bytes), each
//               deflated with the upload's stream parameters (level 9, gzip
//               wrapper, memory level 8) into one buffer.
//
// Each benchmark runs five times by default, interleaved, and the ratio uses
// the medians. After the runs it prints
//   ratio upload path/zlib level 9: X.XX (target >= 0.80)
// It is a measurement, not a test: it exits 0 whatever the ratio is.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "BenchClient.h"
#include "BenchSupport.h"
#include "RecordingReporter.h"
#include "gateway/Gateway.h"
#include "host/HostServices.h"
#include "platform/Sandbox.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"

namespace {

constexpr int kRecordsPerIteration = 20'000;
constexpr std::size_t kLineLength = 600;
constexpr const char* kUploadName = "upload_path";
constexpr const char* kZlibName = "zlib_level9";
constexpr const char* kBizType = "benchupload";

// A behavior-like record of 600 bytes: the fixed fields of a client and page,
// with a record counter, a time stamp, a token and extension values that
// change from record to record, as real lines do.
std::string recordLine(int n) {
  std::uint32_t state = static_cast<std::uint32_t>(n) * 2654435761u + 1;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  char token[40];
  std::snprintf(token, sizeof token, "A%08x%08x%08x", next(), next(), next());
  std::string line = "D-VM,2026-01-01 00:00:" + std::to_string(n % 60) + ":" + std::to_string(n % 1000) +
                     ",10.3.2.1,2,ANDROID_PHONE,u,user-4711,clicked,MainPage,HomeViewController,a56.b12.c" +
                     std::to_string(next() % 500) + ".d" + std::to_string(n % 40) + "," + token +
                     ",WIFI,zh-Hans,iPhone14,2,17.2,-,-,stayDuration=" + std::to_string(next() % 100000) +
                     "^arg2=item-" + std::to_string(n) + "^renderConsume=" + std::to_string(next() % 3000) +
                     "^arg4=-,com.orsalo.app,1.0.0.1234,AB:exp" + std::to_string(next() % 8) + ",";
  while (line.size() < kLineLength - 2) line += "pageSeq=" + std::to_string(next() % 100000) + "^";
  line.resize(kLineLength - 2);
  return line + "$$";
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kRecordsPerIteration);
    for (int n = 0; n < kRecordsPerIteration; ++n) out.push_back(recordLine(n));
    return out;
  }();
  return all;
}

class LineFormatter final : public trelwick::ZRLogFormatter {
 public:
  std::string stringFromLog(platform::Dictionary& logDict) override { return logDict.get("line").stringValue(); }
};

// Counts the records of acknowledged batches.
class Acknowledgements {
 public:
  Acknowledgements() {
    trelwick::ZRLogManager::sharedInstance().setUploadObserver([this](const trelwick::ZRLogUploadOutcome& outcome) {
      std::lock_guard lock(mutex_);
      if (outcome.success) {
        records_ += outcome.recordCount;
      } else {
        ++failures_;
      }
      changed_.notify_all();
    });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    records_ = 0;
  }
  bool waitForRecords(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return records_ >= count || failures_ > 0; }) &&
           failures_ == 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t records_ = 0;
  std::size_t failures_ = 0;
};

void removeLogFiles() {
  const std::string dir = trelwick::ZRLogDir();
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name.ends_with(".log")) ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
}

// The records wait in their pending list; nothing is sent yet.
void fillPendingList() {
  static const auto formatter = std::make_shared<LineFormatter>();
  auto& manager = trelwick::ZRLogManager::sharedInstance();
  for (const std::string& line : lines()) {
    auto context = std::make_shared<trelwick::ZRLoggingContext>();
    context->logType = 16;
    context->formatter = formatter;
    context->logDict = std::make_shared<platform::Dictionary>(platform::Dictionary{{"line", line}});
    context->bizType = kBizType;
    context->perUploadNum = 1'000'000;  // no count threshold: the flush sends them
    manager.writeLogWithContext(std::move(context));
  }
  trelwick::ZRLogSerialExecutor::executeTaskSync([] {});
}

void uploadPathBench(benchmark::State& state, gateway::Gateway* gateway, Acknowledgements* acks) {
  auto& manager = trelwick::ZRLogManager::sharedInstance();
  for (auto _ : state) {
    gateway->reset();
    removeLogFiles();
    acks->reset();
    fillPendingList();

    const auto start = std::chrono::steady_clock::now();
    manager.flushAllLog();
    if (!acks->waitForRecords(kRecordsPerIteration)) {
      state.SkipWithError("an upload failed or timed out");
      break;
    }
    trelwick::ZRLogSerialExecutor::executeTaskSync([] {});  // every record is marked
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
}

// The engine's batches: a batch ends after the record that takes it past 104,857 bytes.
std::vector<std::string> batches() {
  std::vector<std::string> out(1);
  for (const std::string& line : lines()) {
    out.back() += line;
    if (out.back().size() > trelwick::kZRLogUploadBatchBytes) out.emplace_back();
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

std::size_t deflateLevel9(const std::string& input, std::vector<unsigned char>& output) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  output.resize(deflateBound(&stream, input.size()));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = output.data();
  stream.avail_out = static_cast<uInt>(output.size());
  const int status = deflate(&stream, Z_FINISH);
  const std::size_t produced = stream.total_out;
  deflateEnd(&stream);
  return status == Z_STREAM_END ? produced : 0;
}

void zlibBench(benchmark::State& state) {
  const std::vector<std::string> grouped = batches();
  std::vector<unsigned char> output;
  for (auto _ : state) {
    std::size_t total = 0;
    for (const std::string& batch : grouped) total += deflateLevel9(batch, output);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(argc, argv)) return 1;

  // A home of its own: the log directory and the gateway's database.
  auto home = bench::useTemporaryHome("upload-bench");
  if (!home) return 1;
  host::HostServices services;
  services.sink = std::make_shared<bench::SilentSink>();
  host::installHostServices(services);

  gateway::Gateway gateway;
  if (auto port = gateway.start(); !port) {
    std::fprintf(stderr, "gateway: %s\n", port.error().c_str());
    return 1;
  }
  trelwick::ZRLogSetLogServerURL(gateway.url("/loggw/logUpload.do"));
  Acknowledgements acks;

  benchmark::RegisterBenchmark(kZlibName, zlibBench)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(kUploadName, uploadPathBench, &gateway, &acks)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);

  const bench::RecordingReporter reporter = bench::RecordingReporter::runAll();
  gateway.stop();

  const double upload = reporter.rate(kUploadName);
  const double zlib = reporter.rate(kZlibName);
  std::printf("\n");
  if (upload > 0 && zlib > 0) {
    std::printf("ratio upload path/zlib level 9: %.2f (target >= 0.80)\n", upload / zlib);
  } else {
    std::printf("ratio upload path/zlib level 9: n/a (both benchmarks must run)\n");
  }
  std::error_code ignored;
  std::filesystem::remove_all(*home, ignored);
  return 0;
}
