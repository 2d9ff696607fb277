/*
 * Checks a registry that maps class names to sets of callable operations, so that a component can
 * be looked up and used by name at run time. A ClassDefinition collects a factory, an instance
 * test and operations; registering it yields a class that callers query and call. Looking
 * something up that is not there gives a null class or an empty optional, not an error. Registered
 * classes are held by shared pointers, so one that was replaced or removed goes on working for
 * those who already have it.
 */
#include "platform/ClassRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// An object whose answers reveal how it was made: resolve() appends the length of the host to the
// prefix, so the result shows both which instance was called and which argument arrived.
class Resolver : public Object {
 public:
  explicit Resolver(std::string prefix = "10.0.0.") : prefix_(std::move(prefix)) {}
  std::string className() const override { return "HTTPDNS"; }
  std::string resolve(const std::string& host) const { return prefix_ + std::to_string(host.size()); }

 private:
  std::string prefix_;
};

// Is a Resolver by type but reports another class name, which tells recognition by type apart from
// recognition by name.
class CachingResolver : public Resolver {
 public:
  std::string className() const override { return "CachingResolver"; }
};

// Has no tie to Resolver; it serves as the object to be refused, and later as one that is
// recognised by its name alone.
class Unrelated : public Object {
 public:
  std::string className() const override { return "Unrelated"; }
};

ClassDefinition resolverClass() {
  return ClassDefinition("HTTPDNS")
      .factory([](const Array& arguments) -> std::shared_ptr<Object> {
        // A string as the first argument becomes the prefix; with no arguments, or another kind of
        // value first, the default prefix is used.
        if (!arguments.empty() && arguments[0].isString()) return std::make_shared<Resolver>(*arguments[0].asString());
        return std::make_shared<Resolver>();
      })
      .instancesOf<Resolver>()
      .classOperation("sharedInstanceManage",
                      [](const Array&) { return Value(std::make_shared<Resolver>("192.168.0.")); })
      .classOperation("nothingToSay", [](const Array&) { return Value(); })
      .classOperation("raise", [](const Array&) -> Value { throw std::runtime_error("component failed"); })
      .instanceOperation("getOriginByHost", [](Object& self, const Array& arguments) {
        // The cast is unchecked and relies on the class having tested the object with its instance
        // test before the operation is called. The host is expected as the first argument.
        return Value(Dictionary{{"ip", Value(static_cast<Resolver&>(self).resolve(arguments.at(0).stringValue()))}});
      });
}

TEST(ClassRegistryTest, LookupAnswersNothingUntilRegisteredAndAfterUnregistered) {
  ClassRegistry registry;
  EXPECT_EQ(registry.classNamed("HTTPDNS"), nullptr);
  EXPECT_FALSE(registry.hasClass("HTTPDNS"));
  EXPECT_FALSE(registry.unregisterClass("HTTPDNS"));

  auto registered = registry.registerClass(resolverClass());
  ASSERT_NE(registered, nullptr);
  // Registering and looking up give the very same class object, not two equal ones.
  EXPECT_EQ(registry.classNamed("HTTPDNS"), registered);
  EXPECT_EQ(registry.classNamed("HTTPDNSX"), nullptr);
  EXPECT_EQ(registry.classNamed("httpdns"), nullptr);  // names are case-sensitive
  EXPECT_EQ(registry.classNames(), std::vector<std::string>{"HTTPDNS"});

  EXPECT_TRUE(registry.unregisterClass("HTTPDNS"));
  EXPECT_EQ(registry.classNamed("HTTPDNS"), nullptr);
  EXPECT_FALSE(registry.unregisterClass("HTTPDNS"));
  // A caller that looked the class up earlier keeps a working class.
  EXPECT_EQ(registered->callClassOperation("nothingToSay"), Value());

  EXPECT_EQ(registry.registerClass(ClassDefinition("")), nullptr);
  EXPECT_TRUE(registry.classNames().empty());
}

TEST(ClassRegistryTest, ClassOperationsAnswerOnlyWhatWasRegistered) {
  ClassRegistry registry;
  auto cls = registry.registerClass(resolverClass());

  EXPECT_TRUE(cls->respondsTo("sharedInstanceManage"));
  // Names are compared whole, so a trailing colon makes a different operation.
  EXPECT_FALSE(cls->respondsTo("sharedInstanceManage:"));
  EXPECT_FALSE(cls->respondsTo("getOriginByHost"));  // an instance operation, not a class one
  // An operation that was not registered gives an empty optional. A Value that holds nothing means
  // that the operation ran and had no result.
  EXPECT_EQ(cls->callClassOperation("getMiniWuaData"), std::nullopt);

  // An operation answering nothing is told apart from one the class does not answer.
  auto nothing = cls->callClassOperation("nothingToSay");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->isNothing());

  // Class operation giving the shared object, then an instance operation on it.
  auto shared = cls->callClassOperation("sharedInstanceManage");
  ASSERT_TRUE(shared && shared->isObject());
  auto answer = cls->callInstanceOperation(*shared->asObject(), "getOriginByHost", {Value("a.example")});
  ASSERT_TRUE(answer && answer->isDictionary());
  EXPECT_EQ(answer->asDictionary()->get("ip"), Value("192.168.0.9"));
  EXPECT_EQ(cls->callInstanceOperation(*shared->asObject(), "startLoading"), std::nullopt);

  // An exception from an operation passes through to the caller and is not turned into an empty
  // answer.
  EXPECT_THROW(cls->callClassOperation("raise"), std::runtime_error);
}

TEST(ClassRegistryTest, InstancesAreCreatedAndRecognised) {
  ClassRegistry registry;
  auto cls = registry.registerClass(resolverClass());
  ASSERT_TRUE(cls->canCreateInstances());

  auto plain = cls->createInstance();
  auto withPrefix = cls->createInstance({Value("172.16.")});
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(withPrefix, nullptr);
  // The prefix "172.16." followed by 3, the length of "abc".
  EXPECT_EQ(dynamic_cast<Resolver&>(*withPrefix).resolve("abc"), "172.16.3");

  CachingResolver subclass;
  Unrelated other;
  EXPECT_TRUE(cls->isInstance(*plain));
  // Accepted although its className() differs from the registered name, because the definition
  // tests for the type Resolver.
  EXPECT_TRUE(cls->isInstance(subclass));
  EXPECT_FALSE(cls->isInstance(other));
  // Instance operations refuse objects of other classes.
  EXPECT_EQ(cls->callInstanceOperation(other, "getOriginByHost", {Value("h")}), std::nullopt);

  // Without a factory or an instance test: no instances, and instances are
  // recognised by class name.
  auto bare = registry.registerClass(
      ClassDefinition("Unrelated").classOperation("backgroundFetchState", [](const Array&) { return Value(2); }));
  EXPECT_FALSE(bare->canCreateInstances());
  EXPECT_EQ(bare->createInstance(), nullptr);
  EXPECT_TRUE(bare->isInstance(other));
  // With no instance test the names are compared: this object calls itself "CachingResolver",
  // while the class is "Unrelated".
  EXPECT_FALSE(bare->isInstance(subclass));
  EXPECT_EQ(bare->callClassOperation("backgroundFetchState"), Value(2));
}

TEST(ClassRegistryTest, ReRegisteringReplacesForLaterLookupsOnly) {
  ClassRegistry registry;
  auto first = registry.registerClass(
      ClassDefinition("WQDevice").classOperation("wqdid", [](const Array&) { return Value("first"); }));
  auto second = registry.registerClass(ClassDefinition("WQDevice"));  // answers nothing

  EXPECT_EQ(registry.classNamed("WQDevice"), second);
  // The new definition replaces the old one whole: "wqdid" is gone rather than carried over.
  EXPECT_EQ(registry.classNamed("WQDevice")->callClassOperation("wqdid"), std::nullopt);
  EXPECT_EQ(first->callClassOperation("wqdid"), Value("first"));
  EXPECT_EQ(registry.classNames().size(), 1u);
}

TEST(ClassRegistryTest, ADefinitionChangedAfterRegistrationLeavesTheRegisteredClassAlone) {
  ClassRegistry registry;
  ClassDefinition definition("ZRSecRDS");
  definition.classOperation("getMiniWuaData", [](const Array&) { return Value("token-1"); });
  // The definition is passed as a named object and stays in use afterwards, so the registered
  // class has to hold its own state for the checks below to pass.
  auto registered = registry.registerClass(definition);

  definition.classOperation("getMiniWuaData", [](const Array&) { return Value("token-2"); })
      .classOperation("extra", [](const Array&) { return Value(1); });

  EXPECT_EQ(registered->callClassOperation("getMiniWuaData"), Value("token-1"));
  EXPECT_FALSE(registered->respondsTo("extra"));
}

TEST(ClassRegistryTest, SharedRegistryServesConcurrentRegistrationAndLookup) {
  auto& registry = ClassRegistry::shared();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The class is absent for a moment after each removal, so a null answer is normal here.
        // Once obtained, the pointer keeps the class alive even if it is removed before the call
        // below.
        if (auto cls = classFromString("UIViewController")) {
          auto url = cls->callClassOperation("lastWebURL");
          EXPECT_TRUE(url && url->isString());
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // The counter is captured by value, since the operation is called long after this round of the
    // loop is over.
    registry.registerClass(ClassDefinition("UIViewController").classOperation("lastWebURL", [i](const Array&) {
      return Value("https://example.invalid/" + std::to_string(i));
    }));
    // Removes the class after rounds 0, 3, 6 and so on up to 1998. The last round, 1999, is not a
    // multiple of 3, so its class is still registered for the final check.
    if (i % 3 == 0) registry.unregisterClass("UIViewController");
  }
  // Must come before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(registry.classNamed("UIViewController")->callClassOperation("lastWebURL"),
            Value("https://example.invalid/1999"));
}

}  // namespace
}  // namespace platform
