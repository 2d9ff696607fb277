#pragma once
// The run-time class registry: classes that code looks up by name, the way a
// library asks whether an optional component of the host is present ("is
// there a class named HTTPDNS?"), calls one of its class operations
// ("getMiniWuaData"), creates an instance of it, or checks whether an object
// is an instance of it.
//
// The host (or a test) registers each class with:
//   - a factory that creates an instance (optional; with arguments as Values),
//   - the class operations it answers: name -> callable taking and returning Values,
//   - the instance operations its instances answer: name -> callable taking
//     the instance and Values,
//   - how to recognise its instances (optional; by default an object whose
//     className() is the registered name).
//
//   platform::ClassRegistry::shared().registerClass(
//       platform::ClassDefinition("WQDevice")
//           .classOperation("wqdid", [](const platform::Array&) { return platform::Value("d-1"); }));
//
//   if (auto cls = platform::classFromString("WQDevice"))
//     if (auto answer = cls->callClassOperation("wqdid")) ... answer->asString() ...
//
// Operation names are written as the C++ method names are: the first part of
// the selector, without colons ("parseFromData", "getOriginByHost").
//
// A name nobody registered answers nothing (an empty pointer), and so does an
// operation the class does not answer (std::nullopt): callers take their
// fallback. A registered class is immutable; registering the same name again
// replaces it for later lookups, while code holding the earlier class keeps
// using it. Registration and lookup are thread-safe.
//
// Exceptions thrown by a registered factory or operation go on to the caller,
// as a raised exception of the called component would.

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Locks.h"
#include "platform/Object.h"
#include "platform/Value.h"

namespace platform {

class ClassDefinition;

class RegisteredClass {
 public:
  using Factory = std::function<std::shared_ptr<Object>(const Array& arguments)>;
  using ClassOperation = std::function<Value(const Array& arguments)>;
  using InstanceOperation = std::function<Value(Object& self, const Array& arguments)>;
  using InstanceTest = std::function<bool(const Object& object)>;

  const std::string& name() const { return name_; }

  /// True when the class was registered with a factory.
  bool canCreateInstances() const { return static_cast<bool>(factory_); }
  /// A new instance made by the factory; an empty pointer without a factory.
  std::shared_ptr<Object> createInstance(const Array& arguments = {}) const;

  /// True when the class answers the class operation `operation`.
  bool respondsTo(std::string_view operation) const;
  /// The class operation's answer, or std::nullopt when the class does not
  /// answer it. (An operation answering nothing gives a Value of nothing.)
  std::optional<Value> callClassOperation(std::string_view operation, const Array& arguments = {}) const;

  /// True when instances answer the instance operation `operation`.
  bool instancesRespondTo(std::string_view operation) const;
  /// Runs an instance operation on `instance`; std::nullopt when instances do
  /// not answer it or `instance` is not an instance of this class.
  std::optional<Value> callInstanceOperation(Object& instance, std::string_view operation,
                                             const Array& arguments = {}) const;

  /// True when `object` is an instance of this class (or of a subclass, for a
  /// class registered with ClassDefinition::instancesOf<T>()).
  bool isInstance(const Object& object) const;

  std::vector<std::string> classOperationNames() const;
  std::vector<std::string> instanceOperationNames() const;

 private:
  friend class ClassDefinition;
  friend class ClassRegistry;
  RegisteredClass() = default;

  std::string name_;
  Factory factory_;
  InstanceTest instanceTest_;
  std::map<std::string, ClassOperation, std::less<>> classOperations_;
  std::map<std::string, InstanceOperation, std::less<>> instanceOperations_;
};

/// Describes a class to register; each setter returns the definition, so
/// calls chain.
class ClassDefinition {
 public:
  explicit ClassDefinition(std::string name);

  const std::string& name() const { return class_.name_; }

  ClassDefinition& factory(RegisteredClass::Factory factory);
  /// A factory that makes a `T` with its default constructor.
  template <class T>
  requires std::derived_from<T, Object> && std::default_initializable<T> ClassDefinition& factoryOf() {
    return factory([](const Array&) -> std::shared_ptr<Object> { return std::make_shared<T>(); });
  }

  /// Instances are the objects that are a `T` (dynamic_cast, so subclasses count).
  template <class T>
  requires std::derived_from<T, Object> ClassDefinition& instancesOf() {
    return instanceTest([](const Object& object) { return dynamic_cast<const T*>(&object) != nullptr; });
  }
  ClassDefinition& instanceTest(RegisteredClass::InstanceTest test);

  /// Adds (or replaces) a class operation.
  ClassDefinition& classOperation(std::string name, RegisteredClass::ClassOperation operation);
  /// Adds (or replaces) an instance operation.
  ClassDefinition& instanceOperation(std::string name, RegisteredClass::InstanceOperation operation);

 private:
  friend class ClassRegistry;
  RegisteredClass class_;
};

class ClassRegistry {
 public:
  /// The process-wide registry (lives for the process).
  static ClassRegistry& shared();

  ClassRegistry() = default;
  ClassRegistry(const ClassRegistry&) = delete;
  ClassRegistry& operator=(const ClassRegistry&) = delete;

  /// Registers (a copy of) the class under its name, replacing an earlier
  /// class of that name; returns the registered class. A definition with an empty name is
  /// not registered (an empty pointer comes back).
  std::shared_ptr<const RegisteredClass> registerClass(ClassDefinition definition);

  /// Removes the class of that name; false when there was none.
  bool unregisterClass(std::string_view name);

  /// The class registered under `name`, or an empty pointer.
  std::shared_ptr<const RegisteredClass> classNamed(std::string_view name) const;
  bool hasClass(std::string_view name) const { return classNamed(name) != nullptr; }

  /// The registered names, in alphabetical order.
  std::vector<std::string> classNames() const;

  /// For tests: the registry's lock, to stand for a thread stopped while
  /// holding it (lock and unlock it on one thread).
  ReadWriteLock& lockForTesting() const { return lock_; }

 private:
  mutable ReadWriteLock lock_;
  std::map<std::string, std::shared_ptr<const RegisteredClass>, std::less<>> classes_ GUARDED_BY(lock_);
};

/// ClassRegistry::shared().classNamed(name).
std::shared_ptr<const RegisteredClass> classFromString(std::string_view name);

}  // namespace platform
