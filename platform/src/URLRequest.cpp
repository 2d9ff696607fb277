/*
 * Keeps HTTP header fields as a list in insertion order, matching names without regard to case;
 * set and add look for an existing entry first, so they never create a second one for a name.
 */
#include "platform/URLRequest.h"

#include <algorithm>
#include <cctype>

namespace platform {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter too: tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void HTTPHeaderFields::set(std::string_view name, std::string_view value) {
  for (auto& entry : entries_) {
    if (equalsIgnoringCase(entry.first, name)) {
      // The first spelling of the name stays: setting "Accept" and then "ACCEPT" leaves one entry,
      // "Accept", with the new value.
      entry.second = std::string(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaderFields::add(std::string_view name, std::string_view value) {
  for (auto& entry : entries_) {
    if (equalsIgnoringCase(entry.first, name)) {
      // Repeated fields are joined into one value: adding "a" and then "b" gives "a, b".
      entry.second += ", ";
      entry.second += value;
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> HTTPHeaderFields::get(std::string_view name) const {
  for (const auto& entry : entries_)
    if (equalsIgnoringCase(entry.first, name)) return entry.second;
  return std::nullopt;
}

void HTTPHeaderFields::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& entry) { return equalsIgnoringCase(entry.first, name); });
}

Dictionary HTTPHeaderFields::dictionary() const {
  Dictionary out;
  for (const auto& [name, value] : entries_) out.set(name, Value(value));
  return out;
}

}  // namespace platform
