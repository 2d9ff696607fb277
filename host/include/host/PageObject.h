#pragma once
// PageObject: one screen of the application (what the page tracking calls a
// page object, the index of a page). See UIObject.h for the model.

#include <memory>
#include <string>

#include "host/UIObject.h"
#include "platform/Locks.h"

namespace host {

class View;

class PageObject : public UIObject {
 public:
  explicit PageObject(std::string className) : UIObject(std::move(className)) {}

  /// The page's root view (held strongly by the page), or nothing.
  std::shared_ptr<View> view() const;
  /// Makes `view` the page's root view and the page its owner, so that every
  /// view below it finds this page through the responder chain. A view that
  /// was the root view before loses its owner. Any thread.
  void setView(const std::shared_ptr<View>& view);

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<View> view_ GUARDED_BY(mutex_);
};

/// `viewControllerForUIView:` of the model: `object` itself when it is a page
/// object; for a view, the first page object on its responder chain; else nothing.
std::shared_ptr<PageObject> owningPageObject(const std::shared_ptr<UIObject>& object);

}  // namespace host
