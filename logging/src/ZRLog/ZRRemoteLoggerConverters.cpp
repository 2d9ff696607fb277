// The value converters of the facade (lists and dictionaries to the texts a
// log line carries) and the normalisation of the four extension values.

#include <string>

#include "ZRRemoteLoggerSupport.h"
#include "platform/Format.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {
namespace {

using internal::kExtensionCount;

// One extension value as text.
std::string extensionText(const platform::Value& value) {
  switch (value.kind()) {
    case platform::Value::Kind::String: return *value.asString();
    case platform::Value::Kind::Array: return ZRRemoteLogger::convertToStringFromArray(*value.asArray());
    case platform::Value::Kind::Dictionary:
      return ZRRemoteLogger::convertToStringFromExtDictionary(*value.asDictionary());
    case platform::Value::Kind::Nothing: return {};
    default: return value.description();
  }
}

}  // namespace

// --- Normalisation ---------------------------------------------------------------------------

void ZRRemoteLogger::protectExtentionParams(platform::Array& params) {
  try {
    if (params.size() != kExtensionCount) {
      // Only more than four can reach here from the writers (they pad to four).
      for (std::size_t i = 0; i < params.size() && i < kExtensionCount; ++i) params[i] = platform::Value(std::string());
      return;
    }
    for (platform::Value& value : params) {
      if (value.isString()) continue;  // a string stays as it is ("" included)
      value = platform::Value(extensionText(value));
    }
  } catch (...) {
    internal::reportFailure("protectExtentionParams");
    // Out of memory: the values keep what they had; the formatter prints any kind.
  }
}

// --- Converters ------------------------------------------------------------------------------

std::string ZRRemoteLogger::convertToStringFromExtDictionary(const platform::Dictionary& dictionary) {
  try {
    std::string text;
    bool first = true;
    auto append = [&](std::string piece) {
      if (!first) text += '^';
      text += piece;
      first = false;
    };
    for (const auto& [key, value] : dictionary) {
      const auto nested = value.asDictionary();
      if (nested && !nested->empty()) {
        std::string description = descriptionFromDictionary(*nested);
        if (!description.empty()) append(platform::stringWithFormat("%@=%@", key, description));
      } else {
        // Nested containers print as a line shows them, cut below its depth.
        append(
            platform::stringWithFormat("%@=%@", key, value.description(kZRLogMaxValueDepth - 1, kZRLogMaxLineLength)));
      }
    }
    return text;
  } catch (...) {
    return {};
  }
}

std::string ZRRemoteLogger::descriptionFromDictionary(const platform::Dictionary& dictionary) {
  try {
    std::string text;
    for (const auto& [key, value] : dictionary) {
      const std::string* string = value.asString();
      if (!string || string->empty()) continue;
      if (!text.empty()) text += '&';
      text += platform::stringWithFormat("%@:%@", key, *string);
    }
    return text;
  } catch (...) {
    return {};
  }
}

std::string ZRRemoteLogger::convertToStringFromArray(const platform::Array& array) {
  try {
    std::string text;
    bool first = true;
    for (const platform::Value& element : array) {
      const std::string* string = element.asString();
      if (!string || string->empty()) continue;
      if (!first) text += '|';
      text += *string;
      first = false;
    }
    return text;
  } catch (...) {
    return {};
  }
}

std::string ZRRemoteLogger::convertToStringFromDictionary(const platform::Dictionary& dictionary,
                                                          std::string_view kvSeparator,
                                                          std::string_view componentsSeparator) {
  try {
    const std::string_view kv = kvSeparator.empty() ? std::string_view(":") : kvSeparator;
    const std::string_view components = componentsSeparator.empty() ? std::string_view("&") : componentsSeparator;
    std::string text;
    bool first = true;
    for (const auto& [key, value] : dictionary) {
      const std::string* string = value.asString();
      if (!string) continue;
      if (!first) text += components;
      text += platform::stringWithFormat("%@%@%@", key, kv, *string);
      first = false;
    }
    return text;
  } catch (...) {
    return {};
  }
}

}  // namespace trelwick
