#pragma once
// The host's page model: small types onto which an application maps its own
// user interface, so that the page and click tracking of the logging library
// can name and follow what the user sees. Nothing here draws anything or
// needs a UI toolkit; an application keeps one of these objects beside each
// screen, view or control of its own toolkit (see docs/INTEGRATION.md).
//
//   UIObject            identity number and class name (the base of all)
//   PageObject          a screen: what the tracking calls a page object
//   View                a view; knows its superview and its owning page object
//   Control, TableCell  views the user acts on
//   GestureRecognizer   attached to a view; TapGestureRecognizer for taps
//
// Every object lives in a std::shared_ptr (create them with std::make_shared);
// the logging library holds page objects weakly wherever it remembers them,
// so a screen that goes away is seen as gone. Objects are platform::Objects
// and may travel inside a platform::Value.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/Object.h"

namespace host {

class UIObject : public platform::Object, public std::enable_shared_from_this<UIObject> {
 public:
  ~UIObject() override = default;
  UIObject(const UIObject&) = delete;
  UIObject& operator=(const UIObject&) = delete;

  /// The class name the application gave the object (its screen or widget
  /// type, e.g. "CheckoutPage"). Fixed at construction.
  std::string className() const override { return className_; }

  /// The object's identity number: process-wide, distinct for every object
  /// ever made in the process, never reused, never 0. The tracking keys its
  /// per-page maps by it. A test subclass may answer a fixed number.
  std::size_t hash() const override { return identity_; }

  /// The identity number itself, whatever hash() answers: what the tracking
  /// keys the values it keeps per object by, so that no object ever meets
  /// another one's values.
  std::size_t identity() const { return identity_; }

  /// Identity, as the tracking compares objects.
  bool isEqual(const platform::Object& other) const override { return this == &other; }

  /// The next object of the responder chain: for a view, its owning page
  /// object when it is a page's root view, else its superview; for other
  /// objects nothing.
  virtual std::shared_ptr<UIObject> nextResponder() const { return nullptr; }

 protected:
  explicit UIObject(std::string className);

 private:
  const std::string className_;
  const std::size_t identity_;
};

}  // namespace host
