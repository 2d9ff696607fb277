/*
 * Turns page and control events into calls of ZRLogTrackManager: a page that appeared gives a
 * start, an update call an update, a page about to disappear an end, and a tap or cell selection
 * an automatic click. Events that lack what they need are dropped silently. The will-appear and
 * did-disappear events do nothing.
 */
#include "trelwick/Auto/ZRLogTrackAgent.h"

#include "trelwick/Auto/ZRLogTrackManager.h"

namespace trelwick {
namespace {

// A page the tracker can key: one whose hash is not 0.
bool isTrackable(const std::shared_ptr<host::UIObject>& page) {
  // The null test must come first, since the other two use the page.
  return page && page->hash() != 0 && !ZRLogTrackManager::pageKeyOf(*page).empty();
}

}  // namespace

void ZRLogTrackAgent::willAppearViewController(const std::shared_ptr<host::UIObject>&,
                                               const std::shared_ptr<ZRLogTrackContext>&) noexcept {}

void ZRLogTrackAgent::didAppearViewController(const std::shared_ptr<host::UIObject>& page,
                                              const std::shared_ptr<ZRLogTrackContext>& context) noexcept {
  if (!context || !isTrackable(page)) return;
  // This changes the caller's own context, replacing whatever level it had, before filterContext
  // and the page start read it.
  context->level = "loggerLevelMedium";
  ZRLogTrackContext::filterContext(*context);
  ZRLogTrackManager::logPageStartWithIndex(page, *context);
}

void ZRLogTrackAgent::viewController(const std::shared_ptr<host::UIObject>& page,
                                     const std::shared_ptr<ZRLogTrackContext>& context,
                                     std::int32_t updateType) noexcept {
  if (!context || !isTrackable(page)) return;
  // The level is forced again here, because an update may bring a different context from the one
  // the start used.
  context->level = "loggerLevelMedium";
  ZRLogTrackContext::filterContext(*context);
  ZRLogTrackManager::logPageUpdateWithIndex(page, *context, updateType);
}

void ZRLogTrackAgent::willDisappearViewController(const std::shared_ptr<host::UIObject>& page) noexcept {
  // The same test as at the start, so a page without a key gets no end record either. No context
  // is needed to end a page.
  if (!isTrackable(page)) return;
  ZRLogTrackManager::logPageEndWithIndex(page);
}

void ZRLogTrackAgent::didDisappearViewController(const std::shared_ptr<host::UIObject>&) noexcept {}

void ZRLogTrackAgent::control(const std::shared_ptr<host::UIObject>&, std::uint64_t events,
                              const std::shared_ptr<ZRLogTrackContext>& context) noexcept {
  // The whole event value must be equal: touch-up-inside combined with another event bit is not
  // logged.
  if (events != kZRLogControlEventTouchUpInside || !context) return;
  ZRLogTrackManager::logAutoClickWithContext(context);
}

void ZRLogTrackAgent::view(const std::shared_ptr<host::UIObject>&,
                           const std::shared_ptr<host::GestureRecognizer>& gestureRecognizer,
                           const std::shared_ptr<ZRLogTrackContext>& context) noexcept {
  // The recognizer is tested for null before it is dereferenced; gestures other than a plain tap
  // give no click.
  if (!gestureRecognizer || !host::isPlainTap(*gestureRecognizer) || !context) return;
  ZRLogTrackManager::logAutoClickWithContext(context);
}

void ZRLogTrackAgent::selectTableCell(const std::shared_ptr<host::UIObject>&,
                                      const std::shared_ptr<ZRLogTrackContext>& context) noexcept {
  // The context alone supplies the click's data; the cell is not looked at, so a null one does not
  // matter.
  if (!context) return;
  ZRLogTrackManager::logAutoClickWithContext(context);
}

}  // namespace trelwick
