// The platform demo: two and a half seconds of serial queues, the main queue,
// the global queue, a timer source, a run-loop thread with a repeating timer,
// delayed tasks and a task that throws, all on the real clock. Everything that
// runs is written down with the time it ran at and the thread it ran on.
//
//   demo           prints a table of what ran, where and when
//   demo --json    prints the same as one JSON object
//
// It exits 0 when everything that should have run did, 1 otherwise.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "platform/DispatchQueue.h"
#include "platform/DispatchTimer.h"
#include "platform/RunLoop.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/Value.h"

namespace {

using platform::Dictionary;
using platform::DispatchQueue;
using platform::Thread;
using platform::Value;

constexpr double kRunSeconds = 2.5;

constexpr double kTimerDelay = 0.2;
constexpr double kTimerInterval = 0.5;
constexpr int kMinTimerFires = 4;

constexpr double kLoopTimerInterval = 0.7;
constexpr int kMinLoopTimerFires = 3;

constexpr int kGlobalChunks = 4;
constexpr std::uint64_t kSquaresUpTo = 1'000'000;

// --- What happened --------------------------------------------------------

struct Entry {
  double ms;          // since the demo started
  std::string where;  // the name of the thread it ran on
  std::string what;
};

// A thread-safe list of everything that ran, in the order it ran.
class EventLog {
 public:
  EventLog() : start_(platform::monotonicTime()) {}

  void record(std::string what) {
    std::string where = Thread::current().name();
    std::lock_guard lock(mutex_);
    entries_.push_back({elapsedMs(), std::move(where), std::move(what)});
  }

  double elapsedMs() const {
    return std::round((platform::monotonicTime() - start_) * 10'000) / 10;  // 0.1 ms steps
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  const double start_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The lines the platform sends to its diagnostic hook while the demo runs.
class DiagnosticCollector {
 public:
  explicit DiagnosticCollector(EventLog& log) {
    platform::setDiagnosticHook([this, &log](std::string_view tag, std::string_view message) {
      std::string line = "[" + std::string(tag) + "] " + std::string(message);
      log.record("diagnostic: " + line);
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    });
  }
  ~DiagnosticCollector() { platform::setDiagnosticHook({}); }
  DiagnosticCollector(const DiagnosticCollector&) = delete;
  DiagnosticCollector& operator=(const DiagnosticCollector&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What the checks at the end look at. Each field is written from the tasks.
struct Tally {
  std::atomic<int> timerFires{0};
  std::atomic<int> loopTimerFires{0};
  std::atomic<int> delayedTasksRan{0};
  std::atomic<bool> syncRanInline{false};
  std::atomic<bool> reportWentOn{false};  // demo.report ran a task after one threw
  std::uint64_t sumOfSquares = 0;         // only demo.report touches it
  std::atomic<int> chunksCollected{0};
};
constexpr int kDelayedTasks = 4;

// Counts down the work handed to the global queue, which has no barrier of its own.
class Countdown {
 public:
  explicit Countdown(int count) : count_(count) {}
  void done() {
    // Notify under the lock: once the waiter sees zero it may destroy this object.
    std::lock_guard lock(mutex_);
    --count_;
    cv_.notifyAll();
  }
  bool waitFor(double seconds) {
    std::unique_lock lock(mutex_);
    return cv_.waitFor(lock, seconds, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  platform::ConditionVariable cv_;
  int count_;
};

std::uint64_t sumOfSquares(std::uint64_t from, std::uint64_t to) {  // [from, to)
  std::uint64_t sum = 0;
  for (std::uint64_t i = from; i < to; ++i) sum += i * i;
  return sum;
}

// --- Output ---------------------------------------------------------------

struct Report {
  std::vector<Entry> events;
  std::vector<std::string> diagnostics;
  std::vector<std::string> problems;
  Dictionary summary;
};

void printTable(const Report& report) {
  std::size_t whereWidth = std::strlen("where");
  for (const auto& e : report.events) whereWidth = std::max(whereWidth, e.where.size());
  const int width = static_cast<int>(whereWidth);

  std::printf("%9s  %-*s  %s\n", "ms", width, "where", "what");
  std::printf("%9s  %-*s  %s\n", "--------", width, std::string(whereWidth, '-').c_str(), "----");
  for (const auto& e : report.events) {
    std::printf("%9.1f  %-*s  %s\n", e.ms, width, e.where.c_str(), e.what.c_str());
  }

  std::printf("\ndiagnostics (%zu):\n", report.diagnostics.size());
  for (const auto& line : report.diagnostics) std::printf("  %s\n", line.c_str());

  std::printf("\nsummary:\n");
  for (const auto& [key, value] : report.summary) {
    if (value.isArray()) continue;  // the problems, printed below
    const std::string text = value.isBool() ? (value.boolValue() ? "yes" : "no") : value.stringValue();
    std::printf("  %-18s %s\n", key.c_str(), text.c_str());
  }
  if (report.problems.empty()) {
    std::printf("\nall expected work ran\n");
  } else {
    std::printf("\nproblems:\n");
    for (const auto& p : report.problems) std::printf("  %s\n", p.c_str());
  }
}

bool printJson(const Report& report) {
  platform::Array events;
  for (const auto& e : report.events) {
    events.emplace_back(Dictionary{{"ms", e.ms}, {"where", e.where}, {"what", e.what}});
  }
  platform::Array diagnostics(report.diagnostics.begin(), report.diagnostics.end());

  Dictionary root;
  root.set("events", Value(std::move(events)));
  root.set("diagnostics", Value(std::move(diagnostics)));
  root.set("summary", Value(report.summary));

  auto json = Value(std::move(root)).toJson(platform::JsonStyle::Pretty);
  if (!json) {
    std::fprintf(stderr, "demo: cannot encode the report: %s\n", json.error().c_str());
    return false;
  }
  std::printf("%s\n", json.value().c_str());
  return true;
}

// --- The demo -------------------------------------------------------------

Report runDemo() {
  EventLog log;
  DiagnosticCollector diagnostics(log);
  Tally tally;
  Countdown globalWork(kGlobalChunks + 1);  // the chunks and one delayed task

  Thread::current().setName("controller");
  log.record("demo started");

  auto ingest = DispatchQueue::createSerial("demo.ingest");
  auto report = DispatchQueue::createSerial("demo.report");
  auto loop = Thread::startRunLoopThread("demo.loop")->runLoop();
  auto mainQueue = DispatchQueue::main();
  auto global = DispatchQueue::global();

  mainQueue->async([&] { log.record("main queue is up"); });

  // A sync onto the queue a task is already running on runs inline rather than deadlocking.
  ingest->async([&] {
    const auto outer = Thread::currentId();
    log.record("task on demo.ingest calls demo.ingest->sync()");
    ingest->sync([&] {
      const bool inlined = Thread::currentId() == outer && ingest->isCurrent();
      tally.syncRanInline = inlined;
      log.record(inlined ? "sync task ran inline, inside the calling task" : "sync task ran on another thread");
    });
    log.record("sync returned to the calling task");
  });

  // Work split over the global queue; each part hands its result to demo.report.
  for (int chunk = 0; chunk < kGlobalChunks; ++chunk) {
    global->async([&, chunk] {
      const std::uint64_t from = 1 + kSquaresUpTo * chunk / kGlobalChunks;
      const std::uint64_t to = 1 + kSquaresUpTo * (chunk + 1) / kGlobalChunks;
      const std::uint64_t partial = sumOfSquares(from, to);
      log.record("summed squares " + std::to_string(from) + ".." + std::to_string(to - 1));
      report->async([&, partial] {
        tally.sumOfSquares += partial;
        const int collected = ++tally.chunksCollected;
        log.record("collected partial sum " + std::to_string(collected) + "/" + std::to_string(kGlobalChunks));
      });
      globalWork.done();
    });
  }

  // A timer source on demo.ingest.
  auto timer = platform::DispatchTimer::create(ingest, [&] {
    const int n = ++tally.timerFires;
    log.record("timer fire #" + std::to_string(n));
  });
  timer->start(kTimerDelay, kTimerInterval);

  // A repeating timer on the run-loop thread, carrying a userInfo dictionary.
  Value userInfo = Dictionary{{"tag", "heartbeat"}, {"interval", kLoopTimerInterval}};
  auto loopTimer = platform::RunLoopTimer::create(
      kLoopTimerInterval, true,
      [&](platform::RunLoopTimer& fired) {
        const int n = ++tally.loopTimerFires;
        const Value tag = fired.userInfo().asDictionary()->get("tag");
        log.record("run-loop timer fire #" + std::to_string(n) + " (userInfo tag: " + tag.stringValue() + ")");
      },
      userInfo);
  loop->addTimer(loopTimer);

  // Delayed tasks on different queues. The one that throws is caught on its
  // queue and reported to the diagnostic hook; demo.report then goes on.
  ingest->after(0.3, [&] {
    ++tally.delayedTasksRan;
    log.record("delayed task (0.3 s)");
  });
  report->after(0.5, [&] {
    log.record("delayed task (0.5 s) about to throw");
    throw std::runtime_error("simulated failure in a report task");
  });
  report->after(0.9, [&] {
    ++tally.delayedTasksRan;
    tally.reportWentOn = true;
    log.record("delayed task (0.9 s): demo.report goes on after the failure");
  });
  mainQueue->after(1.0, [&] {
    ++tally.delayedTasksRan;
    log.record("delayed task (1.0 s) hands a task to demo.loop");
    loop->perform([&] { log.record("task performed on demo.loop from the main queue"); });
  });
  global->after(1.5, [&] {
    ++tally.delayedTasksRan;
    log.record("delayed task (1.5 s) on the global queue");
    globalWork.done();
  });

  platform::sleepFor(kRunSeconds);

  log.record("stopping: cancel the timer, invalidate the run-loop timer");
  timer->cancel();
  loopTimer->invalidate();

  // Barriers: once each returns, everything handed to that queue before it has run.
  const bool globalDone = globalWork.waitFor(5.0);
  ingest->sync([&] { log.record("barrier: demo.ingest drained"); });
  report->sync([&] { log.record("barrier: demo.report drained"); });
  loop->performAndWait([&] { log.record("barrier: demo.loop drained"); });
  mainQueue->sync([&] { log.record("barrier: main queue drained"); });
  const double elapsedMs = log.elapsedMs();

  Report result;
  result.events = log.entries();
  result.diagnostics = diagnostics.lines();

  auto expect = [&](bool ok, std::string problem) {
    if (!ok) result.problems.push_back(std::move(problem));
  };
  bool throwReported = false;
  for (const auto& line : result.diagnostics) {
    if (line.find("simulated failure") != std::string::npos) throwReported = true;
  }
  const std::uint64_t n = kSquaresUpTo;
  const std::uint64_t expectedSum = n * (n + 1) * (2 * n + 1) / 6;

  expect(tally.timerFires >= kMinTimerFires, "the timer fired " + std::to_string(tally.timerFires) +
                                                 " times, expected at least " + std::to_string(kMinTimerFires));
  expect(tally.loopTimerFires >= kMinLoopTimerFires, "the run-loop timer fired " +
                                                         std::to_string(tally.loopTimerFires) +
                                                         " times, expected at least " +
                                                         std::to_string(kMinLoopTimerFires));
  expect(throwReported, "the throwing task was not reported to the diagnostic hook");
  expect(tally.reportWentOn, "demo.report ran nothing after the task that threw");
  expect(tally.delayedTasksRan == kDelayedTasks, std::to_string(tally.delayedTasksRan) + " of " +
                                                     std::to_string(kDelayedTasks) + " delayed tasks ran");
  expect(tally.syncRanInline, "a sync onto the current queue did not run inline");
  expect(globalDone && tally.chunksCollected == kGlobalChunks, "the global-queue work did not finish");
  expect(tally.sumOfSquares == expectedSum, "the sum of squares came out wrong");

  Dictionary& summary = result.summary;
  summary.set("elapsedMs", elapsedMs);
  summary.set("events", result.events.size());
  summary.set("timerFires", tally.timerFires.load());
  summary.set("runLoopTimerFires", tally.loopTimerFires.load());
  summary.set("delayedTasks", tally.delayedTasksRan.load());
  summary.set("syncRanInline", tally.syncRanInline.load());
  summary.set("diagnostics", result.diagnostics.size());
  summary.set("sumOfSquares", tally.sumOfSquares);
  summary.set("ok", result.problems.empty());
  summary.set("problems", Value(platform::Array(result.problems.begin(), result.problems.end())));
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else {
      std::fprintf(stderr, "usage: %s [--json]\n", argv[0]);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

  const Report report = runDemo();
  if (json) {
    if (!printJson(report)) return 1;
  } else {
    printTable(report);
  }

  for (const auto& problem : report.problems) std::fprintf(stderr, "demo: %s\n", problem.c_str());
  return report.problems.empty() ? 0 : 1;
}
