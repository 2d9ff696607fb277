#pragma once
// Shared by the units of the facade (ZRRemoteLogger*.cpp): the keys of the
// facade configuration, the business types and action ids the writes test,
// and the value helpers every record kind uses. Internal to the library.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Locks.h"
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

// Keys of the page-id pages in the facade configuration.
inline constexpr std::string_view kLogCurrentViewIDNull = "kLogCurrentViewID_is_null";
inline constexpr std::string_view kSourceAppIdKey = "KSourceAppId";
inline constexpr std::string_view kPageTitleKey = "zrlog_page_Title";
inline constexpr std::string_view kLastPageTitleKey = "zrlog_last_page_title";
inline constexpr std::string_view kMonitorTypeKey = "monitortype";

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

// What the page-id pages keep per page id: its sub-application id (kept for
// the process), its begin time and its render stamps (absolute seconds; kept
// from the start, or the stamp, to the end of that page id). Page ids come
// from outside (web and mini-app containers), so these live apart from the
// configuration's own keys, which no page id can then reach. Any thread; the
// store's lock is taken last (inside the configuration's, never around it)
// and nothing is called while it is held.
class PageIdStore {
 public:
  struct Values {
    std::optional<std::string> subAppId;
    std::optional<double> beginTime;
    std::optional<double> beginRendering;
    std::optional<double> endRendering;
  };

  std::optional<std::string> subAppId(std::string_view pageId) const;
  void setSubAppId(std::string_view pageId, std::string subAppId);
  void setBeginTime(std::string_view pageId, double time);
  void setBeginRendering(std::string_view pageId, double time);
  void setEndRendering(std::string_view pageId, double time);
  // The values of `pageId` as the page end takes them: the begin time and
  // render stamps are removed, the sub-application id stays.
  Values endPage(std::string_view pageId);
  // How many page ids have values (for tests).
  std::size_t size() const;

 private:
  mutable platform::Mutex mutex_;
  std::map<std::string, Values, std::less<>> values_ GUARDED_BY(mutex_);
};

// The one store of the facade (defined in ZRRemoteLoggerPages.cpp).
PageIdStore& pageIdStore();

// Sets the auto event date (the launch handler; ZRRemoteLoggerPages.cpp).
void ZRRemoteLoggerSetAutoEventDate(double secondsSince1970);

}  // namespace trelwick::internal
