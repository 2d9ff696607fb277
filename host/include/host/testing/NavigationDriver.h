#pragma once
// NavigationDriver: moves through the screens of the page model as a user
// would, and makes the automatic-tracking hook calls an application's hooks
// make for each step, in the order the platform makes them. For tests and the
// demo; nothing of a library uses it.
//
//   using Driver = host::testing::NavigationDriver<trelwick::ZRLogTrackAgent, trelwick::ZRLogTrackContext>;
//   Driver driver;
//   driver.describe(pageA, context);   // the tracking data the hooks hand in for pageA
//   driver.push(pageA);                // A will appear, A did appear
//   driver.tap(buyButton);             // control event touch-up-inside
//   driver.push(pageB);                // B will appear, A will disappear, A did disappear, B did appear
//   driver.pop();                      // A will appear, B will disappear, B did disappear, A did appear
//
// `Agent` is the class whose class operations the hooks call:
//   willAppearViewController(page, context), didAppearViewController(page, context),
//   willDisappearViewController(page), didDisappearViewController(page),
//   control(control, events, context), view(view, recognizer, context),
//   selectTableCell(cell, context);
// pages and views as std::shared_ptr<host::UIObject>, contexts as
// std::shared_ptr<Context>. Every call gets a fresh copy of the context
// described for its object (a default Context when none was), as a hook
// builds a new one for each event.
//
// Every hook call runs on the main queue (inline when the driver is called on
// it); background() and foreground() make the application's transitions,
// which the platform delivers on the main queue in steps, and then run the
// settle function (for example the test clock's runUntilIdle) when one is set.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "host/GestureRecognizer.h"
#include "host/PageObject.h"
#include "host/View.h"
#include "platform/Application.h"
#include "platform/DispatchQueue.h"

namespace host::testing {

/// The control event of a tap that ends inside the control (touch-up-inside).
inline constexpr std::uint64_t kControlEventTouchUpInside = 1u << 6;
/// The control event of a value change (a switch turned, a slider moved).
inline constexpr std::uint64_t kControlEventValueChanged = 1u << 12;

/// How a presented page covers the one below it.
enum class Presentation {
  /// Covers it: the page below disappears, as for a push.
  FullScreen,
  /// A sheet over it: the page below stays on screen and gets no calls.
  Sheet,
};

template <class Agent, class Context>
class NavigationDriver {
 public:
  NavigationDriver() = default;
  NavigationDriver(const NavigationDriver&) = delete;
  NavigationDriver& operator=(const NavigationDriver&) = delete;

  /// The tracking data the hooks hand in for `object` from now on.
  void describe(const std::shared_ptr<UIObject>& object, Context context) {
    if (!object) return;
    for (auto& entry : contexts_) {
      if (entry.first.lock() == object) {
        entry.second = std::move(context);
        return;
      }
    }
    contexts_.emplace_back(object, std::move(context));
  }

  /// What runs after background() and foreground() (nothing by default).
  void setSettle(std::function<void()> settle) { settle_ = std::move(settle); }

  /// Shows `page` on top of the stack; the page below disappears.
  void push(const std::shared_ptr<PageObject>& page) { show(page, Presentation::FullScreen); }

  /// Presents `page` over the top page.
  void present(const std::shared_ptr<PageObject>& page, Presentation presentation = Presentation::FullScreen) {
    show(page, presentation);
  }

  /// Takes the top page away (popped or dismissed); the page below appears
  /// again unless the top one was a sheet over it. The driver lets go of the
  /// page it took away. Nothing happens on an empty stack.
  void pop() {
    if (stack_.empty()) return;
    Entry top = std::move(stack_.back());
    stack_.pop_back();
    std::shared_ptr<PageObject> below = stack_.empty() ? nullptr : stack_.back().page;
    const bool uncovers = below && top.presentation == Presentation::FullScreen;
    onMain([&] {
      if (uncovers) Agent::willAppearViewController(asObject(below), contextFor(below));
      Agent::willDisappearViewController(asObject(top.page));
      Agent::didDisappearViewController(asObject(top.page));
      if (uncovers) Agent::didAppearViewController(asObject(below), contextFor(below));
    });
  }

  /// A tap on `control` that fires `events` (touch-up-inside by default).
  void tap(const std::shared_ptr<Control>& control, std::uint64_t events = kControlEventTouchUpInside) {
    onMain([&] { Agent::control(asObject(control), events, contextFor(control)); });
  }

  /// `recognizer` fires on `view` (the context is the view's).
  void tapGesture(const std::shared_ptr<View>& view, const std::shared_ptr<GestureRecognizer>& recognizer) {
    onMain([&] { Agent::view(asObject(view), recognizer, contextFor(view)); });
  }

  /// The user selects `cell`.
  void selectCell(const std::shared_ptr<TableCell>& cell) {
    onMain([&] { Agent::selectTableCell(asObject(cell), contextFor(cell)); });
  }

  /// The application leaves for the background (no page calls: the pages
  /// stay where they are).
  void background() {
    platform::Application::shared().resignActive();
    platform::Application::shared().enterBackground();
    if (settle_) settle_();
  }

  /// The application returns to the foreground and becomes active.
  void foreground() {
    platform::Application::shared().enterForeground();
    platform::Application::shared().becomeActive();
    if (settle_) settle_();
  }

  /// The page on top, or nothing.
  std::shared_ptr<PageObject> top() const { return stack_.empty() ? nullptr : stack_.back().page; }
  /// How many pages are on the stack.
  std::size_t depth() const { return stack_.size(); }

 private:
  struct Entry {
    std::shared_ptr<PageObject> page;
    Presentation presentation;
  };

  void show(const std::shared_ptr<PageObject>& page, Presentation presentation) {
    if (!page) return;
    std::shared_ptr<PageObject> below = stack_.empty() ? nullptr : stack_.back().page;
    const bool covers = below && presentation == Presentation::FullScreen;
    onMain([&] {
      Agent::willAppearViewController(asObject(page), contextFor(page));
      if (covers) {
        Agent::willDisappearViewController(asObject(below));
        Agent::didDisappearViewController(asObject(below));
      }
      Agent::didAppearViewController(asObject(page), contextFor(page));
    });
    stack_.push_back(Entry{page, presentation});
  }

  template <class T>
  static std::shared_ptr<UIObject> asObject(const std::shared_ptr<T>& object) {
    return std::static_pointer_cast<UIObject>(object);
  }

  std::shared_ptr<Context> contextFor(const std::shared_ptr<UIObject>& object) const {
    if (!object) return std::make_shared<Context>();
    for (const auto& entry : contexts_) {
      if (entry.first.lock() == object) return std::make_shared<Context>(entry.second);
    }
    return std::make_shared<Context>();
  }

  template <class F>
  static void onMain(F&& step) {
    platform::DispatchQueue::main()->sync([&] { step(); });
  }

  std::vector<Entry> stack_;
  std::vector<std::pair<std::weak_ptr<UIObject>, Context>> contexts_;
  std::function<void()> settle_;
};

}  // namespace host::testing
