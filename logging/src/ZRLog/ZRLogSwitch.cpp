#include "trelwick/ZRLog/ZRLogSwitch.h"

#include <atomic>

namespace trelwick {
namespace {

// Replaced whole, never changed in place. Never destroyed (read at exit).
std::atomic<std::shared_ptr<const platform::Dictionary>>& storedSwitch() {
  static auto* stored =
      new std::atomic<std::shared_ptr<const platform::Dictionary>>(std::make_shared<platform::Dictionary>());
  return *stored;
}

}  // namespace

std::shared_ptr<const platform::Dictionary> ZRLogStoredSwitch() {
  // Until a profile is stored: an empty dictionary, which gives every name its default.
  return storedSwitch().load();
}

void ZRLogSetStoredSwitchForTesting(platform::Dictionary switches) {
  storedSwitch().store(std::make_shared<const platform::Dictionary>(std::move(switches)));
}

bool ZRLogSendStatusForType(std::string_view /*name*/) {
  // No entry for the name: sendable.
  return true;
}

std::uint64_t ZRLogTriggerCountForType(std::string_view /*name*/) { return 0; }

std::pair<double, double> ZRLogTimeFilterForFile(std::string_view /*name*/) { return {0, 0}; }

}  // namespace trelwick
