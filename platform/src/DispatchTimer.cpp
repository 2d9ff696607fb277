/*
 * Runs a handler on a dispatch queue after a delay, once or repeatedly, with the scheduler
 * supplying the timing. When an entry falls due, its callback posts a run to the queue, and that
 * run calls the handler. The timer, the callback and posted runs share one state object, so it can
 * outlive the timer. Late callbacks and runs detect that they are stale by the cancelled flag and
 * the generation number. Cancelling is final: a later start does nothing.
 */
#include "platform/DispatchTimer.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/Locks.h"
#include "platform/internal/Scheduler.h"

namespace platform {

// Lock order: run() takes mutex while holding runMutex, so runMutex must not be awaited with mutex
// held. cancel() releases mutex first for this reason.
struct DispatchTimer::State {
  Mutex mutex;
  std::mutex runMutex;  // held while the handler runs, so cancel() can wait for it
  std::atomic<std::thread::id> runningThread;
  std::shared_ptr<DispatchQueue> queue;  // set before the timer is handed out
  std::function<void()> handler;
  bool cancelled GUARDED_BY(mutex) = false;
  // Set while a run is queued, so fires that come due before it begins merge into it.
  bool firePending GUARDED_BY(mutex) = false;
  std::uint64_t generation GUARDED_BY(mutex) = 0;  // bumped by every start(): fires of an earlier start are dropped
  internal::Scheduler::Id entry GUARDED_BY(mutex) = 0;

  void run(std::uint64_t gen) {
    std::function<void()> h;
    {
      MutexLock lock(mutex);
      firePending = false;
      if (cancelled || gen != generation) return;
      h = handler;
    }
    std::lock_guard running(runMutex);
    {
      MutexLock lock(mutex);
      // Checked again because a cancel or restart may have come while this run waited for
      // runMutex.
      if (cancelled || gen != generation) return;
    }
    runningThread = std::this_thread::get_id();
    struct Reset {
      std::atomic<std::thread::id>& id;
      ~Reset() { id = std::thread::id{}; }
    } reset{runningThread};
    if (h) h();
  }
};

DispatchTimer::DispatchTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Can block until a handler running on another thread returns.
DispatchTimer::~DispatchTimer() { cancel(); }

std::shared_ptr<DispatchTimer> DispatchTimer::create(std::shared_ptr<DispatchQueue> queue,
                                                     std::function<void()> handler) {
  auto state = std::make_shared<State>();
  state->queue = std::move(queue);
  state->handler = std::move(handler);
  return std::make_shared<DispatchTimer>(std::move(state));
}

void DispatchTimer::start(double delaySeconds, double intervalSeconds, double /*leewaySeconds*/) {
  internal::Scheduler::Id previous;
  std::uint64_t gen;
  {
    MutexLock lock(state_->mutex);
    if (state_->cancelled) return;
    previous = state_->entry;
    state_->entry = 0;
    gen = ++state_->generation;
  }
  internal::Scheduler::instance().cancel(previous);

  const double interval = intervalSeconds > 0 ? intervalSeconds : 0;  // NaN and negatives: once
  auto id =
      internal::Scheduler::instance().schedule(monotonicTime() + (delaySeconds > 0 ? delaySeconds : 0),
                                               [state = state_, gen, interval](double due) -> std::optional<double> {
                                                 {
                                                   MutexLock lock(state->mutex);
                                                   if (state->cancelled || gen != state->generation)
                                                     return std::nullopt;
                                                   if (!state->firePending) {
                                                     state->firePending = true;
                                                     state->queue->post([state, gen] { state->run(gen); });
                                                   }
                                                 }
                                                 if (interval <= 0) return std::nullopt;
                                                 // Fires stay on the grid start + k * interval; missed ones are merged.
                                                 double now = monotonicTime();
                                                 double next = due + interval;
                                                 // With due 10, interval 2 and now 15, the next slot
                                                 // 12 has passed; floor(5 / 2) + 1 = 3 intervals give
                                                 // 16.
                                                 if (next <= now)
                                                   next = due + interval * (std::floor((now - due) / interval) + 1);
                                                 return next;
                                               });

  MutexLock lock(state_->mutex);
  // The entry was scheduled without the lock held, so a cancel or another start may have
  // intervened without seeing its id; it is withdrawn here.
  if (state_->cancelled || gen != state_->generation) {
    lock.unlock();
    internal::Scheduler::instance().cancel(id);
    return;
  }
  state_->entry = id;
}

void DispatchTimer::cancel() {
  internal::Scheduler::Id entry;
  {
    MutexLock lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    entry = state_->entry;
    state_->entry = 0;
  }
  internal::Scheduler::instance().cancel(entry);
  // A handler cancelling its own timer already holds runMutex and would deadlock by waiting. Other
  // callers must not hold a lock the handler needs.
  if (state_->runningThread.load() != std::this_thread::get_id()) {
    std::lock_guard wait(state_->runMutex);  // a run in progress elsewhere completes first
  }
}

bool DispatchTimer::isCancelled() const {
  MutexLock lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace platform
