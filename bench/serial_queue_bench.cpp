// Post-and-run throughput of the serial queues the pipeline runs on, next to
// the plain mutex-and-condition-variable queue a user would otherwise write:
//
//   serial_queue       a platform serial dispatch queue;
//   run_loop_queue     the stand-in host queue host::RunLoopSerialQueue (a run
//                      loop thread), which the log executor uses in
//                      single-thread mode;
//   executor           trelwick::ZRLogSerialExecutor::executeTaskAsync, in
//                      single-thread mode (over the process-wide stand-in);
//   baseline           the textbook queue: one lock, a notify on every post,
//                      one task popped per lock.
//
// Each iteration posts kTasksPerIteration trivial tasks (split over 1 or 8
// posting threads) and waits until the last one has run. The shared run
// options apply (repetitions, interleaved; medians compared). After the runs
// the program prints, per scenario, each queue's throughput over the
// baseline's:
//
//   ratio serial_queue/baseline (1 poster): X.XX (target >= 0.80)
//
// It is a measurement, not a test: it exits 0 whatever the ratios are.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "RecordingReporter.h"
#include "host/RunLoopSerialQueue.h"
#include "platform/DispatchQueue.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"

namespace {

constexpr int kTasksPerIteration = 100'000;
constexpr int kPosterCounts[] = {1, 8};
constexpr const char* kBaselineName = "baseline";

// The textbook queue: one worker, one lock, a notify on every push, one task
// popped per lock.
class BaselineQueue {
 public:
  BaselineQueue() : worker_([this] { workerMain(); }) {}

  ~BaselineQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

  BaselineQueue(const BaselineQueue&) = delete;
  BaselineQueue& operator=(const BaselineQueue&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void workerMain() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and everything has run
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread worker_;  // last: starts once the rest is constructed
};

// What the tasks of one iteration share. Only the queue's single worker
// touches `ran`; `done` tells the benchmark thread that the last task ran.
struct Progress {
  int ran = 0;
  int target = 0;
  std::atomic<bool> done{false};

  void reset(int tasks) {
    ran = 0;
    target = tasks;
    done.store(false, std::memory_order_relaxed);
  }
  void taskRan() {
    if (++ran == target) {
      done.store(true, std::memory_order_release);
      done.notify_one();
    }
  }
  void waitUntilDone() {
    while (!done.load(std::memory_order_acquire)) done.wait(false, std::memory_order_acquire);
  }
};

// Poster threads kept for the whole benchmark run, so thread start-up is not
// measured. Each round, every poster calls `post` for its share of the tasks.
class PosterPool {
 public:
  PosterPool(int posters, std::function<void(int count)> post)
      : post_(std::move(post)), start_(posters + 1), finish_(posters + 1) {
    for (int i = 0; i < posters; ++i) {
      const int share = kTasksPerIteration / posters + (i < kTasksPerIteration % posters ? 1 : 0);
      threads_.emplace_back([this, share] {
        for (;;) {
          start_.arrive_and_wait();
          if (stopping_.load(std::memory_order_relaxed)) return;
          post_(share);
          finish_.arrive_and_wait();
        }
      });
    }
  }

  ~PosterPool() {
    stopping_.store(true, std::memory_order_relaxed);
    start_.arrive_and_wait();
    for (auto& thread : threads_) thread.join();
  }

  PosterPool(const PosterPool&) = delete;
  PosterPool& operator=(const PosterPool&) = delete;

  /// Releases the posters and returns once all of them have posted their share.
  void round() {
    start_.arrive_and_wait();
    finish_.arrive_and_wait();
  }

 private:
  std::function<void(int)> post_;
  std::atomic<bool> stopping_{false};
  std::barrier<> start_;
  std::barrier<> finish_;
  std::vector<std::thread> threads_;
};

// Runs the post-and-wait loop for any queue; `post` hands one task to it.
// `progress` must outlive the queue: its last task may still be returning.
template <class PostTask>
void runScenario(benchmark::State& state, Progress& progress, PostTask post) {
  const int posters = static_cast<int>(state.range(0));
  auto task = [&progress] { progress.taskRan(); };
  PosterPool pool(posters, [&](int count) {
    for (int i = 0; i < count; ++i) post(task);
  });
  for (auto _ : state) {
    progress.reset(kTasksPerIteration);
    pool.round();
    progress.waitUntilDone();
  }
  state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
}

void serialQueueBench(benchmark::State& state) {
  Progress progress;
  auto queue = platform::DispatchQueue::createSerial("bench.serial");
  runScenario(state, progress, [&queue](auto& task) { queue->async(task); });
}

void baselineBench(benchmark::State& state) {
  Progress progress;
  BaselineQueue queue;
  runScenario(state, progress, [&queue](auto& task) { queue.post(task); });
}

void runLoopQueueBench(benchmark::State& state) {
  Progress progress;
  host::RunLoopSerialQueue queue("bench.runloop");
  runScenario(state, progress, [&queue](auto& task) { queue.enqueueTaskAsync(task); });
  queue.enqueueTaskSync([] {});  // the last task has returned before `progress` goes
}

void executorBench(benchmark::State& state) {
  Progress progress;
  trelwick::ZRLogSerialExecutor::sharedExecutor().setupQueue();  // single-thread mode
  runScenario(state, progress, [](auto& task) { trelwick::ZRLogSerialExecutor::executeTaskAsync(task); });
  trelwick::ZRLogSerialExecutor::executeTaskSync([] {});
}

struct Contender {
  const char* name;
  void (*run)(benchmark::State&);
  const char* target;
};

constexpr Contender kContenders[] = {
    {"serial_queue", serialQueueBench, "target >= 0.80"},
    {"run_loop_queue", runLoopQueueBench, "printed, no target"},
    {"executor", executorBench, "printed, no target"},
};

std::string postersArg(int posters) { return "posters:" + std::to_string(posters); }

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(argc, argv)) return 1;

  for (int posters : kPosterCounts) {
    for (const Contender& contender : kContenders) {
      benchmark::RegisterBenchmark(contender.name, contender.run)
          ->ArgName("posters")
          ->Arg(posters)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(kBaselineName, baselineBench)
        ->ArgName("posters")
        ->Arg(posters)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }

  const bench::RecordingReporter reporter = bench::RecordingReporter::runAll();

  std::printf("\n");
  for (int posters : kPosterCounts) {
    const double baseline = reporter.rate(kBaselineName, postersArg(posters));
    const char* noun = posters == 1 ? "poster" : "posters";
    for (const Contender& contender : kContenders) {
      const double rate = reporter.rate(contender.name, postersArg(posters));
      if (rate > 0 && baseline > 0) {
        std::printf("ratio %s/baseline (%d %s): %.2f (%s)\n", contender.name, posters, noun, rate / baseline,
                    contender.target);
      } else {
        std::printf("ratio %s/baseline (%d %s): n/a (both benchmarks must run)\n", contender.name, posters, noun);
      }
    }
  }
  std::fflush(stdout);
  return 0;
}
