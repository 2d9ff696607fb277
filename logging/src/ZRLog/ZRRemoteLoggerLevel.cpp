// The level filter and the merge rule of the switch profile, as the behavior
// writes of the facade apply them.

#include <cstdint>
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
    const auto stored = ZRLogStoredSwitch();
    const platform::Value* entry = stored ? stored->find(switchKey) : nullptr;
    if (!entry || entry->isNothing()) return 2;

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
    const auto settings = entry->asDictionary();
    if (!settings) return 2;
    std::int64_t threshold = 2;
    if (const platform::Value* given = settings->find("level"); given && !given->isNothing()) {
      threshold = given->integerValue();
      if (threshold < 1 || threshold > 3) threshold = 2;
    }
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
  const auto stored = ZRLogStoredSwitch();
  const platform::Value* entry = stored ? stored->find(bizType) : nullptr;
  const auto settings = entry ? entry->asDictionary() : nullptr;
  if (!settings) return false;
  const platform::Value* merge = settings->find("merge");
  const std::string* text = merge ? merge->asString() : nullptr;
  return text && equalsIgnoringCase(*text, "yes");
}

}  // namespace trelwick
