#pragma once
// Object: the base of platform objects that can be carried inside a Value
// (Value::Kind::Object). Objects are reference types: a Value holds a
// shared_ptr, copies of the Value share the object, and deepCopy() keeps
// sharing it.

#include <cstddef>
#include <string>

namespace platform {

class Object {
 public:
  virtual ~Object() = default;

  /// The name of the concrete class, e.g. "LogRecord".
  virtual std::string className() const = 0;

  /// Readable text; by default "<ClassName: 0x1234abcd>" (the object's address).
  virtual std::string description() const;

  /// Equality used by Value::operator==. By default: identity.
  virtual bool isEqual(const Object& other) const;

  /// Hash consistent with isEqual. By default: the address.
  virtual std::size_t hash() const;

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};

}  // namespace platform
