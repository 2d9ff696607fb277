// Records per second through the log write path, next to a plain loop that
// writes the same records with one write() call each, on the same disk in the
// same run; and what one asynchronous writeLogWithContext costs its caller.
//
// write_path/callers:N   N caller threads hand kRecordsPerIteration contexts
//                        (a formatter returning a fixed 600-byte line, a
//                        business type, so files rotate at 2 MB as they do in
//                        use) to writeLogWithContext; the iteration ends when
//                        the last record is on disk (a synchronous executor
//                        task is the barrier). Before each iteration the same
//                        records are written the plain way (untimed), and the
//                        ratio compares these paired times, so both sides see
//                        the same state of the disk.
// plain_write            one thread formats the same record header (digits by
//                        std::to_chars, no format string) and writes each
//                        record with one write(), rotating files at 2 MB.
// batched_floor          the same records, kRecordsPerBatch formatted into one
//                        reused buffer and written with one write(): the
//                        floor of a writer that batches its appends.
// caller_cost            the caller's time for kRecordsPerIteration
//                        asynchronous writeLogWithContext calls (the barrier
//                        is outside the timing).
//
// Each benchmark runs five times by default, interleaved, and the ratios use
// the medians. After the runs it prints
//   ratio write path/plain write (N threads): X.XX (target >= 0.70)
//   ratio write path/batched floor (N threads): X.XX
//   caller cost / end-to-end per record: X.XX (target <= 0.25)
// It is a measurement, not a test: it exits 0 whatever the ratios are.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BenchClient.h"
#include "BenchSupport.h"
#include "RecordingReporter.h"
#include "host/HostServices.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Sandbox.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"

namespace {

constexpr int kRecordsPerIteration = 20'000;
constexpr std::size_t kLineLength = 600;
constexpr int kCallerCounts[] = {1, 4};
constexpr const char* kWritePathName = "write_path";
constexpr const char* kPlainWriteName = "plain_write";
constexpr const char* kCallerCostName = "caller_cost";
constexpr const char* kBatchedFloorName = "batched_floor";
constexpr std::size_t kRecordHeaderSize = 29;
constexpr int kRecordsPerBatch = 128;

const std::string& fixedLine() {
  static const std::string line = [] {
    std::string text;
    text.reserve(kLineLength);
    while (text.size() < kLineLength) text += "field-value,";
    text.resize(kLineLength - 2);
    return text + "$$";
  }();
  return line;
}

class FixedFormatter final : public trelwick::ZRLogFormatter {
 public:
  std::string stringFromLog(platform::Dictionary&) override { return fixedLine(); }
};

std::shared_ptr<trelwick::ZRLoggingContext> makeContext() {
  static const auto formatter = std::make_shared<FixedFormatter>();
  auto context = std::make_shared<trelwick::ZRLoggingContext>();
  context->logType = 16;
  context->formatter = formatter;
  context->logDict = std::make_shared<platform::Dictionary>(platform::Dictionary{{"actionID", "clicked"}});
  context->bizType = "benchbiz";
  return context;
}

void removeLogFiles(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name.ends_with(".log")) ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
}

// Between iterations: the pending records are dropped, with the files written
// so far. (Uploads are off for this benchmark: it measures the write path.)
void resetPipeline() {
  trelwick::ZRLogSerialExecutor::executeTaskSync([] {
    auto& manager = trelwick::ZRLogManager::sharedInstance();
    manager.indexArray()->clear();
    manager.bizTypeDictionary().clear();
  });
  removeLogFiles(trelwick::ZRLogDir());
}

// `text` right-aligned in `width` bytes at `out` (space-padded, as "%*s").
char* rightAligned(char* out, std::size_t width, const char* text, std::size_t length) {
  const std::size_t pad = length < width ? width - length : 0;
  std::memset(out, ' ', pad);
  std::memcpy(out + pad, text, length);
  return out + pad + length;
}

// The record header "%c_%8lu_%17f_" of '0', the text length plus one and the
// time, with std::to_chars: kRecordHeaderSize bytes for the times and lengths
// of today (true when it came out that long).
bool formatRecordHeader(char* out, std::size_t lineLength, double time) {
  char digits[64];
  char* at = out;
  *at++ = '0';
  *at++ = '_';
  auto length = std::to_chars(digits, digits + sizeof digits, lineLength + 1);
  at = rightAligned(at, 8, digits, static_cast<std::size_t>(length.ptr - digits));
  *at++ = '_';
  auto stamp = std::to_chars(digits, digits + sizeof digits, time, std::chars_format::fixed, 6);
  at = rightAligned(at, 17, digits, static_cast<std::size_t>(stamp.ptr - digits));
  *at++ = '_';
  return static_cast<std::size_t>(at - out) == kRecordHeaderSize;
}

// Whether formatRecordHeader gives the bytes of the format string.
bool checkRecordHeader() {
  for (double time : {0.0, 1767225600.123456, 1767225600.5, 9999999999.999999}) {
    for (std::size_t length : {std::size_t{0}, std::size_t{599}, std::size_t{1'000'000}}) {
      char expected[64], actual[64];
      std::snprintf(expected, sizeof expected, "%c_%8lu_%17f_", '0', static_cast<unsigned long>(length + 1), time);
      const bool whole = formatRecordHeader(actual, length, time);
      if (whole != (std::strlen(expected) == kRecordHeaderSize) ||
          (whole && std::memcmp(expected, actual, kRecordHeaderSize) != 0)) {
        return false;
      }
    }
  }
  return true;
}

// The same bytes written the plain way: the record header formatted per
// record, one write() per record (or, batched, per kRecordsPerBatch records),
// a new file past 2,000,000 bytes.
class PlainWriter {
 public:
  explicit PlainWriter(std::string dir) : dir_(std::move(dir)) {}
  ~PlainWriter() {
    flush();
    if (fd_ >= 0) ::close(fd_);
  }

  void write(std::string_view line) {
    append(line);
    flush();
  }

  /// Adds the record to the buffer; every kRecordsPerBatch records go out in one write().
  void writeBatched(std::string_view line) {
    append(line);
    if (++buffered_ == kRecordsPerBatch) flush();
  }

 private:
  void append(std::string_view line) {
    const std::size_t start = buffer_.size();
    buffer_.resize(start + kRecordHeaderSize + line.size() + 1);
    formatRecordHeader(buffer_.data() + start, line.size(), platform::wallTime());
    std::memcpy(buffer_.data() + start + kRecordHeaderSize, line.data(), line.size());
    buffer_.back() = '\n';
  }

  void flush() {
    buffered_ = 0;
    if (buffer_.empty()) return;
    if (fd_ < 0 || size_ > 2'000'000) open();
    if (::write(fd_, buffer_.data(), buffer_.size()) == static_cast<ssize_t>(buffer_.size())) {
      size_ += static_cast<std::int64_t>(buffer_.size());
    }
    buffer_.clear();  // keeps its capacity
  }

  void open() {
    if (fd_ >= 0) ::close(fd_);
    const std::string path = dir_ + "/plain." + std::to_string(++files_) + ".log";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    size_ = 0;
    if (fd_ >= 0 && ::write(fd_, "0123456000000000\n", 17) == 17) size_ = 17;
  }

  std::string dir_;
  std::vector<char> buffer_;
  int buffered_ = 0;
  int fd_ = -1;
  int files_ = 0;
  std::int64_t size_ = 0;
};

// Records the plain loop's and the write path's time of the same iterations,
// so the ratio compares the two under the same disk conditions.
struct PairedTimes {
  double plainSeconds = 0;
  double pathSeconds = 0;
};
std::map<int, PairedTimes>& pairedTimes() {
  static std::map<int, PairedTimes> times;
  return times;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration first writes kRecordsPerIteration records the plain way (not
// part of the reported time), then through the write path (the reported time).
void writePathBench(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<platform::DispatchQueue>> queues;
  std::vector<std::shared_ptr<trelwick::ZRLoggingContext>> contexts;
  for (int i = 0; i < callers; ++i) {
    queues.push_back(platform::DispatchQueue::createSerial("bench.caller." + std::to_string(i)));
    contexts.push_back(makeContext());
  }
  auto& manager = trelwick::ZRLogManager::sharedInstance();
  const std::string dir = trelwick::ZRLogDir();
  PairedTimes& paired = pairedTimes()[callers];
  resetPipeline();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      PlainWriter writer(dir);
      for (int n = 0; n < kRecordsPerIteration; ++n) writer.write(fixedLine());
    }
    paired.plainSeconds += secondsSince(start);
    removeLogFiles(dir);

    start = std::chrono::steady_clock::now();
    for (int i = 0; i < callers; ++i) {
      const int share = kRecordsPerIteration / callers + (i < kRecordsPerIteration % callers ? 1 : 0);
      queues[i]->async([&manager, context = contexts[i], share] {
        for (int n = 0; n < share; ++n) manager.writeLogWithContext(context);
      });
    }
    for (auto& queue : queues) queue->sync([] {});
    trelwick::ZRLogSerialExecutor::executeTaskSync([] {});  // every record is on disk
    const double seconds = secondsSince(start);
    paired.pathSeconds += seconds;
    state.SetIterationTime(seconds);
    resetPipeline();
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
}

void plainWriteBench(benchmark::State& state) {
  const std::string dir = trelwick::ZRLogDir();
  removeLogFiles(dir);
  for (auto _ : state) {
    PlainWriter writer(dir);
    const std::string& line = fixedLine();
    for (int n = 0; n < kRecordsPerIteration; ++n) writer.write(line);
    state.PauseTiming();
    removeLogFiles(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
}

void batchedFloorBench(benchmark::State& state) {
  const std::string dir = trelwick::ZRLogDir();
  removeLogFiles(dir);
  for (auto _ : state) {
    {
      PlainWriter writer(dir);
      const std::string& line = fixedLine();
      for (int n = 0; n < kRecordsPerIteration; ++n) writer.writeBatched(line);
    }
    state.PauseTiming();
    removeLogFiles(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
}

void callerCostBench(benchmark::State& state) {
  auto& manager = trelwick::ZRLogManager::sharedInstance();
  auto context = makeContext();
  resetPipeline();
  for (auto _ : state) {
    for (int n = 0; n < kRecordsPerIteration; ++n) manager.writeLogWithContext(context);
    state.PauseTiming();
    trelwick::ZRLogSerialExecutor::executeTaskSync([] {});
    resetPipeline();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(argc, argv)) return 1;
  if (!checkRecordHeader()) {
    std::fprintf(stderr, "log_write_bench: the plain writer's record header differs from the store's format\n");
    return 1;
  }

  // A home of its own, so the log directory holds only what the benchmark writes.
  auto home = bench::useTemporaryHome("log-write-bench");
  if (!home) return 1;
  host::HostServices services;
  services.sink = std::make_shared<bench::SilentSink>();
  host::installHostServices(services);
  // The count thresholds still hand lists to the upload engine; with uploads
  // off it sends nothing, so no compression or network work mixes in.
  trelwick::ZRLogManager::sharedInstance().setUploadableByServer(false);

  benchmark::RegisterBenchmark(kPlainWriteName, plainWriteBench)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(kBatchedFloorName, batchedFloorBench)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (int callers : kCallerCounts) {
    benchmark::RegisterBenchmark(kWritePathName, writePathBench)
        ->ArgName("callers")
        ->Arg(callers)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark(kCallerCostName, callerCostBench)->UseRealTime()->Unit(benchmark::kMillisecond);

  const bench::RecordingReporter reporter = bench::RecordingReporter::runAll();

  std::printf("\n");
  for (int callers : kCallerCounts) {
    const PairedTimes& paired = pairedTimes()[callers];
    if (paired.plainSeconds > 0 && paired.pathSeconds > 0) {
      // Same number of records on both sides: the ratio of the rates is the inverse ratio of the times.
      std::printf("ratio write path/plain write (%d threads): %.2f (target >= 0.70)\n", callers,
                  paired.plainSeconds / paired.pathSeconds);
    } else {
      std::printf("ratio write path/plain write (%d threads): n/a (the write path must run)\n", callers);
    }
    const double path = reporter.rate(kWritePathName, "callers:" + std::to_string(callers));
    const double floor = reporter.rate(kBatchedFloorName);
    if (path > 0 && floor > 0) {
      std::printf("ratio write path/batched floor, %d records a write (%d threads): %.2f (printed, no target)\n",
                  kRecordsPerBatch, callers, path / floor);
    }
  }
  const double endToEnd = reporter.rate(kWritePathName, "callers:1");
  const double caller = reporter.rate(kCallerCostName);
  if (endToEnd > 0 && caller > 0) {
    // Per-record times are the inverses of the rates.
    std::printf("caller cost / end-to-end per record: %.2f (target <= 0.25)\n", endToEnd / caller);
  } else {
    std::printf("caller cost / end-to-end per record: n/a (both benchmarks must run)\n");
  }
  std::fflush(stdout);

  std::error_code error;
  std::filesystem::remove_all(*home, error);
  return 0;
}
