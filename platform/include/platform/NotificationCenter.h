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
#include <utility>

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
  /// The moved-from token is left empty (inactive).
  ObserverToken(ObserverToken&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
  /// Removes the observation this token held before taking over `other`'s.
  ObserverToken& operator=(ObserverToken&& other) noexcept {
    if (this != &other) {
      reset();
      remove_ = std::exchange(other.remove_, nullptr);
    }
    return *this;
  }
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;
  ~ObserverToken() { reset(); }

  /// Removes the observation. When called while the observer runs on another
  /// thread, returns after that call; nothing is delivered afterwards (also
  /// not a notification already queued for it). Called from inside the
  /// observer's own handler, it does not wait for that call.
  void reset() noexcept;
  bool active() const { return static_cast<bool>(remove_); }

  explicit ObserverToken(std::function<void()> remove) : remove_(std::move(remove)) {}

 private:
  std::function<void()> remove_;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  /// The process-wide default center (never destroyed).
  static NotificationCenter& defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  /// Observes `name` (empty: every name) from `sender` (empty: any sender;
  /// otherwise only notifications whose sender is that same object). With a
  /// queue, the handler runs there; without one, synchronously on the posting
  /// thread. An empty handler registers nothing (the token is inactive). A
  /// handler that throws is reported through reportTaskException; the other
  /// observers still receive the notification. The center keeps no strong
  /// reference to `sender`.
  [[nodiscard]] ObserverToken addObserver(std::string name, Handler handler,
                                          std::shared_ptr<DispatchQueue> queue = nullptr,
                                          std::shared_ptr<const void> sender = nullptr);

  /// Delivers to the observers registered when the call starts, in the order
  /// they registered: synchronous ones before post returns, the others queued
  /// on their queues. Handlers may add and remove observers and post from
  /// inside; the center holds no lock while it calls them. Any thread.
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
inline constexpr std::string_view kApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr std::string_view kApplicationWillResignActiveNotification =
    "UIApplicationWillResignActiveNotification";
inline constexpr std::string_view kApplicationDidFinishLaunchingNotification =
    "UIApplicationDidFinishLaunchingNotification";
inline constexpr std::string_view kApplicationUserDidTakeScreenshotNotification =
    "UIApplicationUserDidTakeScreenshotNotification";
inline constexpr std::string_view kApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";

}  // namespace platform
