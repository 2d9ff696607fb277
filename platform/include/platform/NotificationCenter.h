#pragma once
// The notification center: observers register for a name (and optionally one
// sender) and receive what is posted under it, on a queue they name or
// synchronously on the posting thread. Removal is by an RAII token; a
// notification already on its way to an observer that has been removed is
// dropped.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/DispatchQueue.h"
#include "platform/Value.h"

namespace platform {

struct Notification {
  std::string name;
  /// The sender; an empty pointer when posted without one. Compared by identity.
  std::shared_ptr<const void> sender;
  /// User information: a dictionary, or nothing.
  Value userInfo;
};

/// Keeps an observation alive; destroying it (or calling reset()) removes it.
class ObserverToken {
 public:
  ObserverToken() = default;
  ObserverToken(ObserverToken&&) noexcept = default;
  ObserverToken& operator=(ObserverToken&&) noexcept = default;
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;
  ~ObserverToken() { reset(); }

  /// Removes the observation. When called while the observer runs on another
  /// thread, returns after that call; nothing is delivered afterwards.
  void reset();
  bool active() const { return static_cast<bool>(remove_); }

  explicit ObserverToken(std::function<void()> remove) : remove_(std::move(remove)) {}

 private:
  std::function<void()> remove_;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  /// The process-wide default center.
  static NotificationCenter& defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  /// Observes `name` (empty: every name) from `sender` (empty: any sender).
  /// With a queue, the handler runs there; without one, synchronously on the
  /// posting thread.
  [[nodiscard]] ObserverToken addObserver(std::string name, Handler handler,
                                          std::shared_ptr<DispatchQueue> queue = nullptr,
                                          std::shared_ptr<const void> sender = nullptr);

  void post(Notification notification);
  void post(std::string name, std::shared_ptr<const void> sender = nullptr, Value userInfo = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Application life-cycle notifications.
inline constexpr std::string_view kApplicationDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr std::string_view kApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr std::string_view kApplicationDidBecomeActiveNotification =
    "UIApplicationDidBecomeActiveNotification";
inline constexpr std::string_view kApplicationWillResignActiveNotification =
    "UIApplicationWillResignActiveNotification";
inline constexpr std::string_view kApplicationDidFinishLaunchingNotification =
    "UIApplicationDidFinishLaunchingNotification";
inline constexpr std::string_view kApplicationUserDidTakeScreenshotNotification =
    "UIApplicationUserDidTakeScreenshotNotification";
inline constexpr std::string_view kApplicationWillTerminateNotification =
    "UIApplicationWillTerminateNotification";

}  // namespace platform
