/*
 * Turns lifecycle requests from any thread into state changes and notifications on the main queue,
 * and runs the countdown that limits background tasks. A request is queued and a single pump works
 * through it, one step per main-queue turn; each step stores the new state first and posts its
 * notification afterwards. Entering the background starts a timer, and when it fires the open
 * tasks get their expiration handlers and are then closed. One mutex guards all state, and it is
 * released before handlers, observers or a timer's cancel run, since these may call back in.
 */
#include "platform/Application.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "platform/DispatchQueue.h"
#include "platform/DispatchTimer.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"

namespace platform {

namespace {

// What can be requested. stepsFor turns each into no, one or two steps, depending on the state at
// the time it is taken from the queue.
enum class Transition {
  FinishLaunching,
  EnterBackground,
  EnterForeground,
  BecomeActive,
  ResignActive,
  Screenshot,
  Terminate,
};

// One state change with the notification that announces it. The state may equal the current one,
// as for a screenshot, where just the notification matters.
struct Step {
  ApplicationState state;
  std::string_view notification;
  bool terminates = false;
};

constexpr std::string_view kDiagnosticTag = "platform";

}  // namespace

struct Application::Impl {
  struct BackgroundTask {
    std::string name;
    // Shared so that expire can keep the handler alive after releasing the lock, even when the
    // handler ends its own task and so erases this entry.
    std::shared_ptr<std::function<void()>> expirationHandler;
  };

  mutable Mutex mutex;
  // Active from the start, so becomeActive has no effect until the application has resigned active
  // or gone to the background.
  ApplicationState state GUARDED_BY(mutex) = ApplicationState::Active;
  bool launched GUARDED_BY(mutex) = false;
  bool terminated GUARDED_BY(mutex) = false;

  // Transitions waiting for the main queue, and the steps of the one in progress.
  std::deque<Transition> pending GUARDED_BY(mutex);
  std::vector<Step> steps GUARDED_BY(mutex);
  std::size_t nextStep GUARDED_BY(mutex) = 0;
  // True from the first request until pump finds nothing left. It keeps a single pump queued at a
  // time, so steps of two transitions cannot interleave.
  bool pumping GUARDED_BY(mutex) = false;

  // The background countdown; a deadline only while in the background.
  double allowance GUARDED_BY(mutex) = kDefaultBackgroundTimeAllowance;
  std::optional<double> deadline GUARDED_BY(mutex);
  std::uint64_t countdown GUARDED_BY(mutex) = 0;  // bumped whenever a countdown starts or stops
  std::shared_ptr<DispatchTimer> timer GUARDED_BY(mutex);

  std::shared_ptr<const SourceIdOperation> sourceIdOperation GUARDED_BY(mutex);  // under mutex

  std::map<BackgroundTaskIdentifier, BackgroundTask> tasks GUARDED_BY(mutex);  // ordered by id: the order begun
  BackgroundTaskIdentifier nextId GUARDED_BY(mutex) = 1;

  void request(Transition transition) {
    {
      MutexLock lock(mutex);
      // Queued even while a pump is running: that pump looks at `pending` again before it stops,
      // under this same lock, so the request is not missed.
      pending.push_back(transition);
      if (pumping) return;
      pumping = true;
    }
    DispatchQueue::main()->async([this] { pump(); });
  }

  // The steps of `transition` from the current state; empty when it makes no sense.
  std::vector<Step> stepsFor(Transition transition) REQUIRES(mutex) {
    using S = ApplicationState;
    // Termination is final: later requests, a second terminate among them, yield no steps.
    if (terminated) return {};
    switch (transition) {
      case Transition::FinishLaunching:
        if (launched) return {};
        // Set here, not when the step is applied, so a second launch request already waiting
        // yields nothing.
        launched = true;
        return {{state, kApplicationDidFinishLaunchingNotification}};
      case Transition::EnterBackground:
        // Passing through Inactive lets observers see the resignation first: Active gives two
        // steps, Inactive gives just the second, and Background gives none.
        if (state == S::Active) {
          return {{S::Inactive, kApplicationWillResignActiveNotification},
                  {S::Background, kApplicationDidEnterBackgroundNotification}};
        }
        if (state == S::Inactive) return {{S::Background, kApplicationDidEnterBackgroundNotification}};
        return {};
      case Transition::EnterForeground:
        if (state != S::Background) return {};
        return {{S::Inactive, kApplicationWillEnterForegroundNotification},
                {S::Active, kApplicationDidBecomeActiveNotification}};
      case Transition::BecomeActive:
        if (state != S::Inactive) return {};
        return {{S::Active, kApplicationDidBecomeActiveNotification}};
      case Transition::ResignActive:
        if (state != S::Active) return {};
        return {{S::Inactive, kApplicationWillResignActiveNotification}};
      case Transition::Screenshot:
        if (state == S::Background) return {};
        return {{state, kApplicationUserDidTakeScreenshotNotification}};
      // The state stays as it is; the flag makes applyStep mark the application as terminated.
      case Transition::Terminate: return {{state, kApplicationWillTerminateNotification, true}};
    }
    return {};
  }

  // Runs on the main queue: one step, then queues itself behind what that
  // step's notification queued there.
  void pump() {
    Step step{};
    {
      MutexLock lock(mutex);
      // Loops because a transition may yield no steps. With pending {BecomeActive, ResignActive}
      // while Active, the first is dropped and the second supplies one step in the same turn.
      while (nextStep >= steps.size()) {
        steps.clear();
        nextStep = 0;
        if (pending.empty()) {
          pumping = false;
          return;
        }
        Transition transition = pending.front();
        pending.pop_front();
        // Steps are worked out only once the earlier transition is fully applied, so they start
        // from the state it left.
        steps = stepsFor(transition);
      }
      step = steps[nextStep++];
    }
    applyStep(step);
    // Queued after the notification went out, so main-queue work posted by observers runs before
    // the next step.
    DispatchQueue::main()->async([this] { pump(); });
  }

  void applyStep(const Step& step) {
    std::shared_ptr<DispatchTimer> stopped;
    {
      MutexLock lock(mutex);
      const ApplicationState previous = state;
      // Changed before the notification is posted, so an observer asking for the state gets the
      // new one.
      state = step.state;
      if (step.terminates) {
        // No expiration runs after this; the time left keeps counting down.
        terminated = true;
        // An expiry already on its way to the main queue carries the older number and returns at
        // once in expire.
        ++countdown;
        stopped = std::exchange(timer, nullptr);
      } else if (previous != ApplicationState::Background && state == ApplicationState::Background) {
        stopped = startCountdownLocked(allowance);
      } else if (previous == ApplicationState::Background && state != ApplicationState::Background) {
        stopped = stopCountdownLocked();
      }
    }
    if (stopped) stopped->cancel();  // outside the lock: cancel waits for a handler that may want it
    NotificationCenter::defaultCenter().post(std::string(step.notification));
  }

  // Both answer the timer to cancel once the lock is released.
  std::shared_ptr<DispatchTimer> startCountdownLocked(double seconds) REQUIRES(mutex) {
    // Stopping first bumps `countdown`, and the new timer captures the bumped number. If it goes
    // from 4 to 5, a late call from the old timer still carries 4 and is ignored.
    auto previous = stopCountdownLocked();
    seconds = std::max(0.0, seconds);
    deadline = monotonicTime() + seconds;
    const std::uint64_t generation = countdown;
    // DispatchTimer::start neither waits for the handler nor calls back, so it is safe under the lock.
    timer = DispatchTimer::create(DispatchQueue::main(), [this, generation] { expire(generation); });
    timer->start(seconds, 0);
    return previous;
  }

  std::shared_ptr<DispatchTimer> stopCountdownLocked() REQUIRES(mutex) {
    ++countdown;
    deadline.reset();
    return std::exchange(timer, nullptr);
  }

  // On the main queue when the allowance has run out.
  void expire(std::uint64_t generation) {
    std::vector<BackgroundTaskIdentifier> expiring;
    {
      MutexLock lock(mutex);
      // Cancelling a timer may come too late for a call already queued, so the number decides
      // whether this expiry still counts.
      if (generation != countdown || !deadline) return;
      // Ids are copied because the handlers run unlocked and may begin or end tasks, which would
      // disturb an iteration over the map.
      for (const auto& entry : tasks) expiring.push_back(entry.first);
    }
    for (BackgroundTaskIdentifier id : expiring) {
      std::shared_ptr<std::function<void()>> handler;
      {
        MutexLock lock(mutex);
        auto it = tasks.find(id);
        if (it == tasks.end()) continue;  // ended meanwhile, by an earlier handler for instance
        handler = it->second.expirationHandler;
      }
      // A task without a handler is passed over here and closed by the second loop.
      if (!handler || !*handler) continue;
      try {
        (*handler)();
      } catch (...) {
        // A throwing handler is reported and the remaining ones still run.
        reportTaskException("background task expiration handler", std::current_exception());
      }
    }
    // Runs after all handlers, so a task may also be ended by another task's handler. What is
    // still open is removed under the lock and reported outside it.
    for (BackgroundTaskIdentifier id : expiring) {
      std::string name;
      {
        MutexLock lock(mutex);
        auto it = tasks.find(id);
        if (it == tasks.end()) continue;
        name = std::move(it->second.name);
        tasks.erase(it);
      }
      reportDiagnostic(kDiagnosticTag, "background task " + std::to_string(id) + " ('" + name +
                                           "') was still open when background time ran out; ended it");
    }
  }
};

Application& Application::shared() {
  static NoDestructor<Application> application;  // lives for the process
  return *application;
}

Application::Application() : impl_(std::make_unique<Impl>()) {}

Application::~Application() = default;

ApplicationState Application::applicationState() const {
  MutexLock lock(impl_->mutex);
  return impl_->state;
}

bool Application::isTerminating() const {
  MutexLock lock(impl_->mutex);
  return impl_->terminated;
}

void Application::didFinishLaunching() { impl_->request(Transition::FinishLaunching); }
void Application::enterBackground() { impl_->request(Transition::EnterBackground); }
void Application::enterForeground() { impl_->request(Transition::EnterForeground); }
void Application::becomeActive() { impl_->request(Transition::BecomeActive); }
void Application::resignActive() { impl_->request(Transition::ResignActive); }
void Application::userDidTakeScreenshot() { impl_->request(Transition::Screenshot); }
void Application::terminate() { impl_->request(Transition::Terminate); }

Application::BackgroundTaskIdentifier Application::beginBackgroundTask(std::function<void()> expirationHandler,
                                                                       std::string name) {
  MutexLock lock(impl_->mutex);
  if (impl_->terminated) return kInvalidBackgroundTask;
  // Once background time has run out no new task is accepted, even if the expiry has yet to run.
  // In the foreground there is no deadline and the test is skipped.
  if (impl_->deadline && monotonicTime() >= *impl_->deadline) return kInvalidBackgroundTask;
  const BackgroundTaskIdentifier id = impl_->nextId++;
  impl_->tasks.emplace(
      id, Impl::BackgroundTask{std::move(name), std::make_shared<std::function<void()>>(std::move(expirationHandler))});
  return id;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  MutexLock lock(impl_->mutex);
  // Erasing an unknown or already ended identifier does nothing, so ending a task that has expired
  // is harmless.
  impl_->tasks.erase(identifier);
}

std::size_t Application::openBackgroundTaskCount() const {
  MutexLock lock(impl_->mutex);
  return impl_->tasks.size();
}

double Application::backgroundTimeRemaining() const {
  MutexLock lock(impl_->mutex);
  // Without a countdown the time is unlimited, expressed as the largest double.
  if (!impl_->deadline) return std::numeric_limits<double>::max();
  return std::max(0.0, *impl_->deadline - monotonicTime());
}

void Application::setBackgroundTimeAllowance(double seconds) {
  MutexLock lock(impl_->mutex);
  // Takes effect at the next entry into the background; a countdown in progress keeps its
  // deadline.
  impl_->allowance = std::max(0.0, seconds);
}

std::mutex& Application::stateLockForTesting() { return impl_->mutex.native(); }

void Application::setBackgroundTimeRemainingForTesting(double seconds) {
  std::shared_ptr<DispatchTimer> stopped;
  {
    MutexLock lock(impl_->mutex);
    // Restarts a countdown but does not create one: outside the background, or after termination,
    // the call has no effect.
    if (!impl_->deadline || impl_->terminated) return;
    stopped = impl_->startCountdownLocked(seconds);
  }
  if (stopped) stopped->cancel();
}

void Application::setSourceIdOperation(SourceIdOperation operation) {
  // An empty function is stored as a null pointer, which sourceId reads as "no operation set".
  auto shared = operation ? std::make_shared<const SourceIdOperation>(std::move(operation)) : nullptr;
  MutexLock lock(impl_->mutex);
  impl_->sourceIdOperation = std::move(shared);
}

std::optional<std::optional<std::string>> Application::sourceId() const {
  std::shared_ptr<const SourceIdOperation> operation;
  {
    MutexLock lock(impl_->mutex);
    // Copying the pointer lets the operation run unlocked, and keeps it alive if another thread
    // replaces it meanwhile.
    operation = impl_->sourceIdOperation;
  }
  if (!operation) return std::nullopt;
  return (*operation)();
}

}  // namespace platform
