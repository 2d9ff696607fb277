// Skeleton: the behavior line is being built.
#include "trelwick/Formatter/ZRLogFormatter.h"

namespace trelwick {

std::string ZRLogFormatter::stringFromLog(platform::Dictionary& logDict) {
  fillABTestInfoIfNeeded(logDict);
  return lineFromLog(fillAddtionField(logDict), classKeyPaths());
}
void ZRLogFormatter::fillABTestInfoIfNeeded(platform::Dictionary&) {}
platform::Dictionary& ZRLogFormatter::fillAddtionField(platform::Dictionary& logDict) { return logDict; }
std::string ZRLogFormatter::logHeaderWithActionID(std::string_view, std::string_view) const { return {}; }
std::vector<std::string> ZRLogFormatter::verifyLog(const platform::Dictionary&) const { return {}; }
const std::vector<std::string>& ZRLogFormatter::keyPaths() {
  static const std::vector<std::string> keys;
  return keys;
}
std::string ZRLogFormatter::lineFromLog(const platform::Dictionary&, const std::vector<std::string>&) { return {}; }

}  // namespace trelwick
