// The level filter and the merge rule of the switch profile, as the behavior
// writes of the facade apply them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ZRRemoteLoggerSupport.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRLogTypes.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace trelwick {
namespace {

using internal::equalsIgnoringCase;
using internal::kAutoClick;
using internal::kAutomation2;
using internal::kUserAction;

constexpr std::string_view kDefaultLevelText = "loggerLevelMedium";

}  // namespace

// --- Level and merge -------------------------------------------------------------------------

std::int64_t ZRRemoteLogger::levelWithFormatterDictionary(const platform::Value& formatterDictionary,
                                                          std::string_view bizType, std::string_view actionId) {
  try {
    // 1. The switch entry that decides.
    std::string_view switchKey = bizType;
    if (actionId == kAutoClick) {
      switchKey = kAutomation2;
    } else if (bizType.empty() || bizType == kUserAction) {
      switchKey = kBizTypeBehavior;
    }
    // 2. No entry: every level is written, as level 2.
    const ZRLogSwitchPolicy& policy = ZRLogSwitchPolicyOnThisThread(switchKey);
    if (!policy.hasEntry) return 2;

    // 3. The record's own level.
    std::string_view levelText = kDefaultLevelText;
    if (const auto hints = formatterDictionary.asDictionary()) {
      for (const auto& [key, value] : *hints) {
        if (!equalsIgnoringCase(key, "loggerLevel")) continue;
        const std::string* text = value.asString();
        if (!text) return 0;  // a level that is not text: the record is not built
        levelText = *text;
        break;
      }
    }
    const std::int64_t level = levelNumberForString(levelText);

    // 4. The entry's threshold.
    if (!policy.hasSettings) return 2;
    const std::int64_t threshold = policy.levelThreshold;
    // 5. Less important than the threshold allows: dropped.
    return level > threshold ? 0 : level;
  } catch (...) {
    return 0;
  }
}

std::int64_t ZRRemoteLogger::levelNumberForString(std::string_view level) {
  if (equalsIgnoringCase(level, "loggerLevelHigh") || equalsIgnoringCase(level, "level1")) return 1;
  if (equalsIgnoringCase(level, "loggerLevelLow") || equalsIgnoringCase(level, "level3")) return 3;
  return 2;
}

bool ZRRemoteLogger::checkMergeBizType(std::string_view bizType, bool* error) {
  if (error) *error = false;
  try {
    return ZRLogSwitchPolicyOnThisThread(bizType).merge;
  } catch (...) {
    return false;
  }
}

}  // namespace trelwick
