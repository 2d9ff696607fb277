// The host's page model (UIObject.h, PageObject.h, View.h, GestureRecognizer.h).

#include <atomic>
#include <utility>

#include "host/GestureRecognizer.h"
#include "host/PageObject.h"
#include "host/UIObject.h"
#include "host/View.h"

namespace host {
namespace {

// Identity numbers: counted up from 1 for the whole process, never reused.
std::size_t nextIdentity() {
  static std::atomic<std::size_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

UIObject::UIObject(std::string className) : className_(std::move(className)), identity_(nextIdentity()) {}

// --- PageObject ------------------------------------------------------------------------------

std::shared_ptr<View> PageObject::view() const {
  platform::MutexLock lock(mutex_);
  return view_;
}

void PageObject::setView(const std::shared_ptr<View>& view) {
  // A page made outside a shared_ptr has no weak reference to give: its views then have no owner.
  auto self = std::static_pointer_cast<PageObject>(weak_from_this().lock());
  if (view) view->setOwningPage(self);
  std::shared_ptr<View> previous;
  {
    platform::MutexLock lock(mutex_);
    previous = std::exchange(view_, view);
  }
  if (previous && previous != view) previous->setOwningPage(nullptr);
}

std::shared_ptr<PageObject> owningPageObject(const std::shared_ptr<UIObject>& object) {
  // A chain is at most as long as the views are deep; the bound only keeps a
  // view put into itself from looping.
  constexpr int kMaxDepth = 4096;
  std::shared_ptr<UIObject> current = object;
  for (int depth = 0; current && depth < kMaxDepth; ++depth) {
    if (auto page = std::dynamic_pointer_cast<PageObject>(current)) return page;
    if (!std::dynamic_pointer_cast<View>(current)) return nullptr;
    current = current->nextResponder();
  }
  return nullptr;
}

// --- View --------------------------------------------------------------------------------------

std::shared_ptr<View> View::superview() const {
  platform::MutexLock lock(mutex_);
  return superview_.lock();
}

void View::setSuperview(const std::shared_ptr<View>& superview) {
  platform::MutexLock lock(mutex_);
  superview_ = superview;
}

std::shared_ptr<PageObject> View::owningPage() const {
  platform::MutexLock lock(mutex_);
  return owningPage_.lock();
}

void View::setOwningPage(const std::shared_ptr<PageObject>& page) {
  platform::MutexLock lock(mutex_);
  owningPage_ = page;
}

std::shared_ptr<UIObject> View::nextResponder() const {
  platform::MutexLock lock(mutex_);
  if (auto page = owningPage_.lock()) return page;
  return superview_.lock();
}

// --- GestureRecognizer ---------------------------------------------------------------------

std::shared_ptr<View> GestureRecognizer::view() const {
  platform::MutexLock lock(mutex_);
  return view_.lock();
}

void GestureRecognizer::setView(const std::shared_ptr<View>& view) {
  platform::MutexLock lock(mutex_);
  view_ = view;
}

}  // namespace host
