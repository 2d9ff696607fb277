#pragma once
// Run loops: each thread has one. A loop runs tasks performed on it, fires
// the timers added to it and serves its input sources, all on its own thread.
// There is one mode; APIs that take a set of modes accept and ignore it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Closure.h"
#include "platform/DispatchQueue.h"
#include "platform/Thread.h"
#include "platform/Value.h"

namespace platform {

inline constexpr std::string_view kRunLoopDefaultMode = "kCFRunLoopDefaultMode";
inline constexpr std::string_view kRunLoopCommonModes = "kCFRunLoopCommonModes";
using RunLoopModes = std::vector<std::string>;

class RunLoopTimer;
class RunLoopSource;
class RunLoop;
namespace internal {
void retireRunLoop(RunLoop& loop);
}

class RunLoop : public TaskTarget, public std::enable_shared_from_this<RunLoop> {
 public:
  /// The calling thread's run loop.
  static std::shared_ptr<RunLoop> current();
  /// The main thread's run loop (see MainThread.h).
  static std::shared_ptr<RunLoop> main();

  /// Runs `task` on this loop's thread; does not wait.
  void perform(Task task, const RunLoopModes& modes = {});
  /// Runs `task` on this loop's thread and waits until it has run; inline when
  /// called on that thread. On a loop whose thread has ended the task is
  /// dropped (reported) and the call returns at once.
  void performAndWait(Task task, const RunLoopModes& modes = {});
  void post(Task task) override { perform(std::move(task)); }

  /// The loop keeps the timer until it is invalidated.
  void addTimer(const std::shared_ptr<RunLoopTimer>& timer, const RunLoopModes& modes = {});
  /// The loop keeps the source until it is removed or invalidated.
  void addSource(const std::shared_ptr<RunLoopSource>& source, const RunLoopModes& modes = {});
  void removeSource(const std::shared_ptr<RunLoopSource>& source);

  /// Runs the loop on the calling thread (which must own it) until stop().
  void run();
  /// Runs the loop until `seconds` passed on the platform clock or stop().
  void runFor(double seconds);
  /// Makes run()/runFor() return after the task in progress. Any thread.
  void stop();

  bool isCurrent() const;
  ThreadId threadId() const { return threadId_; }

  ~RunLoop() override;

  class Impl;
  explicit RunLoop(ThreadId owner);

 private:
  friend class RunLoopTimer;
  friend class RunLoopSource;
  friend void internal::retireRunLoop(RunLoop& loop);
  bool enqueue(Task task);
  ThreadId threadId_;
  std::unique_ptr<Impl> impl_;
};

/// A timer on a run loop: fires on the loop's thread at its fire date, then
/// (when repeating) every interval after the previous fire date; fires that
/// were missed are skipped.
class RunLoopTimer : public std::enable_shared_from_this<RunLoopTimer> {
 public:
  using Callback = std::function<void(RunLoopTimer&)>;

  /// First fire `interval` seconds from now, once added to a run loop.
  static std::shared_ptr<RunLoopTimer> create(double interval, bool repeats, Callback callback, Value userInfo = {});
  /// First fire at the wall-clock date `fireDate`.
  static std::shared_ptr<RunLoopTimer> createWithFireDate(double fireDate, double interval, bool repeats,
                                                          Callback callback, Value userInfo = {});
  /// create() and add to the current thread's run loop.
  static std::shared_ptr<RunLoopTimer> scheduled(double interval, bool repeats, Callback callback, Value userInfo = {});

  /// Stops the timer for good; it never fires afterwards. Any thread.
  void invalidate();
  bool isValid() const;
  /// Runs the callback now on the calling thread (a non-repeating timer is then invalidated).
  void fire();

  double timeInterval() const { return interval_; }
  bool repeats() const { return repeats_; }
  const Value& userInfo() const { return userInfo_; }
  /// The wall-clock date of the next fire.
  double fireDate() const;

  struct State;
  RunLoopTimer(double deadline, double interval, bool repeats, Callback callback, Value userInfo);
  ~RunLoopTimer();

 private:
  friend class RunLoop;
  double interval_;
  bool repeats_;
  Value userInfo_;
  std::shared_ptr<State> state_;
};

/// An input source: any thread signals it, and the run loop it was added to
/// calls its handler on the loop's thread (signals that arrive before the
/// handler runs are coalesced into one call).
class RunLoopSource : public std::enable_shared_from_this<RunLoopSource> {
 public:
  static std::shared_ptr<RunLoopSource> create(std::function<void()> handler);

  void signal();
  /// The handler never runs again. Any thread.
  void invalidate();
  bool isValid() const;

  struct State;
  explicit RunLoopSource(std::function<void()> handler);
  ~RunLoopSource();

 private:
  friend class RunLoop;
  std::shared_ptr<State> state_;
};

}  // namespace platform
