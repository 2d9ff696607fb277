#pragma once
// ZRCrashLogParamHelper: the crash record's helpers. This cut holds the
// dictionary-to-text converter that the facade's extension text uses; the
// crash state and extension join it with the crash records.

#include <string>

#include "platform/Value.h"

namespace trelwick {

class ZRCrashLogParamHelper {
 public:
  ZRCrashLogParamHelper() = delete;

  /// `convertToLogFromDic:` — "%@=%@" of every key and value, in the
  /// dictionary's order, joined with "^".
  static std::string convertToLogFromDic(const platform::Dictionary& dictionary);
};

}  // namespace trelwick
