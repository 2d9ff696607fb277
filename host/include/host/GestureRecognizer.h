#pragma once
// GestureRecognizer: recognises a gesture on the view it is attached to
// (held weakly). TapGestureRecognizer is the plain tap; the tracking counts a
// tap only from an object of exactly that type (isPlainTap), not from types
// derived from it. See UIObject.h for the model.

#include <memory>
#include <string>
#include <typeinfo>

#include "host/UIObject.h"
#include "platform/Locks.h"

namespace host {

class View;

class GestureRecognizer : public UIObject {
 public:
  explicit GestureRecognizer(std::string className) : UIObject(std::move(className)) {}

  /// The view it is attached to, or nothing.
  std::shared_ptr<View> view() const;
  /// Attaches it to `view` (nothing: detaches it). Any thread.
  void setView(const std::shared_ptr<View>& view);

 private:
  mutable platform::Mutex mutex_;
  std::weak_ptr<View> view_ GUARDED_BY(mutex_);
};

class TapGestureRecognizer : public GestureRecognizer {
 public:
  static constexpr const char* kDefaultClassName = "UITapGestureRecognizer";
  explicit TapGestureRecognizer(std::string className = kDefaultClassName) : GestureRecognizer(std::move(className)) {}
};

/// Whether `recognizer` is a TapGestureRecognizer itself, not a type derived from it.
inline bool isPlainTap(const GestureRecognizer& recognizer) {
  return typeid(recognizer) == typeid(TapGestureRecognizer);
}

}  // namespace host
