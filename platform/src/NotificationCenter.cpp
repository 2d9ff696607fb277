#include "platform/NotificationCenter.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/NoDestructor.h"
#include "platform/Sync.h"

namespace platform {

namespace {

// One registration. Its fields other than the call bookkeeping are fixed at
// registration, so matching and calling need no lock.
class Observation {
 public:
  Observation(std::string name, NotificationCenter::Handler handler, std::shared_ptr<DispatchQueue> queue,
              const std::shared_ptr<const void>& sender)
      : name_(std::move(name)),
        handler_(std::move(handler)),
        queue_(std::move(queue)),
        senderAddress_(sender.get()),
        senderRef_(sender),
        senderOwned_(sender.use_count() > 0) {}

  const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }

  bool matches(const Notification& notification) const {
    if (!name_.empty() && name_ != notification.name) return false;
    if (senderAddress_ == nullptr) return true;
    if (notification.sender.get() != senderAddress_) return false;
    // The address alone could belong to a newer object once the registered
    // sender is gone; an expired reference means it is.
    return !senderOwned_ || !senderRef_.expired();
  }

  // Calls the handler unless the observation was removed. The caller keeps
  // the observation alive for the call.
  void deliver(const Notification& notification) {
    const auto self = std::this_thread::get_id();
    {
      MutexLock lock(mutex_);
      if (!alive_) return;
      callers_.push_back(self);
    }
    try {
      handler_(notification);
    } catch (...) {
      std::string where = "observer of '" + notification.name + "'";
      if (queue_) where += " on " + queue_->label();
      reportTaskException(where, std::current_exception());
    }
    MutexLock lock(mutex_);
    callers_.erase(std::find(callers_.begin(), callers_.end(), self));
    callsDone_.notifyAll();
  }

  // Stops deliveries; returns once no call is running on another thread (a
  // call on this thread is the caller's own handler removing itself).
  void remove() {
    const auto self = std::this_thread::get_id();
    MutexLock lock(mutex_);
    alive_ = false;
    callsDone_.wait(lock, [&]() REQUIRES(mutex_) {
      return std::all_of(callers_.begin(), callers_.end(), [&](std::thread::id id) { return id == self; });
    });
  }

 private:
  const std::string name_;
  const NotificationCenter::Handler handler_;
  const std::shared_ptr<DispatchQueue> queue_;
  const void* const senderAddress_;
  const std::weak_ptr<const void> senderRef_;
  const bool senderOwned_;  // false for a sender pointer without an owner

  Mutex mutex_;
  ConditionVariable callsDone_;
  bool alive_ GUARDED_BY(mutex_) = true;
  std::vector<std::thread::id> callers_ GUARDED_BY(mutex_);  // threads inside the handler now
};

}  // namespace

struct NotificationCenter::Impl {
  Mutex mutex;
  std::vector<std::shared_ptr<Observation>> observers GUARDED_BY(mutex);  // in registration order
};

void ObserverToken::reset() noexcept {
  if (!remove_) return;
  auto remove = std::exchange(remove_, nullptr);
  remove();
}

NotificationCenter& NotificationCenter::defaultCenter() {
  static NoDestructor<NotificationCenter> center;  // lives for the process
  return *center;
}

NotificationCenter::NotificationCenter() : impl_(std::make_shared<Impl>()) {}

NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(std::string name, Handler handler, std::shared_ptr<DispatchQueue> queue,
                                              std::shared_ptr<const void> sender) {
  if (!handler) return {};
  auto observation = std::make_shared<Observation>(std::move(name), std::move(handler), std::move(queue), sender);
  {
    MutexLock lock(impl_->mutex);
    impl_->observers.push_back(observation);
  }
  return ObserverToken([center = std::weak_ptr<Impl>(impl_), observation] {
    if (auto impl = center.lock()) {
      MutexLock lock(impl->mutex);
      auto& list = impl->observers;
      list.erase(std::remove(list.begin(), list.end(), observation), list.end());
    }
    observation->remove();
  });
}

void NotificationCenter::post(Notification notification) {
  auto shared = std::make_shared<const Notification>(std::move(notification));
  std::vector<std::shared_ptr<Observation>> targets;
  {
    MutexLock lock(impl_->mutex);
    for (const auto& observation : impl_->observers) {
      if (observation->matches(*shared)) targets.push_back(observation);
    }
  }
  for (auto& observation : targets) {
    if (const auto& queue = observation->queue()) {
      queue->async([observation, shared] { observation->deliver(*shared); });
    } else {
      observation->deliver(*shared);
    }
  }
}

void NotificationCenter::post(std::string name, std::shared_ptr<const void> sender, Value userInfo) {
  post(Notification{std::move(name), std::move(sender), std::move(userInfo)});
}

}  // namespace platform
