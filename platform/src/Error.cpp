/*
 * Renders an error as text: description() wraps localizedDescription(), which prefers the user
 * info's own message to one built from domain and code.
 */
#include "platform/Error.h"

#include "platform/NoDestructor.h"

namespace platform {

const Dictionary& Error::empty() {
  // Built on first use, so it is ready even for callers that run during static initialization.
  static const NoDestructor<Dictionary> dictionary;
  return *dictionary;
}

std::string Error::localizedDescription() const {
  // A value under this key that is not a string is passed over.
  if (const Value* text = userInfo().find(kLocalizedDescriptionKey); text && text->isString())
    return text->stringValue();
  return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::description() const {
  std::string out =
      "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + localizedDescription() + "\" UserInfo={";
  bool first = true;
  for (const auto& [key, value] : userInfo()) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += '=';
    out += value.isString() ? value.stringValue() : value.description();
  }
  out += '}';
  return out;
}

}  // namespace platform
