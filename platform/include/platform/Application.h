#pragma once
// The application object: its state (active, inactive, background), the
// life-cycle notifications that go with the changes, and background tasks.
//
// The host drives the life cycle through the transition calls below (a host
// application forwards its own events; tests call them directly). Each call
// may come from any thread and returns at once: the transition is carried out
// on the main queue, after the transitions asked for before it. Each step of
// a transition sets the new state and then posts its notification on the
// default center from the main queue; the next step waits until the tasks
// that notification queued on the main queue have run, so an observer on the
// main queue — as well as a synchronous one — sees the state its notification
// announces:
//
//   transition          from          steps (state, then notification)
//   enterBackground()   Active        Inactive  "will resign active"
//                                     Background "did enter background"
//                       Inactive      Background "did enter background"
//   enterForeground()   Background    Inactive  "will enter foreground"
//                                     Active    "did become active"
//   becomeActive()      Inactive      Active    "did become active"
//   resignActive()      Active        Inactive  "will resign active"
//   didFinishLaunching()  any, once   "did finish launching" (state unchanged)
//   userDidTakeScreenshot() Active or Inactive  "user did take screenshot"
//   terminate()         any, once     "will terminate" (state unchanged)
//
// Any other call is ignored (for instance enterForeground() while active, or
// becomeActive() from the background: a return from the background goes
// through enterForeground()). After terminate() every transition is ignored.
// The application starts Active.
//
// Background tasks: while the application is in the background it has an
// allowance of time (180 s by default) on the monotonic platform clock,
// counted from entering the background. When it runs out, every background
// task still open gets its expiration handler called on the main queue (in
// the order begun); a task that its handler did not end is then ended by the
// platform, with a diagnostic line. Entering the foreground stops the
// countdown; entering the background again restarts it from the allowance.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/NoDestructor.h"

namespace platform {

enum class ApplicationState { Active, Inactive, Background };

class Application {
 public:
  using BackgroundTaskIdentifier = std::uint64_t;
  static constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;
  static constexpr double kDefaultBackgroundTimeAllowance = 180;

  /// The process-wide application object (never destroyed).
  static Application& shared();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  /// The current state; Active until the first transition. Any thread.
  ApplicationState applicationState() const;

  // --- Transitions (see the table above) ------------------------------------
  void didFinishLaunching();
  void enterBackground();
  void enterForeground();
  void becomeActive();
  void resignActive();
  void userDidTakeScreenshot();
  void terminate();

  /// True once the termination step has run.
  bool isTerminating() const;

  // --- Background tasks ------------------------------------------------------

  /// Begins a background task. Answers kInvalidBackgroundTask (and keeps
  /// nothing) once the application is terminating, or while it is in the
  /// background with no time left. Begun while in the foreground, the task is
  /// covered by the next countdown. Any thread.
  BackgroundTaskIdentifier beginBackgroundTask(std::function<void()> expirationHandler, std::string name = {});

  /// Ends a background task; an unknown, invalid or already ended id is ignored. Any thread.
  void endBackgroundTask(BackgroundTaskIdentifier identifier);

  /// The number of background tasks open now.
  std::size_t openBackgroundTaskCount() const;

  /// Seconds of background time left: the largest double while not in the
  /// background; in the background the allowance left (0 once it ran out).
  double backgroundTimeRemaining() const;

  /// The allowance for the next stay in the background (host or test); a
  /// countdown already running keeps its deadline.
  void setBackgroundTimeAllowance(double seconds);

  /// For tests: while in the background, restarts the countdown with
  /// `seconds` left (expiration handlers may then run again). Ignored when
  /// not in the background.
  void setBackgroundTimeRemainingForTesting(double seconds);

  /// For tests: the lock behind the application's state, to stand for a
  /// thread stopped while holding it (lock and unlock it on one thread).
  std::mutex& stateLockForTesting();

  // --- Operations the host application adds --------------------------------

  /// The host's source id operation: answers the application's source id, or nothing.
  using SourceIdOperation = std::function<std::optional<std::string>()>;
  /// Installs (or, with an empty function, removes) the source id operation. Any thread.
  void setSourceIdOperation(SourceIdOperation operation);
  /// `sourceId`: empty when the application does not answer it; otherwise the
  /// operation's answer (which may be nothing). Runs the operation on the
  /// calling thread, outside any lock of the application. Any thread.
  std::optional<std::optional<std::string>> sourceId() const;

  struct Impl;

 private:
  friend class NoDestructor<Application>;
  Application();
  ~Application();

  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
