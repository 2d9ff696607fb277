#include "trelwick/ZRLog/ZRLogSwitch.h"

namespace trelwick {

std::shared_ptr<const platform::Dictionary> ZRLogStoredSwitch() {
  // No profile is stored yet: an empty dictionary, which gives every name its default.
  static const auto* empty = new std::shared_ptr<const platform::Dictionary>(std::make_shared<platform::Dictionary>());
  return *empty;
}

bool ZRLogSendStatusForType(std::string_view /*name*/) {
  // No entry for the name: sendable.
  return true;
}

std::uint64_t ZRLogTriggerCountForType(std::string_view /*name*/) { return 0; }

std::pair<double, double> ZRLogTimeFilterForFile(std::string_view /*name*/) { return {0, 0}; }

}  // namespace trelwick
