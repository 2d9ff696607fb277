/*
 * Collects texts and numbers that describe the state of the app and of a crashed thread, for use
 * as log parameters. Some answers come from host classes looked up by name, others from the
 * platform's thread, clock and application calls. A value that cannot be had usually comes back as
 * nothing, and exceptions from most lookups are caught on the way. Two converters flatten
 * dictionaries and arrays into single strings with separators.
 */
#include "trelwick/ZRLog/ZRCrashLogParamHelper.h"

#include <cmath>
#include <limits>
#include <memory>

#include "host/Answer.h"
#include "host/StartUpTime.h"
#include "host/ZRDynamicRelease.h"
#include "platform/Application.h"
#include "platform/ClassRegistry.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Format.h"
#include "trelwick/Formatter/ZRLogFormatter.h"

namespace trelwick {
namespace {

// The crashed thread's texts keep at most this many bytes (a 128-byte buffer
// with its terminator).
constexpr std::size_t kThreadTextLimit = 127;

// The answer of a class operation of a class looked up by name, or nothing.
std::optional<platform::Value> classAnswer(std::string_view className, std::string_view operation) {
  try {
    const auto registered = platform::classFromString(className);
    if (!registered) return std::nullopt;
    // A class that is not registered, an operation without an answer and an answer of nothing all
    // end the same way, so callers have one case to test.
    std::optional<platform::Value> answer = registered->callClassOperation(operation);
    if (!answer || answer->isNothing()) return std::nullopt;
    return answer;
  } catch (...) {
    return std::nullopt;  // the host's operation threw: as if it answered nothing
  }
}

std::optional<std::string> stateText(std::string_view operation, std::string_view prefix) {
  const std::optional<platform::Value> state = classAnswer("ZRBackgroundActivityTracking", operation);
  if (!state) return std::nullopt;
  try {
    // The number becomes a name behind the prefix: state 1 with "ZRHotspotHelperState" gives
    // "ZRHotspotHelperStateBegin". Numbers other than 0, 1 and 2 give "Unknown", while a missing
    // answer gives no text at all.
    switch (state->integerValue()) {
      case 0: return std::string(prefix) + "None";
      case 1: return std::string(prefix) + "Begin";
      case 2: return std::string(prefix) + "End";
      default: return std::string(prefix) + "Unknown";
    }
  } catch (...) {
    return std::nullopt;
  }
}

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string cutAtCharacter(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The text is longer than the limit, so text[end] exists. With a limit of 127 and a three-byte
  // character at bytes 126 to 128, byte 127 is a continuation, the loop stops at 126, and 126
  // bytes are kept.
  std::size_t end = limit;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

std::optional<std::string> ZRCrashLogParamHelper::lastWebURL() {
  const std::optional<platform::Value> url = classAnswer("UIViewController", "lastWebURL");
  const std::string* text = url ? url->asString() : nullptr;
  // An answer that is not a string counts as no URL.
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::string> ZRCrashLogParamHelper::executedPatchsInfo() {
  try {
    // A missing link in this chain falls back to an empty value, which the array test below turns
    // into no result.
    const platform::Value patches = host::ask(host::getDynamicRelease(), &host::ZRDynamicReleaseService::sharedInstance)
                                        .then(&host::ZRDynamicRelease::getExecutedBandages)
                                        .valueOr(platform::Value());
    const auto list = patches.asArray();
    if (!list || list->empty()) return std::nullopt;
    return convertToLogFromArray(*list);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> ZRCrashLogParamHelper::ebcContextInfo() { return std::nullopt; }

std::optional<std::string> ZRCrashLogParamHelper::bundleInfo() { return std::nullopt; }

std::int64_t ZRCrashLogParamHelper::survivalTime() {
  // Whole seconds since start-up, with the fraction dropped: 12.9 gives 12. It relies on the wall
  // clock, so setting the clock back can make it negative.
  const double seconds = std::trunc(platform::wallTime() - host::globalMonitorStartUpTime());
  if (!std::isfinite(seconds)) return 0;
  constexpr double kLimit = 9.0e18;  // inside the 64-bit range
  // Converting a double outside the 64-bit range is undefined in C++, so values beyond the limit
  // are pinned to the largest or smallest integer before the cast.
  if (seconds > kLimit) return std::numeric_limits<std::int64_t>::max();
  if (seconds < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(seconds);
}

std::optional<std::string> ZRCrashLogParamHelper::crashThreadQueueName(platform::ThreadPort port) {
  try {
    std::optional<std::string> label = platform::DispatchQueue::labelOfQueueOnThread(port);
    if (!label) return std::nullopt;
    // A plain byte cut is enough here, because a label with any part of a multi-byte character
    // left in it is rejected below.
    if (label->size() > kThreadTextLimit) label->resize(kThreadTextLimit);
    for (const char c : *label) {
      // Only printable ASCII passes; a single other byte discards the whole label. An empty label
      // passes and is returned as it is.
      if (c < 32 || c > 126) return std::nullopt;
    }
    return label;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> ZRCrashLogParamHelper::crashThreadName(platform::ThreadPort port) {
  try {
    std::optional<std::string> name = platform::Thread::nameOfThreadWithPort(port);
    if (!name) return std::nullopt;
    // Thread names may hold other than ASCII characters, so this cut keeps them whole. Unlike an
    // empty queue label, an empty name counts as none.
    std::string cut = cutAtCharacter(std::move(*name), kThreadTextLimit);
    if (cut.empty()) return std::nullopt;
    return cut;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> ZRCrashLogParamHelper::backgroundFetchStateReadableString() {
  return stateText("backgroundFetchState", "ZRBackgroundFetchState");
}

std::optional<std::string> ZRCrashLogParamHelper::hotspotHelperStateReadableString() {
  return stateText("hotspotHelperState", "ZRHotspotHelperState");
}

// A state given by the caller is used unchanged; the application is asked only when it is absent
// or empty.
std::string ZRCrashLogParamHelper::applicationStateReadableString(std::optional<std::string_view> state) {
  if (state && !state->empty()) return std::string(*state);
  // Every state other than Background, an inactive one included, is reported as "foreground".
  const bool background = platform::Application::shared().applicationState() == platform::ApplicationState::Background;
  return background ? "background" : "foreground";
}

std::string ZRCrashLogParamHelper::convertToLogFromDic(const platform::Dictionary& dictionary) {
  try {
    std::string text;
    for (const auto& [key, value] : dictionary) {
      // Each entry adds at least its "=", so the text is empty only before the first one. Two
      // entries give "a=1^b=2".
      if (!text.empty()) text += '^';
      // Nested containers print as a line shows them, cut below its depth.
      text += platform::stringWithFormat("%@=%@", key, value.description(kZRLogMaxValueDepth - 1, kZRLogMaxLineLength));
    }
    return text;
  } catch (...) {
    return {};
  }
}

std::string ZRCrashLogParamHelper::convertToLogFromArray(const platform::Array& array) {
  try {
    std::string text;
    // The array needs a flag where the dictionary does not: an entry may print as nothing, and a
    // test for empty text would then lose its separator.
    bool first = true;
    for (const platform::Value& entry : array) {
      if (!first) text += '|';
      text += platform::stringWithFormat("%@", entry);
      first = false;
    }
    return text;
  } catch (...) {
    return {};
  }
}

}  // namespace trelwick
