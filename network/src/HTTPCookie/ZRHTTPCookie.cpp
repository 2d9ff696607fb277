#include "nembril/HTTPCookie/ZRHTTPCookie.h"

#include <algorithm>

namespace nembril {

std::optional<std::string> ZRHTTPCookie::text(std::string_view key) const {
  const platform::Value* found = properties_.find(key);
  if (found == nullptr || !found->isString()) return std::nullopt;
  return *found->asString();
}

std::string ZRHTTPCookie::requestHeaderField() const { return name().value_or("") + "=" + value().value_or(""); }

bool ZRHTTPCookie::isEqual(const ZRHTTPCookie& other) const {
  return name() == other.name() && domain() == other.domain();
}

std::vector<ZRHTTPCookie> ZRHTTPCookie::cookiesWithResponseHeaderFields(const platform::HTTPHeaderFields& fields,
                                                                        const std::optional<platform::URL>&) {
  const auto text = fields.get("Set-Cookie");
  if (!text || text->empty()) return {};
  return cookiesFromString(*text);
}

std::vector<ZRHTTPCookie> ZRHTTPCookie::cookiesFromString(std::string_view text) {
  std::vector<ZRHTTPCookie> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(cookieFromString(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

ZRHTTPCookie ZRHTTPCookie::cookieFromString(std::string_view piece) {
  platform::Dictionary properties;
  bool first = true;
  std::size_t start = 0;
  while (start <= piece.size()) {
    std::size_t end = piece.find(';', start);
    if (end == std::string_view::npos) end = piece.size();
    std::string part(piece.substr(start, end - start));
    part.erase(std::remove(part.begin(), part.end(), ' '), part.end());
    const std::size_t equals = part.find('=');
    if (equals != std::string::npos) {
      std::string name = part.substr(0, equals);
      std::string value = part.substr(equals + 1);
      if (!name.empty() && !value.empty()) {
        if (first) {
          properties.set("Name", platform::Value(name));
          properties.set("Value", platform::Value(value));
          first = false;
        }
        properties.set(std::move(name), platform::Value(std::move(value)));
      }
    }
    start = end + 1;
  }
  return ZRHTTPCookie(std::move(properties));
}

}  // namespace nembril
