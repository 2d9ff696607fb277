#include "trelwick/ZRLog/ZRCrashLogParamHelper.h"

#include "platform/Format.h"

namespace trelwick {

std::string ZRCrashLogParamHelper::convertToLogFromDic(const platform::Dictionary& dictionary) {
  std::string text;
  for (const auto& [key, value] : dictionary) {
    if (!text.empty()) text += '^';
    text += platform::stringWithFormat("%@=%@", key, value);
  }
  return text;
}

}  // namespace trelwick
