/*
 * Keeps a table of classes by name, each with a factory and named operations that can be called
 * dynamically. A ClassDefinition collects these in chained calls, and registering moves the result
 * into a shared, constant RegisteredClass. Since it is constant from then on, lookups hand out the
 * pointer and calls run without the registry's lock. Replacing or removing a class affects later
 * lookups; holders of the old pointer can go on using it.
 */
#include "platform/ClassRegistry.h"

#include <utility>

#include "platform/NoDestructor.h"

namespace platform {

// --- RegisteredClass ----------------------------------------------------------

std::shared_ptr<Object> RegisteredClass::createInstance(const Array& arguments) const {
  // A class registered without a factory can be looked up and called but answers null here.
  if (!factory_) return nullptr;
  return factory_(arguments);
}

bool RegisteredClass::respondsTo(std::string_view operation) const {
  // The name alone decides. ClassDefinition stores no empty functions, so a listed operation can
  // also be called.
  return classOperations_.find(operation) != classOperations_.end();
}

std::optional<Value> RegisteredClass::callClassOperation(std::string_view operation, const Array& arguments) const {
  auto it = classOperations_.find(operation);
  // nullopt means that nothing was called, which keeps it apart from an operation that ran and
  // answered an empty Value.
  if (it == classOperations_.end() || !it->second) return std::nullopt;
  return it->second(arguments);
}

bool RegisteredClass::instancesRespondTo(std::string_view operation) const {
  return instanceOperations_.find(operation) != instanceOperations_.end();
}

std::optional<Value> RegisteredClass::callInstanceOperation(Object& instance, std::string_view operation,
                                                            const Array& arguments) const {
  auto it = instanceOperations_.find(operation);
  // The instance is tested before the call, so an operation does not receive an object of a
  // foreign class.
  if (it == instanceOperations_.end() || !it->second || !isInstance(instance)) return std::nullopt;
  return it->second(instance, arguments);
}

bool RegisteredClass::isInstance(const Object& object) const {
  // A test given in the definition replaces the name comparison entirely. Without one just an
  // exact name matches, so an object reporting a derived class's name is refused.
  if (instanceTest_) return instanceTest_(object);
  return object.className() == name_;
}

std::vector<std::string> RegisteredClass::classOperationNames() const {
  std::vector<std::string> names;
  names.reserve(classOperations_.size());
  for (const auto& entry : classOperations_) names.push_back(entry.first);
  return names;
}

std::vector<std::string> RegisteredClass::instanceOperationNames() const {
  std::vector<std::string> names;
  names.reserve(instanceOperations_.size());
  for (const auto& entry : instanceOperations_) names.push_back(entry.first);
  return names;
}

// --- ClassDefinition ----------------------------------------------------------

ClassDefinition::ClassDefinition(std::string name) { class_.name_ = std::move(name); }

ClassDefinition& ClassDefinition::factory(RegisteredClass::Factory factory) {
  class_.factory_ = std::move(factory);
  return *this;
}

ClassDefinition& ClassDefinition::instanceTest(RegisteredClass::InstanceTest test) {
  class_.instanceTest_ = std::move(test);
  return *this;
}

ClassDefinition& ClassDefinition::classOperation(std::string name, RegisteredClass::ClassOperation operation) {
  // An empty function withdraws an operation added earlier under this name; a non-empty one
  // replaces it.
  if (!operation) {
    class_.classOperations_.erase(name);
  } else {
    class_.classOperations_.insert_or_assign(std::move(name), std::move(operation));
  }
  return *this;
}

ClassDefinition& ClassDefinition::instanceOperation(std::string name, RegisteredClass::InstanceOperation operation) {
  if (!operation) {
    class_.instanceOperations_.erase(name);
  } else {
    class_.instanceOperations_.insert_or_assign(std::move(name), std::move(operation));
  }
  return *this;
}

// --- ClassRegistry ------------------------------------------------------------

ClassRegistry& ClassRegistry::shared() {
  static NoDestructor<ClassRegistry> registry;  // never destroyed: lookups may come during exit
  return *registry;
}

std::shared_ptr<const RegisteredClass> ClassRegistry::registerClass(ClassDefinition definition) {
  // A class without a name could not be looked up sensibly, so it is refused with null.
  if (definition.class_.name_.empty()) return nullptr;
  std::shared_ptr<const RegisteredClass> registered(new RegisteredClass(std::move(definition.class_)));
  std::shared_ptr<const RegisteredClass> replaced;  // released outside the lock
  lock_.write([&]() REQUIRES(lock_) {
    // try_emplace leaves an existing entry alone, so the old class can be moved out to `replaced`
    // and outlive the lock. Destroying it may run destructors of captured values, which might use
    // the registry.
    auto [it, inserted] = classes_.try_emplace(registered->name(), registered);
    if (!inserted) {
      replaced = std::exchange(it->second, registered);
    }
  });
  return registered;
}

bool ClassRegistry::unregisterClass(std::string_view name) {
  // Declared outside the lambda so that the last reference, if this is it, goes after the lock is
  // released.
  std::shared_ptr<const RegisteredClass> removed;
  lock_.write([&]() REQUIRES(lock_) {
    auto it = classes_.find(name);
    if (it == classes_.end()) return;
    removed = std::move(it->second);
    classes_.erase(it);
  });
  // Stored pointers are not null, so null here means the name was not found.
  return removed != nullptr;
}

std::shared_ptr<const RegisteredClass> ClassRegistry::classNamed(std::string_view name) const {
  // The pointer is copied under the shared lock, so the class stays alive even if it is
  // unregistered right afterwards.
  return lock_.read([&]() REQUIRES_SHARED(lock_) -> std::shared_ptr<const RegisteredClass> {
    auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : it->second;
  });
}

std::vector<std::string> ClassRegistry::classNames() const {
  return lock_.read([&]() REQUIRES_SHARED(lock_) {
    std::vector<std::string> names;
    names.reserve(classes_.size());
    for (const auto& entry : classes_) names.push_back(entry.first);
    return names;
  });
}

std::shared_ptr<const RegisteredClass> classFromString(std::string_view name) {
  return ClassRegistry::shared().classNamed(name);
}

}  // namespace platform
