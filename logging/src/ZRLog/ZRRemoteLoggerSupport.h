#pragma once
// Shared by the units of the facade (ZRRemoteLogger*.cpp): the keys of the
// facade configuration, the business types and action ids the writes test,
// and the value helpers every record kind uses. Internal to the library.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Value.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRSafeMap.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"

namespace trelwick::internal {

inline constexpr std::string_view kRemoteLoggerDiagnosticTag = kZRLogDiagnosticTag;
inline constexpr int kRemoteLoggerDiagnosticLevel = kZRLogDiagnosticLevel;

// Keys of the facade configuration.
inline constexpr std::string_view kLogCurrentViewID = "logCurrentViewID";
inline constexpr std::string_view kLogLastViewID = "logLastViewID";
inline constexpr std::string_view kUnitID = "unitID";
inline constexpr std::string_view kActionControlID = "ActionControlID";
inline constexpr std::string_view kActionToken = "ActionToken";
inline constexpr std::string_view kFoundationExtended = "FoundationExtended";

inline constexpr std::string_view kAutoClick = "auto_click";
inline constexpr std::string_view kUserAction = "u";
inline constexpr std::string_view kAutomation2 = "automation2";
inline constexpr std::size_t kExtensionCount = 4;

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// A value as it goes into a log dictionary: absent becomes "".
inline platform::Value orEmpty(platform::Value value) {
  if (value.isNothing()) return platform::Value(std::string());
  return value;
}

// What a write keeps of a value the caller passed: a copy of its own, so
// that the caller may go on changing its containers while the executor
// formats the record. Nesting below what the line shows is not copied.
inline platform::Value ownCopy(const platform::Value& value) { return value.deepCopy(kZRLogMaxValueDepth); }

inline platform::Dictionary ownCopy(const platform::Dictionary& entries) {
  platform::Dictionary copy;
  copy.reserve(entries.size());
  for (const auto& [key, value] : entries) copy.set(key, ownCopy(value));
  return copy;
}

// The current page context of the facade configuration, read under one lock
// so that a record never mixes the values of two pages. Absent values are
// nothing.
struct PageContext {
  platform::Value currentViewID;
  platform::Value lastViewID;
  platform::Value unitID;
  platform::Value actionControlID;
  platform::Value actionToken;
  platform::Value foundationExtended;
  // The sub-application id of the current page: the configuration entry
  // keyed by the current "logCurrentViewID".
  platform::Value subAppId;
};

// Defined in ZRRemoteLogger.cpp.
PageContext pageContextOf(const ZRSafeMap& configuration);

}  // namespace trelwick::internal
