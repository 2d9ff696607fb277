#pragma once
// View: a piece of a screen. A view knows its superview and, when it is a
// page's root view, its owning page object (both weakly); together they make
// the responder chain that leads from a tapped control to its page. See
// UIObject.h for the model.

#include <memory>
#include <string>

#include "host/UIObject.h"
#include "platform/Locks.h"

namespace host {

class PageObject;

class View : public UIObject {
 public:
  explicit View(std::string className) : UIObject(std::move(className)) {}

  /// The view this one sits in, or nothing (also once that view is gone).
  std::shared_ptr<View> superview() const;
  /// Puts the view into `superview` (nothing: takes it out). The superview is
  /// held weakly: the application keeps its views alive. Any thread.
  void setSuperview(const std::shared_ptr<View>& superview);

  /// The page object whose root view this is (PageObject::setView), or nothing.
  std::shared_ptr<PageObject> owningPage() const;

  /// The owning page object when there is one, else the superview.
  std::shared_ptr<UIObject> nextResponder() const override;

 private:
  friend class PageObject;
  void setOwningPage(const std::shared_ptr<PageObject>& page);

  mutable platform::Mutex mutex_;
  std::weak_ptr<View> superview_ GUARDED_BY(mutex_);
  std::weak_ptr<PageObject> owningPage_ GUARDED_BY(mutex_);
};

/// A view the user acts on (a button, a switch): what control events come from.
class Control : public View {
 public:
  explicit Control(std::string className) : View(std::move(className)) {}
};

/// A row of a table or list, which the user selects.
class TableCell : public View {
 public:
  explicit TableCell(std::string className) : View(std::move(className)) {}
};

}  // namespace host
