#pragma once
// ZRCrashLogParamHelper: gathers the context of a crash record from the host
// and the platform (class operations only, no state): the last web address,
// the patches run in this process, the survival time, the crashed thread's
// queue label and name, the background-activity states and the application
// state text, and the two converters the crash extension and the facade's
// extension text use.
//
// A component that is absent (a class or service the host did not provide,
// an operation it does not answer, one that throws) gives nothing, and the
// crash extension leaves its entry out. Nothing here throws.
//
// The lookups of the crashed thread never block: a crash reporter calls them
// while other threads stand still (see Thread::nameOfThreadWithPort).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Thread.h"
#include "platform/Value.h"

namespace trelwick {

class ZRCrashLogParamHelper {
 public:
  ZRCrashLogParamHelper() = delete;

  /// `lastWebURL` — the class-level `lastWebURL` of the class registered as
  /// "UIViewController", when it answers one with text; otherwise nothing.
  static std::optional<std::string> lastWebURL();
  /// `executedPatchsInfo` — the host dynamic-release service's
  /// getExecutedBandages list as convertToLogFromArray text; nothing when
  /// the list is empty or missing.
  static std::optional<std::string> executedPatchsInfo();
  /// `ebcContextInfo` — always nothing.
  static std::optional<std::string> ebcContextInfo();
  /// `bundleInfo` — always nothing.
  static std::optional<std::string> bundleInfo();
  /// `survivalTime` — whole seconds from the host's start-up time
  /// (globalMonitorStartUpTime) to now, truncated.
  static std::int64_t survivalTime();
  /// `crashThreadQueueName:` — the label of the queue whose task the thread
  /// runs, when its first 127 bytes are all printable ASCII (32 to 126);
  /// those bytes. Nothing when the thread runs no queue's task or is unknown.
  static std::optional<std::string> crashThreadQueueName(platform::ThreadPort port);
  /// `crashThreadName:` — the thread's name, at most 127 bytes (cut at a
  /// character boundary), when non-empty; otherwise nothing.
  static std::optional<std::string> crashThreadName(platform::ThreadPort port);
  /// `backgroundFetchStateReadableString` — the class-level
  /// `backgroundFetchState` of "ZRBackgroundActivityTracking": 0
  /// "ZRBackgroundFetchStateNone", 1 "...Begin", 2 "...End", other "...Unknown".
  static std::optional<std::string> backgroundFetchStateReadableString();
  /// `hotspotHelperStateReadableString` — the same for `hotspotHelperState`
  /// ("ZRHotspotHelperStateNone", "...Begin", "...End", "...Unknown").
  static std::optional<std::string> hotspotHelperStateReadableString();
  /// `applicationStateReadableString:` — `state` when non-empty; otherwise
  /// "background" when the application is in the background, else "foreground".
  static std::string applicationStateReadableString(std::optional<std::string_view> state);

  /// `convertToLogFromDic:` — "%@=%@" of every key and value, in the
  /// dictionary's order, joined with "^" ("" when it cannot be built).
  static std::string convertToLogFromDic(const platform::Dictionary& dictionary);
  /// `convertToLogFromArray:` — the entries' texts ("%@") joined with "|"
  /// ("" when it cannot be built).
  static std::string convertToLogFromArray(const platform::Array& array);
};

}  // namespace trelwick
