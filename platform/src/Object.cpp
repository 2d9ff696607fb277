/*
 * Gives objects their default behaviour: identity equality, a hash of the address that agrees with
 * it, and a printable form.
 */
#include "platform/Object.h"

#include <charconv>
#include <cstdint>
#include <functional>

namespace platform {

std::string Object::description() const {
  // Two hex digits per byte: 18 characters with 8-byte pointers.
  char address[2 + 2 * sizeof(std::uintptr_t)];
  auto [end, ec] = std::to_chars(std::begin(address), std::end(address), reinterpret_cast<std::uintptr_t>(this), 16);
  (void)ec;  // the buffer always fits a pointer
  std::string text = "<" + className() + ": 0x";
  text.append(address, end);
  text += '>';
  return text;
}

bool Object::isEqual(const Object& other) const { return this == &other; }

std::size_t Object::hash() const { return std::hash<const void*>{}(this); }

}  // namespace platform
