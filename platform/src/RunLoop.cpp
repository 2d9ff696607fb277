/*
 * Queues tasks for a loop and runs them one by one on the thread that owns it. Timers and sources
 * feed the same queue: a due timer or a signal only posts a task, and the callback runs when the
 * loop reaches it. Those tasks share a State with their timer or source, through which they learn
 * that it was invalidated in the meantime. Where a State mutex and a loop mutex are held together,
 * the State mutex is taken first. Retiring a loop refuses further work, drops what is queued and
 * invalidates what is attached.
 */
#include "platform/RunLoop.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/Diagnostics.h"
#include "platform/Sync.h"
#include "platform/internal/Activity.h"
#include "platform/internal/Scheduler.h"
#include "platform/internal/ThreadInternal.h"

namespace platform {

namespace {
// In seconds. Being above zero, it also keeps the division by the interval in addTimer defined.
constexpr double kMinimumTimerInterval = 0.0001;

// Expects the caller to have raised the activity count once for this task. An exception from the
// task is reported here, so it neither ends the loop nor skips activityDone. The inner block
// closes the task scope before the count drops.
void runCounted(Task& task, std::string_view where) {
  {
    internal::RunningTaskScope scope;
    try {
      task();
    } catch (...) {
      reportTaskException(where, std::current_exception());
    }
  }
  internal::activityDone();
}

std::string currentThreadLabel() {
  std::string name = Thread::current().name();
  return name.empty() ? "run loop" : name;
}
}  // namespace

// --- timer and source state ---------------------------------------------

struct RunLoopTimer::State {
  Mutex mutex;
  std::mutex runMutex;  // held while the callback runs, so invalidate() can wait for it
  // Holds the default id while no callback runs. It is atomic because invalidate() reads it
  // without a lock, to tell a call from inside the callback from one on another thread.
  std::atomic<std::thread::id> runningThread;
  bool valid GUARDED_BY(mutex) = true;
  bool firePending GUARDED_BY(mutex) = false;
  double deadline GUARDED_BY(mutex) = 0;  // monotonic
  internal::Scheduler::Id entry GUARDED_BY(mutex) = 0;
  // Weak, because the loop's set owns the timer; a strong pointer back would form a cycle.
  std::weak_ptr<RunLoop> loop;
  Callback callback;
  std::weak_ptr<RunLoopTimer> self;
};

struct RunLoopSource::State {
  Mutex mutex;
  std::mutex runMutex;
  std::atomic<std::thread::id> runningThread;
  bool valid = true;
  bool signaled GUARDED_BY(mutex) = false;
  bool performPending GUARDED_BY(mutex) = false;
  std::weak_ptr<RunLoop> loop;
  std::function<void()> handler;
};

// --- run loop -------------------------------------------------------------

class RunLoop::Impl {
 public:
  Mutex mutex;
  ConditionVariable wake;
  std::deque<Task> tasks GUARDED_BY(mutex);
  bool stopRequested GUARDED_BY(mutex) = false;
  // Set by retireRunLoop and not cleared again. enqueue, addTimer and addSource check it under the
  // same mutex, so nothing slips in after the queue and sets have been emptied.
  bool retired GUARDED_BY(mutex) = false;
  // Strong references: an added timer lives on after its creator lets go, until it is invalidated
  // or the loop is retired.
  std::unordered_set<std::shared_ptr<RunLoopTimer>> timers GUARDED_BY(mutex);
  std::unordered_set<std::shared_ptr<RunLoopSource>> sources GUARDED_BY(mutex);
};

RunLoop::RunLoop(ThreadId owner) : threadId_(owner), impl_(std::make_unique<Impl>()) {}
RunLoop::~RunLoop() = default;

std::shared_ptr<RunLoop> RunLoop::current() { return Thread::current().runLoop(); }

std::shared_ptr<RunLoop> RunLoop::main() { return internal::mainThread()->runLoop(); }

bool RunLoop::isCurrent() const { return Thread::currentId() == threadId_; }

// The result of enqueue is dropped, so a task given to a retired loop vanishes without a report.
void RunLoop::perform(Task task, const RunLoopModes&) { enqueue(std::move(task)); }

bool RunLoop::enqueue(Task task) {
  {
    MutexLock lock(impl_->mutex);
    if (impl_->retired) return false;  // its thread has ended
    // Counted before the task becomes visible, so the loop cannot finish it and lower the count
    // first.
    internal::activityAdd();
    impl_->tasks.push_back(std::move(task));
  }
  impl_->wake.notifyAll();
  return true;
}

// On the loop's own thread the task runs inline, since waiting there would block the only thread
// able to run it. Elsewhere the caller sleeps until the task has finished. An exception is
// reported by runCounted and does not reach the caller.
void RunLoop::performAndWait(Task task, const RunLoopModes&) {
  if (isCurrent()) {
    internal::activityAdd();
    runCounted(task, currentThreadLabel());
    return;
  }
  Mutex mutex;
  ConditionVariable done;
  bool finished = false;
  // Capturing by reference works because this frame stays in place until the closure has set the
  // flag. The guard's destructor sets it during unwinding too, so a throwing task still wakes the
  // waiter.
  const bool queued = enqueue([&] {
    struct Signal {
      Mutex& m;
      ConditionVariable& cv;
      bool& flag;
      ~Signal() {
        MutexLock lock(m);
        flag = true;
        cv.notifyAll();  // under the lock: the waiter's frame goes away once it sees the flag
      }
    } signal{mutex, done, finished};
    task();
  });
  if (!queued) {
    reportDiagnostic("platform", "performAndWait on a run loop whose thread has ended; the task was dropped");
    return;
  }
  MutexLock lock(mutex);
  // Bounded only by the loop: a loop that never runs again never returns here, as on the platform.
  done.wait(lock, [&] { return finished; });
}

void RunLoop::run() {
  if (!isCurrent()) {
    reportDiagnostic("platform", "RunLoop::run called off the loop's own thread; ignored");
    return;
  }
  MutexLock lock(impl_->mutex);
  for (;;) {
    // Tested before the queue, so tasks still waiting stay queued for a later run. The request is
    // used up here: one made while no run is active ends the next run at once, and several made
    // before this test count as one.
    if (impl_->stopRequested) {
      impl_->stopRequested = false;
      return;
    }
    if (!impl_->tasks.empty()) {
      Task task = std::move(impl_->tasks.front());
      impl_->tasks.pop_front();
      // Tasks run without the lock, because they may call enqueue or stop on this same loop.
      lock.unlock();
      runCounted(task, currentThreadLabel());
      lock.lock();
      continue;
    }
    impl_->wake.wait(lock, [&]() REQUIRES(impl_->mutex) { return !impl_->tasks.empty() || impl_->stopRequested; });
  }
}

// Works like run(), but the deadline matters only once the queue is empty. Ready tasks are
// therefore run even when the time is already up.
void RunLoop::runFor(double seconds) {
  if (!isCurrent()) {
    reportDiagnostic("platform", "RunLoop::runFor called off the loop's own thread; ignored");
    return;
  }
  const double deadline = monotonicTime() + seconds;
  MutexLock lock(impl_->mutex);
  for (;;) {
    if (impl_->stopRequested) {
      impl_->stopRequested = false;
      return;
    }
    if (!impl_->tasks.empty()) {
      Task task = std::move(impl_->tasks.front());
      impl_->tasks.pop_front();
      lock.unlock();
      runCounted(task, currentThreadLabel());
      lock.lock();
      continue;
    }
    if (!impl_->wake.waitUntil(
            lock, deadline, [&]() REQUIRES(impl_->mutex) { return !impl_->tasks.empty() || impl_->stopRequested; })) {
      return;
    }
  }
}

void RunLoop::stop() {
  {
    MutexLock lock(impl_->mutex);
    impl_->stopRequested = true;
  }
  impl_->wake.notifyAll();
}

void RunLoop::addTimer(const std::shared_ptr<RunLoopTimer>& timer, const RunLoopModes&) {
  if (!timer) return;
  auto state = timer->state_;
  MutexLock stateLock(state->mutex);
  if (!state->valid || !state->loop.expired()) return;  // invalid, or on a loop already
  {
    MutexLock lock(impl_->mutex);
    if (impl_->retired) return;
    impl_->timers.insert(timer);
  }
  state->loop = weak_from_this();
  const double interval = timer->interval_;
  const bool repeats = timer->repeats_;
  const double deadline = state->deadline;
  // Must be released before schedule(): under the test clock an entry already due fires inside
  // that call, and its closure locks this mutex.
  stateLock.unlock();

  // The closure holds the State and not the timer, so a pending entry does not keep the timer
  // alive.
  auto id = internal::Scheduler::instance().schedule(
      deadline, [state, interval, repeats](double due) -> std::optional<double> {
        MutexLock lock(state->mutex);
        if (!state->valid) return std::nullopt;
        auto loop = state->loop.lock();
        // At most one fire task per timer is queued. If the loop is busy for several intervals,
        // the timer fires once when it gets there, not once per interval.
        if (loop && !state->firePending) {
          state->firePending = true;
          loop->perform([state] {
            MutexLock taskLock(state->mutex);
            state->firePending = false;
            auto self = state->self.lock();
            if (!state->valid || !self) return;
            // fire() locks the same mutex.
            taskLock.unlock();
            self->fire();
          });
        }
        if (!repeats) return std::nullopt;
        // The next fire follows the previous fire date; fires missed meanwhile are skipped.
        double now = monotonicTime();
        double next = due + interval;
        // Jumps to the first date after now that is still on the original grid. With due 10,
        // interval 2 and now 15, next is first 12; floor(5 / 2) + 1 = 3 then gives 10 + 2 * 3 =
        // 16.
        if (next <= now) next = due + interval * (std::floor((now - due) / interval) + 1);
        state->deadline = next;
        return next;
      });
  stateLock.lock();
  // The timer may have been invalidated while the lock was open. invalidate() then found entry 0
  // and had nothing to cancel, so the entry is cancelled here. The lock is dropped first because
  // cancel() can wait for a firing that needs it.
  if (state->valid) {
    state->entry = id;
  } else {
    stateLock.unlock();
    internal::Scheduler::instance().cancel(id);
  }
}

void RunLoop::addSource(const std::shared_ptr<RunLoopSource>& source, const RunLoopModes&) {
  if (!source) return;
  auto state = source->state_;
  bool signaled = false;
  {
    MutexLock stateLock(state->mutex);
    if (!state->valid || !state->loop.expired()) return;
    {
      MutexLock lock(impl_->mutex);
      if (impl_->retired) return;
      impl_->sources.insert(source);
    }
    state->loop = weak_from_this();
    signaled = state->signaled;
  }
  // A signal sent before the source had a loop was only recorded; it is replayed now, outside the
  // lock that signal() takes.
  if (signaled) source->signal();
}

// Detaches without invalidating, so the source can be added to a loop again. A source attached to
// another loop keeps that loop.
void RunLoop::removeSource(const std::shared_ptr<RunLoopSource>& source) {
  if (!source) return;
  {
    MutexLock stateLock(source->state_->mutex);
    if (source->state_->loop.lock().get() == this) source->state_->loop.reset();
  }
  MutexLock lock(impl_->mutex);
  impl_->sources.erase(source);
}

namespace internal {

// The contents are swapped out so that invalidate() runs without the loop mutex, which it takes
// itself. Dropped tasks were counted by enqueue and will not reach runCounted, so their number is
// subtracted in one go.
void retireRunLoop(RunLoop& loop) {
  std::deque<Task> dropped;
  std::unordered_set<std::shared_ptr<RunLoopTimer>> timers;
  std::unordered_set<std::shared_ptr<RunLoopSource>> sources;
  {
    MutexLock lock(loop.impl_->mutex);
    loop.impl_->retired = true;
    dropped.swap(loop.impl_->tasks);
    timers.swap(loop.impl_->timers);
    sources.swap(loop.impl_->sources);
  }
  activityDone(static_cast<std::int64_t>(dropped.size()));
  for (auto& timer : timers) timer->invalidate();
  for (auto& source : sources) source->invalidate();
}

}  // namespace internal

// --- timers ---------------------------------------------------------------

RunLoopTimer::RunLoopTimer(double deadline, double interval, bool repeats, Callback callback, Value userInfo)
    : interval_(interval >= kMinimumTimerInterval ? interval : kMinimumTimerInterval),
      repeats_(repeats),
      userInfo_(std::move(userInfo)),
      state_(std::make_shared<State>()) {
  state_->deadline = deadline;
  state_->callback = std::move(callback);
}

// Cannot go through invalidate(), as shared_from_this() no longer works in a destructor. Clearing
// valid stops a closure that still holds the State.
RunLoopTimer::~RunLoopTimer() {
  internal::Scheduler::Id entry;
  {
    MutexLock lock(state_->mutex);
    state_->valid = false;
    entry = state_->entry;
  }
  internal::Scheduler::instance().cancel(entry);
}

std::shared_ptr<RunLoopTimer> RunLoopTimer::create(double interval, bool repeats, Callback callback, Value userInfo) {
  // The comparison is false for NaN as well, so NaN, zero and negative intervals all become the
  // minimum.
  double clamped = interval >= kMinimumTimerInterval ? interval : kMinimumTimerInterval;
  return createWithFireDate(wallTime() + clamped, interval, repeats, std::move(callback), std::move(userInfo));
}

// The wall date is converted once, here, so later changes to the wall clock do not move the timer.
// At wall time 1000 and monotonic time 50, a fire date of 1005 gives the deadline 55.
std::shared_ptr<RunLoopTimer> RunLoopTimer::createWithFireDate(double fireDate, double interval, bool repeats,
                                                               Callback callback, Value userInfo) {
  auto timer = std::make_shared<RunLoopTimer>(monotonicForWallTime(fireDate), interval, repeats, std::move(callback),
                                              std::move(userInfo));
  // Can only be set once the shared_ptr exists. Without it the queued fire task would find no
  // timer and return.
  timer->state_->self = timer;
  return timer;
}

std::shared_ptr<RunLoopTimer> RunLoopTimer::scheduled(double interval, bool repeats, Callback callback,
                                                      Value userInfo) {
  auto timer = create(interval, repeats, std::move(callback), std::move(userInfo));
  RunLoop::current()->addTimer(timer);
  return timer;
}

void RunLoopTimer::invalidate() {
  // The loop's set may hold the last other reference, and the erase below would then destroy the
  // timer while state_ is still in use.
  auto keepAlive = shared_from_this();
  internal::Scheduler::Id entry;
  std::shared_ptr<RunLoop> loop;
  {
    MutexLock lock(state_->mutex);
    if (!state_->valid) return;
    state_->valid = false;
    entry = state_->entry;
    state_->entry = 0;
    loop = state_->loop.lock();
  }
  internal::Scheduler::instance().cancel(entry);
  if (loop) {
    MutexLock lock(loop->impl_->mutex);
    loop->impl_->timers.erase(keepAlive);
  }
  // A callback running on another thread completes before invalidate returns.
  if (state_->runningThread != std::this_thread::get_id()) {
    std::lock_guard wait(state_->runMutex);
  }
}

bool RunLoopTimer::isValid() const {
  MutexLock lock(state_->mutex);
  return state_->valid;
}

void RunLoopTimer::fire() {
  auto keepAlive = shared_from_this();
  Callback callback;
  {
    MutexLock lock(state_->mutex);
    if (!state_->valid) return;
    callback = state_->callback;
  }
  {
    std::lock_guard running(state_->runMutex);
    {
      // Checked again because invalidate() may have run in full between the copy above and the
      // locking of runMutex. Without this the callback could start after invalidate() had
      // returned.
      MutexLock lock(state_->mutex);
      if (!state_->valid) return;
    }
    state_->runningThread = std::this_thread::get_id();
    struct Reset {
      std::atomic<std::thread::id>& id;
      ~Reset() { id = std::thread::id{}; }
    } reset{state_->runningThread};
    if (callback) callback(*this);
  }
  // Placed after the block, where runMutex is free again and runningThread is reset, so
  // invalidate() can lock it.
  if (!repeats_) invalidate();
}

double RunLoopTimer::fireDate() const {
  MutexLock lock(state_->mutex);
  return wallTimeForMonotonic(state_->deadline);
}

// --- sources --------------------------------------------------------------

RunLoopSource::RunLoopSource(std::function<void()> handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
}
RunLoopSource::~RunLoopSource() = default;

std::shared_ptr<RunLoopSource> RunLoopSource::create(std::function<void()> handler) {
  return std::make_shared<RunLoopSource>(std::move(handler));
}

// Signals merge: three sent before the handler gets its turn lead to one call. Without a loop the
// signal is only remembered, for addSource to replay.
void RunLoopSource::signal() {
  std::shared_ptr<RunLoop> loop;
  auto state = state_;
  {
    MutexLock lock(state->mutex);
    if (!state->valid) return;
    state->signaled = true;
    loop = state->loop.lock();
    if (!loop || state->performPending) return;
    state->performPending = true;
  }
  loop->perform([state] {
    std::function<void()> handler;
    {
      MutexLock lock(state->mutex);
      state->performPending = false;
      if (!state->valid || !state->signaled) return;
      // Cleared before the handler runs, so a signal arriving during the handler queues another
      // run.
      state->signaled = false;
      handler = state->handler;
    }
    std::lock_guard running(state->runMutex);
    {
      MutexLock lock(state->mutex);
      if (!state->valid) return;
    }
    state->runningThread = std::this_thread::get_id();
    struct Reset {
      std::atomic<std::thread::id>& id;
      ~Reset() { id = std::thread::id{}; }
    } reset{state->runningThread};
    if (handler) handler();
  });
}

void RunLoopSource::invalidate() {
  std::shared_ptr<RunLoop> loop;
  {
    MutexLock lock(state_->mutex);
    if (!state_->valid) return;
    state_->valid = false;
    loop = state_->loop.lock();
    state_->loop.reset();
  }
  if (loop) {
    MutexLock lock(loop->impl_->mutex);
    loop->impl_->sources.erase(shared_from_this());
  }
  if (state_->runningThread != std::this_thread::get_id()) {
    std::lock_guard wait(state_->runMutex);
  }
}

bool RunLoopSource::isValid() const {
  MutexLock lock(state_->mutex);
  return state_->valid;
}

}  // namespace platform
