#pragma once
// ZRLogTrackAgent: what the application's automatic-tracking hooks call, on
// the main thread, when a page appears, changes or goes, and when the user
// acts on a control, a tap gesture or a table cell. Pages are the page
// objects of the host's page model (their index); contexts describe the page
// or control (ZRLogTrackContext). The agent checks what it is given and hands
// the event to ZRLogTrackManager; the library itself never calls it.

#include <cstdint>
#include <memory>

#include "host/GestureRecognizer.h"
#include "host/UIObject.h"
#include "trelwick/Auto/ZRLogTrackContext.h"

namespace trelwick {

/// The control event the agent records: a tap that ends inside the control.
inline constexpr std::uint64_t kZRLogControlEventTouchUpInside = 64;

class ZRLogTrackAgent {
 public:
  ZRLogTrackAgent() = delete;

  /// `willAppearViewController:context:` — accepted and ignored.
  static void willAppearViewController(const std::shared_ptr<host::UIObject>& page,
                                       const std::shared_ptr<ZRLogTrackContext>& context) noexcept;
  /// `didAppearViewController:context:` — the page starts (its hash must not
  /// be 0); the context's level becomes "loggerLevelMedium".
  static void didAppearViewController(const std::shared_ptr<host::UIObject>& page,
                                      const std::shared_ptr<ZRLogTrackContext>& context) noexcept;
  /// `viewController:context:updateType:` — the page's tracking data change:
  /// 0 replaces, 1 merges, other types are ignored.
  static void viewController(const std::shared_ptr<host::UIObject>& page,
                             const std::shared_ptr<ZRLogTrackContext>& context, std::int32_t updateType) noexcept;
  /// `willDisappearViewController:` — the page ends.
  static void willDisappearViewController(const std::shared_ptr<host::UIObject>& page) noexcept;
  /// `didDisappearViewController:` — accepted and ignored.
  static void didDisappearViewController(const std::shared_ptr<host::UIObject>& page) noexcept;
  /// `control:events:context:` — a click when `events` is touch-up-inside
  /// alone; any other mask is ignored.
  static void control(const std::shared_ptr<host::UIObject>& control, std::uint64_t events,
                      const std::shared_ptr<ZRLogTrackContext>& context) noexcept;
  /// `view:gestureRecognizer:context:` — a click when the recognizer is a
  /// plain tap recognizer (not a type derived from it).
  static void view(const std::shared_ptr<host::UIObject>& view,
                   const std::shared_ptr<host::GestureRecognizer>& gestureRecognizer,
                   const std::shared_ptr<ZRLogTrackContext>& context) noexcept;
  /// `selectTableCell:context:` — a click.
  static void selectTableCell(const std::shared_ptr<host::UIObject>& cell,
                              const std::shared_ptr<ZRLogTrackContext>& context) noexcept;
};

}  // namespace trelwick
