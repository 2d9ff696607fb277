// The navigation driver: the hook calls of each step, in the platform's order,
// on the main thread, with a fresh copy of the described context each time.

#include "host/testing/NavigationDriver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/MainThread.h"

namespace {

using host::Control;
using host::PageObject;
using host::TableCell;
using host::UIObject;
using host::View;

struct Context {
  std::string name;
};

// One hook call as it happened. The thread check is stored at that moment because takeCalls looks
// at it later, perhaps from another thread.
struct Call {
  std::string text;
  bool onMain = false;
  std::shared_ptr<Context> context;
};

// Global because the agent's hooks are static and have no object to write to. It has no lock: the
// tests read it straight after each driver call, so the hooks must have finished by the time that
// call returns.
std::vector<Call> gCalls;

// Joins the step and the class name, so note("willAppear", page) for a page "A" records
// "willAppear A". The disappear hooks are given no context and leave it null.
void note(const std::string& what, const std::shared_ptr<UIObject>& object,
          const std::shared_ptr<Context>& context = nullptr) {
  gCalls.push_back(Call{what + " " + object->className(), platform::isMainThread(), context});
}

// Passed to the driver as a template argument. There is no base class, so names and signatures
// must match what the driver calls, or the test does not compile.
struct RecordingAgent {
  static void willAppearViewController(const std::shared_ptr<UIObject>& page, const std::shared_ptr<Context>& c) {
    note("willAppear", page, c);
  }
  static void didAppearViewController(const std::shared_ptr<UIObject>& page, const std::shared_ptr<Context>& c) {
    note("didAppear", page, c);
  }
  static void willDisappearViewController(const std::shared_ptr<UIObject>& page) { note("willDisappear", page); }
  static void didDisappearViewController(const std::shared_ptr<UIObject>& page) { note("didDisappear", page); }
  static void control(const std::shared_ptr<UIObject>& control, std::uint64_t events,
                      const std::shared_ptr<Context>& c) {
    note("control" + std::to_string(events), control, c);
  }
  static void view(const std::shared_ptr<UIObject>& view, const std::shared_ptr<host::GestureRecognizer>& recognizer,
                   const std::shared_ptr<Context>& c) {
    note("gesture(" + recognizer->className() + ")", view, c);
  }
  static void selectTableCell(const std::shared_ptr<UIObject>& cell, const std::shared_ptr<Context>& c) {
    note("select", cell, c);
  }
};

using Driver = host::testing::NavigationDriver<RecordingAgent, Context>;

// Empties the record as it returns it, so each expectation covers only the calls since the
// previous one.
std::vector<std::string> takeCalls() {
  std::vector<std::string> texts;
  for (const Call& call : gCalls) {
    EXPECT_TRUE(call.onMain) << call.text;
    texts.push_back(call.text);
  }
  gCalls.clear();
  return texts;
}

TEST(NavigationDriverTest, PagesAppearAndDisappearInThePlatformsOrder) {
  Driver driver;
  auto a = std::make_shared<PageObject>("A");
  auto b = std::make_shared<PageObject>("B");
  auto sheet = std::make_shared<PageObject>("Sheet");

  driver.push(a);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"willAppear A", "didAppear A"}));
  // The two pages interleave: B is announced first, A then goes through both of its disappear
  // steps, and only after that has B appeared.
  driver.push(b);
  EXPECT_EQ(takeCalls(),
            (std::vector<std::string>{"willAppear B", "willDisappear A", "didDisappear A", "didAppear B"}));
  driver.present(sheet, host::testing::Presentation::Sheet);  // B stays on screen
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"willAppear Sheet", "didAppear Sheet"}));
  // B was never told it disappeared under the sheet, so it gets no appear calls when the sheet
  // goes.
  driver.pop();
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"willDisappear Sheet", "didDisappear Sheet"}));
  driver.pop();
  EXPECT_EQ(takeCalls(),
            (std::vector<std::string>{"willAppear A", "willDisappear B", "didDisappear B", "didAppear A"}));
  EXPECT_EQ(driver.top(), a);
  driver.pop();
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"willDisappear A", "didDisappear A"}));
  driver.pop();  // empty: nothing
  EXPECT_TRUE(takeCalls().empty());

  // The driver let go of the pages it took away.
  std::weak_ptr<PageObject> weakB = b;
  // The recorded calls hold text and contexts but no pages, so once b is released only the driver
  // could still keep the page alive.
  b.reset();
  EXPECT_TRUE(weakB.expired());
}

TEST(NavigationDriverTest, ActionsCarryAFreshCopyOfTheDescribedContext) {
  Driver driver;
  auto button = std::make_shared<Control>("Buy");
  auto cell = std::make_shared<TableCell>("Row");
  auto image = std::make_shared<View>("Image");
  driver.describe(button, Context{"buy"});
  driver.describe(button, Context{"buy2"});  // a later description replaces the first

  driver.tap(button);
  // The event mask ends up in the recorded text: the plain tap gives "control64", this one
  // "control4096".
  driver.tap(button, host::testing::kControlEventValueChanged);
  driver.selectCell(cell);
  driver.tapGesture(image, std::make_shared<host::TapGestureRecognizer>());
  // The contexts have to be checked before takeCalls, which returns only the texts and clears the
  // rest.
  ASSERT_EQ(gCalls.size(), 4u);
  EXPECT_EQ(gCalls[0].context->name, "buy2");
  EXPECT_NE(gCalls[0].context, gCalls[1].context);  // one per event
  EXPECT_EQ(gCalls[2].context->name, "");           // not described: a default context
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"control64 Buy", "control4096 Buy", "select Row",
                                                   "gesture(UITapGestureRecognizer) Image"}));
}

}  // namespace
