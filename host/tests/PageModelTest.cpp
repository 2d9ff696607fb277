// The host's page model: identity numbers, the responder chain, weak links.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "host/GestureRecognizer.h"
#include "host/PageObject.h"
#include "host/View.h"
#include "platform/Value.h"

namespace {

using host::Control;
using host::PageObject;
using host::TableCell;
using host::View;

// A page that answers a fixed identity number, as tests of the tracking use.
class FixedHashPage : public PageObject {
 public:
  FixedHashPage() : PageObject("Foo") {}
  std::size_t hash() const override { return 42; }
};

TEST(PageModelTest, IdentityNumbersAreDistinctAcrossThreadsAndNeverReused) {
  std::vector<std::size_t> numbers[4];
  std::vector<std::thread> threads;
  for (auto& list : numbers) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 500; ++i) list.push_back(std::make_shared<View>("V")->hash());  // each one gone at once
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::size_t> seen;
  for (const auto& list : numbers) seen.insert(list.begin(), list.end());
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(seen.count(0), 0u);
  // Made after all of those were destroyed: still a new number.
  EXPECT_GT(std::make_shared<PageObject>("P")->hash(), *seen.rbegin());
}

TEST(PageModelTest, ClassNameIsTheApplicationsAndASubclassMayFixTheHash) {
  FixedHashPage page;
  EXPECT_EQ(page.className(), "Foo");
  EXPECT_EQ(page.hash(), 42u);
  // As a platform object inside a value, compared by identity.
  auto shared = std::make_shared<PageObject>("CheckoutPage");
  platform::Value a(std::static_pointer_cast<platform::Object>(shared));
  platform::Value b(std::static_pointer_cast<platform::Object>(shared));
  platform::Value other(std::static_pointer_cast<platform::Object>(std::make_shared<PageObject>("CheckoutPage")));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == other);
}

TEST(PageModelTest, ResponderChainLeadsFromANestedControlToItsPage) {
  auto page = std::make_shared<PageObject>("CartPage");
  auto root = std::make_shared<View>("RootView");
  auto list = std::make_shared<View>("ListView");
  auto cell = std::make_shared<TableCell>("CartCell");
  auto button = std::make_shared<Control>("BuyButton");
  page->setView(root);
  list->setSuperview(root);
  cell->setSuperview(list);
  button->setSuperview(cell);

  EXPECT_EQ(button->nextResponder(), cell);
  EXPECT_EQ(root->nextResponder(), page);
  EXPECT_EQ(host::owningPageObject(button), page);
  EXPECT_EQ(host::owningPageObject(page), page);
  EXPECT_EQ(host::owningPageObject(std::make_shared<host::TapGestureRecognizer>()), nullptr);
  EXPECT_EQ(host::owningPageObject(nullptr), nullptr);

  // A view not (or no longer) under a page has none.
  auto loose = std::make_shared<View>("Loose");
  EXPECT_EQ(host::owningPageObject(loose), nullptr);
  auto other = std::make_shared<View>("OtherRoot");
  page->setView(other);
  EXPECT_EQ(root->owningPage(), nullptr);
  EXPECT_EQ(host::owningPageObject(button), nullptr);
  EXPECT_EQ(other->owningPage(), page);
  // A view put into itself does not loop.
  loose->setSuperview(loose);
  EXPECT_EQ(host::owningPageObject(loose), nullptr);
}

TEST(PageModelTest, LinksUpTheChainAreWeak) {
  auto button = std::make_shared<Control>("BuyButton");
  auto recognizer = std::make_shared<host::TapGestureRecognizer>();
  std::weak_ptr<PageObject> weakPage;
  {
    auto page = std::make_shared<PageObject>("CartPage");
    auto root = std::make_shared<View>("RootView");
    page->setView(root);
    button->setSuperview(root);
    recognizer->setView(root);
    weakPage = page;
    EXPECT_EQ(host::owningPageObject(button), page);
    root.reset();  // the page still holds its root view
    EXPECT_NE(button->superview(), nullptr);
  }
  // The page (and with it its root view) is gone: nothing keeps them.
  EXPECT_TRUE(weakPage.expired());
  EXPECT_EQ(button->superview(), nullptr);
  EXPECT_EQ(recognizer->view(), nullptr);
}

TEST(PageModelTest, OnlyThePlainTapTypeCountsAsATap) {
  class DoubleTap : public host::TapGestureRecognizer {
   public:
    DoubleTap() : TapGestureRecognizer("UITapGestureRecognizer") {}
  };
  EXPECT_TRUE(host::isPlainTap(host::TapGestureRecognizer()));
  EXPECT_EQ(host::TapGestureRecognizer().className(), "UITapGestureRecognizer");
  EXPECT_FALSE(host::isPlainTap(DoubleTap()));
  EXPECT_FALSE(host::isPlainTap(host::GestureRecognizer("UIPanGestureRecognizer")));
}

}  // namespace
