#pragma once
// The switch policy: what the stored switch profile says, per log file name
// (a log type name or a business type), about writing, sending, upload
// trigger counts and record time windows.
//
// This first cut has no stored profile yet, so every function answers its
// no-profile default: every name is sendable, no trigger count, no window.
// The profile fetch, its storage and the network classes come with the
// switch-profile work.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/Value.h"

namespace trelwick {

/// `ZRLogStoredSwitch`: the stored switch dictionary (file name or feature
/// switch -> entry). The dictionary is replaced whole, never changed in place,
/// so the snapshot a caller got stays consistent.
std::shared_ptr<const platform::Dictionary> ZRLogStoredSwitch();

/// Replaces the stored switch dictionary in this process only (nothing is
/// persisted). For tests and for hosts that ship a built-in profile.
void ZRLogSetStoredSwitchForTesting(platform::Dictionary switches);

/// `ZRLogSendStatusForType`: whether records of `name` may be sent now.
bool ZRLogSendStatusForType(std::string_view name);

/// `ZRLogTriggerCountForType`: the upload trigger count of `name`; 0 for none.
std::uint64_t ZRLogTriggerCountForType(std::string_view name);

/// `ZRLogTimeFilterForFile`: the record time window (low, high) of `name`, in
/// seconds since 1970; (0, 0) for no window.
std::pair<double, double> ZRLogTimeFilterForFile(std::string_view name);

}  // namespace trelwick
