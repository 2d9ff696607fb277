// The logging library next to what an application would pick instead, spdlog,
// in the same run. Every baseline is named in the output and in the ratios.
//
// caller/trelwick            one behavior record through
//                            ZRRemoteLogger::writeLogWithActionId(..., bizType),
//                            the asynchronous write; the executor formats and
//                            stores the records meanwhile, as in an application.
// caller/spdlog_preformatted one info() call of an asynchronous spdlog logger
//                            (one worker thread, a file sink, a queue that never
//                            fills) with a preformatted message: the record as
//                            the store writes it (29-byte header and line). The
//                            transport-only lower bound: no formatting at all.
// caller/spdlog_fmt_fields   the same logger, the caller formatting what the
//                            store writes with fmt: the 46 field texts (the time
//                            stamp of this call, each text escaped, "-" for an
//                            empty one, "," between, "$$" at the end) and the
//                            29-byte record header. The bytes on disk are ours:
//                            the fair price of the same record.
// sustained/trelwick         4 caller threads write records until every one is
//                            in its log file.
// sustained/spdlog_fmt_fields the same with spdlog's asynchronous file logger,
//                            the 46-field records formatted on the callers as
//                            above, a flush after every message (one write per
//                            record, as the store does), a queue that never
//                            fills (no producer ever sleeps), until its worker
//                            has written them all.
// sustained/spdlog_preformatted the same with the preformatted record.
// sustained/writev_floor     the physical floor: the same number of
//                            preformatted records written by one thread, 128
//                            to a writev.
//
// Before the runs it measures the memory held per pending record: 100,000
// records written while the log gateway cannot be reached, resident size
// growth divided by the records pending. After the runs it prints the ratios
// (medians of at least three repetitions) and the memory figure, with their
// targets. It is a measurement, not a test: it exits 0 whatever the ratios are.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "BenchClient.h"
#include "BenchSupport.h"
#include "FieldText.h"
#include "RecordingReporter.h"
#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "platform/Bundle.h"
#include "platform/Reachability.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/Value.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRLogAdditions.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace {

constexpr int kCallerRecords = 2'000;
constexpr int kThreads = 4;
constexpr int kRecordsPerThread = 5'000;
constexpr int kPendingRecords = 100'000;
constexpr int kMinimumRepetitions = 3;
constexpr int kRecordsPerWritev = 128;
// Larger than everything one run puts in flight: spdlog's producers never wait for a slot.
constexpr std::size_t kSpdlogQueueSlots = 32'768;
static_assert(kSpdlogQueueSlots >= std::size_t{kThreads} * kRecordsPerThread && kSpdlogQueueSlots >= kCallerRecords);
constexpr std::size_t kRecordHeaderSize = 29;

constexpr std::string_view kBizType = "benchbiz";
constexpr std::string_view kActionId = "clicked";
constexpr std::string_view kSeed = "a1234.b5678.c9012.d3456";
constexpr std::string_view kUcId = "UC-FOOD-001";

std::string gHome;
std::string gLine;                     // the line of one record of the benchmarks
std::string gRecord;                   // that line as the store writes it: header, line (spdlog adds the line feed)
std::vector<std::string> gFieldTexts;  // the 46 texts of that line, as a caller holds them
std::string gMemoryReport;

const platform::Value& extensionList() {
  static const platform::Value list(platform::Array{"1200", "search", "keyword=noodles", "3"});
  return list;
}

void writeOneRecord() {
  trelwick::ZRRemoteLogger::writeLogWithActionId(kActionId, extensionList(), "", kSeed, kUcId, kBizType);
}

void drainExecutor() {
  trelwick::ZRLogSerialExecutor::executeTaskSync([] {});
}

/// A client as a host sets it up, and a page context as a page start leaves it.
void setUpClient() {
  bench::installClient();

  auto& config = trelwick::ZRRemoteLogger::configuration();
  config.setObject("HomePageViewController", "logCurrentViewID");
  config.setObject("SearchResultViewController", "logLastViewID");
  config.setObject("HomePageViewController|searchButton", "ActionControlID");
  config.setObject("A0123456789abcdef0123456789abcdef", "ActionToken");
  config.setObject("2f1d3c4b-5a69-4788-9a0b-1c2d3e4f5a6b_1767225600.000000", "unitID");
  // Written, never sent: the comparison is about recording, not uploading.
  trelwick::ZRLogSetStoredSwitchForTesting(platform::Dictionary{
      {std::string(kBizType), platform::Value(platform::Dictionary{{"send", platform::Array{}}})}});
}

/// The line one record of the benchmarks gives, to size spdlog's message.
std::string sampleLine() {
  platform::Dictionary dict{{"actionID", kActionId},
                            {"bizID", "20000001"},
                            {"stayDuration", "1200"},
                            {"arg2", "search"},
                            {"renderConsume", "keyword=noodles"},
                            {"arg4", "3"},
                            {"logLastViewID", "SearchResultViewController"},
                            {"logCurrentViewID", "HomePageViewController"},
                            {"ActionControlID", "HomePageViewController|searchButton"},
                            {"ActionToken", "A0123456789abcdef0123456789abcdef"},
                            {"unitID", "2f1d3c4b-5a69-4788-9a0b-1c2d3e4f5a6b_1767225600.000000"},
                            {"logID", kSeed},
                            {"ucID", kUcId},
                            {"actionType", kBizType},
                            {"wapURL", "2"}};
  return trelwick::ZRRemoteLogger::behaviorFormatter()->stringFromLog(dict);
}

/// The 46 texts of `line`: "-" stands for an empty text (the formatting gives it back).
std::vector<std::string> fieldTexts(std::string_view line) {
  if (line.ends_with("$$")) line.remove_suffix(2);
  std::vector<std::string> texts;
  for (;;) {
    const std::size_t comma = line.find(',');
    std::string text(line.substr(0, comma));
    texts.push_back(text == "-" ? std::string() : std::move(text));
    if (comma == std::string_view::npos) return texts;
    line.remove_prefix(comma + 1);
  }
}

/// The record header "%c_%8lu_%17f_" of flag '0', the text length and line feed, and the time.
void appendRecordHeader(fmt::memory_buffer& out, std::size_t lineLength, double time) {
  fmt::format_to(std::back_inserter(out), "0_{:8}_{:17.6f}_", lineLength + 1, time);
}

/// What an application formatting the store's record itself does on each call:
/// the time stamp of the call (UTC+8, "yyyy-MM-dd HH:mm:ss:SSS"), the 46 texts
/// escaped and joined, the record header in front. The time stamp text replaces
/// field 2 of `texts` when `stampOverride` is empty.
void formatRecord(fmt::memory_buffer& record, fmt::memory_buffer& line, const std::vector<std::string>& texts,
                  double time, std::string_view stampOverride = {}) {
  line.clear();
  auto out = std::back_inserter(line);
  for (std::size_t n = 0; n < texts.size(); ++n) {
    if (n == 1) {
      if (!stampOverride.empty()) {
        line.append(stampOverride);
      } else {
        const std::time_t local = static_cast<std::time_t>(time) + 8 * 3600;
        std::tm parts{};
        ::gmtime_r(&local, &parts);
        fmt::format_to(out, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}:{:03}", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                       static_cast<long long>(time * 1000) % 1000);
      }
    } else {
      bench::appendFieldText(line, texts[n]);
    }
    line.push_back(',');
  }
  line.resize(line.size() - 1);
  line.append(std::string_view("$$"));
  record.clear();
  appendRecordHeader(record, line.size(), time);
  record.append(line);
}

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

/// One spdlog info() of the record formatted on the calling thread.
void logFormattedRecord(spdlog::logger& logger) {
  thread_local fmt::memory_buffer record;
  thread_local fmt::memory_buffer line;
  formatRecord(record, line, gFieldTexts, now());
  logger.info(std::string_view(record.data(), record.size()));
}

/// Whether the fmt formatting gives the store's bytes: the sample line, field
/// for field, with the same header the store would write at the same time; and
/// the library's time stamp text for times around midnight in UTC+8.
bool checkFormattedRecord() {
  fmt::memory_buffer record, line;
  const double time = 1767225600.123456;
  formatRecord(record, line, gFieldTexts, time, gFieldTexts[1]);
  char header[64];
  std::snprintf(header, sizeof header, "%c_%8lu_%17f_", '0', static_cast<unsigned long>(gLine.size() + 1), time);
  if (std::string_view(record.data(), record.size()) != std::string(header) + gLine) return false;
  std::vector<std::string> texts = gFieldTexts;
  for (double stamp : {1767196799.999, 1767196800.0, 1767225600.042, now()}) {
    texts[1] = trelwick::ZRLogFormatter::getDatetimeString(stamp);
    fmt::memory_buffer expected, expectedLine;
    formatRecord(record, line, gFieldTexts, stamp);
    formatRecord(expected, expectedLine, texts, stamp, texts[1]);
    if (fmt::to_string(record) != fmt::to_string(expected)) return false;
  }
  return true;
}

std::shared_ptr<spdlog::async_logger> makeSpdlog(const std::shared_ptr<spdlog::details::thread_pool>& pool,
                                                 const std::string& file, bool flushEveryMessage) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(gHome + "/" + file, true);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
  logger->set_pattern("%v");
  if (flushEveryMessage) logger->flush_on(spdlog::level::trace);
  return logger;
}

void callerTrelwick(benchmark::State& state) {
  for (auto _ : state) {
    for (int n = 0; n < kCallerRecords; ++n) writeOneRecord();
    state.PauseTiming();
    drainExecutor();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCallerRecords);
}

template <class Log>
void callerSpdlog(benchmark::State& state, const char* file, Log log) {
  auto pool = std::make_shared<spdlog::details::thread_pool>(kSpdlogQueueSlots, 1);
  auto logger = makeSpdlog(pool, file, false);
  for (auto _ : state) {
    for (int n = 0; n < kCallerRecords; ++n) log(*logger);
    state.PauseTiming();
    while (pool->queue_size() != 0) platform::sleepFor(0.0002);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCallerRecords);
}

void callerSpdlogPreformatted(benchmark::State& state) {
  callerSpdlog(state, "spdlog-caller-preformatted.log", [](spdlog::logger& logger) { logger.info(gRecord); });
}

void callerSpdlogFormatted(benchmark::State& state) {
  callerSpdlog(state, "spdlog-caller-fmt.log", [](spdlog::logger& logger) { logFormattedRecord(logger); });
}

/// Runs `write` kRecordsPerThread times on each of kThreads threads; returns when all are done.
template <class Write>
void fromThreads(Write write) {
  auto remaining = std::make_shared<std::atomic<int>>(kThreads);
  auto done = std::make_shared<platform::Event>();
  for (int t = 0; t < kThreads; ++t) {
    platform::Thread::start("bench.writer", [write, remaining, done] {
      for (int n = 0; n < kRecordsPerThread; ++n) write();
      if (remaining->fetch_sub(1) == 1) done->signal();
    });
  }
  done->wait();
}

void sustainedTrelwick(benchmark::State& state) {
  for (auto _ : state) {
    fromThreads([] { writeOneRecord(); });
    drainExecutor();  // every record is in its file
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kRecordsPerThread);
}

template <class Log>
void sustainedSpdlog(benchmark::State& state, const char* file, Log log) {
  for (auto _ : state) {
    state.PauseTiming();
    auto pool = std::make_shared<spdlog::details::thread_pool>(kSpdlogQueueSlots, 1);
    auto logger = makeSpdlog(pool, file, true);
    state.ResumeTiming();
    fromThreads([logger, log] { log(*logger); });
    logger.reset();
    pool.reset();  // joins the worker once it has written every queued message
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kRecordsPerThread);
}

void sustainedSpdlogFormatted(benchmark::State& state) {
  sustainedSpdlog(state, "spdlog-sustained-fmt.log", [](spdlog::logger& logger) { logFormattedRecord(logger); });
}

void sustainedSpdlogPreformatted(benchmark::State& state) {
  sustainedSpdlog(state, "spdlog-sustained-preformatted.log", [](spdlog::logger& logger) { logger.info(gRecord); });
}

/// As many records as the sustained runs write, kRecordsPerWritev to a writev, from one thread.
void sustainedWritevFloor(benchmark::State& state) {
  const std::string record = gRecord + "\n";
  std::vector<iovec> vectors(kRecordsPerWritev, iovec{const_cast<char*>(record.data()), record.size()});
  const std::string path = gHome + "/writev-floor.log";
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot open the floor's file");
      return;
    }
    state.ResumeTiming();
    for (int left = kThreads * kRecordsPerThread; left > 0; left -= kRecordsPerWritev) {
      const int count = std::min(left, kRecordsPerWritev);
      if (::writev(fd, vectors.data(), count) != static_cast<ssize_t>(record.size()) * count) {
        state.SkipWithError("short writev");
        break;
      }
    }
    state.PauseTiming();
    ::close(fd);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kRecordsPerThread);
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

/// A local port with nothing listening on it.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

void memoryPerPendingRecord() {
  trelwick::ZRLogSetLogServerURL("http://127.0.0.1:" + std::to_string(closedPort()) + "/loggw/logUpload.do");
  auto pending = [] {
    std::size_t count = 0;
    trelwick::ZRLogSerialExecutor::executeTaskSync([&] {
      for (const auto& [biz, list] : trelwick::ZRLogManager::sharedInstance().bizTypeDictionary()) {
        count += list ? list->size() : 0;
      }
    });
    return count;
  };
  drainExecutor();
  const std::size_t before = pending();
  ::malloc_trim(0);
  const long start = residentBytes();
  for (int n = 0; n < kPendingRecords; ++n) {
    trelwick::ZRRemoteLogger::writeLogWithActionId(kActionId, extensionList(), "", kSeed, kUcId, "u");
    if (n % 1000 == 999) drainExecutor();  // keep the queued (unformatted) records out of the figure
  }
  drainExecutor();
  ::malloc_trim(0);
  const long grown = residentBytes() - start;
  const std::size_t held = pending() - before;
  if (held == 0) {
    gMemoryReport = "memory per pending record: no record stayed pending";
  } else {
    char text[160];
    std::snprintf(text, sizeof text,
                  "memory per pending record: %.0f bytes (%zu pending, resident size +%.1f MB) (target <= 96)",
                  static_cast<double>(grown) / static_cast<double>(held), held, static_cast<double>(grown) / 1e6);
    gMemoryReport = text;
  }
}

/// "A / B: ratio (suffix)" of two rates, the ratio oriented by `cost` (caller
/// cost: B's rate over A's), or "n/a" when one of them did not run.
void printRatio(const char* what, double ours, double theirs, bool cost, const char* suffix) {
  if (ours > 0 && theirs > 0) {
    std::printf("%s: %.2f (%s)\n", what, cost ? theirs / ours : ours / theirs, suffix);
  } else {
    std::printf("%s: n/a (both benchmarks must run) (%s)\n", what, suffix);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(argc, argv)) return 1;
  auto home = bench::useTemporaryHome("logger-compare-bench");
  if (!home) return 1;
  gHome = *home;
  // Whatever way main ends, the run's files (gigabytes of log lines) go with it.
  struct RemoveHome {
    std::string path;
    ~RemoveHome() {
      std::error_code error;
      std::filesystem::remove_all(path, error);
    }
  } removeHome{*home};
  setUpClient();
  gLine = sampleLine();
  gFieldTexts = fieldTexts(gLine);
  {
    fmt::memory_buffer header;
    appendRecordHeader(header, gLine.size(), now());
    gRecord = fmt::to_string(header) + gLine;
  }
  if (gFieldTexts.size() != 46 || gRecord.size() != kRecordHeaderSize + gLine.size()) {
    std::fprintf(stderr, "logger_compare_bench: the sample record has %zu fields and a %zu-byte header\n",
                 gFieldTexts.size(), gRecord.size() - gLine.size());
    return 1;
  }
  if (!checkFormattedRecord()) {
    std::fprintf(stderr, "logger_compare_bench: the fmt formatting does not give the store's bytes\n");
    return 1;
  }

  // First, while the process is fresh: memory freed by the benchmarks would
  // otherwise be reused and hide part of the growth.
  memoryPerPendingRecord();

  const int repetitions = std::max(kMinimumRepetitions, bench::repetitions());
  auto add = [&](const char* name, void (*run)(benchmark::State&), bool sustained) {
    auto* b = benchmark::RegisterBenchmark(name, run)->Repetitions(repetitions);
    if (sustained) {
      b->UseRealTime()->Unit(benchmark::kMillisecond);
    } else {
      b->Unit(benchmark::kNanosecond);
    }
  };
  add("caller/trelwick", callerTrelwick, false);
  add("caller/spdlog_preformatted", callerSpdlogPreformatted, false);
  add("caller/spdlog_fmt_fields", callerSpdlogFormatted, false);
  add("sustained/trelwick", sustainedTrelwick, true);
  add("sustained/spdlog_fmt_fields", sustainedSpdlogFormatted, true);
  add("sustained/spdlog_preformatted", sustainedSpdlogPreformatted, true);
  add("sustained/writev_floor", sustainedWritevFloor, true);
  const bench::RecordingReporter reporter = bench::RecordingReporter::runAll();

  const double callerOurs = reporter.rate("caller/trelwick");
  const double sustainedOurs = reporter.rate("sustained/trelwick");
  std::printf(
      "\nrecord: %zu bytes (29-byte header, %zu-byte line of 46 fields, line feed); medians of %d repetitions\n",
      gRecord.size() + 1, gLine.size(), repetitions);
  printRatio("caller cost trelwick / spdlog async info() of the preformatted record", callerOurs,
             reporter.rate("caller/spdlog_preformatted"), true, "target <= 1.00");
  printRatio("caller cost trelwick / spdlog formatting the 46 fields and header with fmt on the caller", callerOurs,
             reporter.rate("caller/spdlog_fmt_fields"), true, "target <= 0.25");
  printRatio(
      "sustained records/s trelwick / spdlog async file, 46 fields formatted on callers, flush each, queue never full",
      sustainedOurs, reporter.rate("sustained/spdlog_fmt_fields"), false, "target >= 1.20");
  printRatio("sustained records/s trelwick / spdlog async file, preformatted record, flush each, queue never full",
             sustainedOurs, reporter.rate("sustained/spdlog_preformatted"), false, "printed, no target");
  printRatio("sustained records/s trelwick / one writev of 128 preformatted records (physical floor)", sustainedOurs,
             reporter.rate("sustained/writev_floor"), false, "printed, no target");
  std::printf("%s\n", gMemoryReport.c_str());
  return 0;
}
