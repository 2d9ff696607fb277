#pragma once
// Timer sources: a handler that runs on a queue, first after a delay, then
// every interval. Fires that fall due while the previous one is still waiting
// to run are merged into it. After cancel() the handler never runs again.

#include <functional>
#include <memory>

#include "platform/DispatchQueue.h"

namespace platform {

class DispatchTimer {
 public:
  static std::shared_ptr<DispatchTimer> create(std::shared_ptr<DispatchQueue> queue, std::function<void()> handler);

  /// Starts (or restarts) the timer: first fire `delaySeconds` from now, then
  /// every `intervalSeconds` (0 or less: once). The leeway is accepted; fires
  /// are not deferred by it.
  void start(double delaySeconds, double intervalSeconds, double leewaySeconds = 0);

  /// Stops for good. When called from another thread while the handler runs,
  /// that run completes; no run starts afterwards.
  void cancel();
  bool isCancelled() const;

  ~DispatchTimer();

  struct State;
  explicit DispatchTimer(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
