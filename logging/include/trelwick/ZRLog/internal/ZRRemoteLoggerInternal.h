#pragma once
// Internal to the library and its tests: the contexts the facade's behavior,
// performance, monitor and network-flow writes hand to the log manager. A write operation is one of
// these plus the hand-over; the tests use them to see what the file a record
// lands in does not show (the log type). Not part of the public interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"
#include "trelwick/ZRLog/ZRLoggingContext.h"

namespace trelwick::internal {

/// The context of a behavior write, or nothing when the record is filtered
/// out (level, automatic click of another page). May throw (the write catches).
std::shared_ptr<ZRLoggingContext> ZRRemoteLoggerBehaviorContext(std::string_view actionId,
                                                                const platform::Value& extParams,
                                                                std::string_view appId, std::string_view seed,
                                                                std::string_view ucId, std::string_view bizType,
                                                                const platform::Value& formatterDictionary);

/// The context of a performance write. May throw (the write catches).
std::shared_ptr<ZRLoggingContext> ZRRemoteLoggerPerformanceContext(std::string_view bizType, std::string_view subType,
                                                                   const platform::Value& extraParams,
                                                                   std::string_view actionControlID,
                                                                   std::string_view actionToken,
                                                                   const platform::Value& formatterDictionary,
                                                                   std::uint64_t perUploadNum);

/// Monitor records are uploaded this many at a time.
inline constexpr std::uint64_t kZRLogMonitorPerUploadNum = 100;

/// The context of a monitor write (SLWriteMonitorLog). May throw.
std::shared_ptr<ZRLoggingContext> ZRRemoteLoggerMonitorContext(std::string_view attachment, std::string_view appID,
                                                               std::string_view monitorType,
                                                               std::string_view subMonitorType);

/// The context of a network-flow write (ZRWriteNetLog). May throw.
std::shared_ptr<ZRLoggingContext> ZRRemoteLoggerNetContext(std::string_view identifier, std::string_view size,
                                                           std::string_view type, std::string_view owner,
                                                           const platform::Value& extDict);

/// For tests: the steps the start-up hook (ZRRemoteLogger::load) has run, in
/// order ("subscriptions", "cleanup", "language", then one name per shared
/// object), and how many times it ran.
std::vector<std::string> ZRRemoteLoggerLoadSteps();
int ZRRemoteLoggerLoadRuns();

/// For tests: replaces what the start-up hooks call to ask for a switch
/// profile update (ZRLogUpdateSwitchProfile with the reason); an empty
/// function puts that back.
void ZRRemoteLoggerSetProfileUpdateRequesterForTesting(std::function<void(std::string reason)> requester);

/// For tests: the page-id values kept (page ids with a sub-application id,
/// a begin time or a render stamp).
std::size_t ZRRemoteLoggerPageIdValueCount();

/// For tests: helper threads of crash-state captures still reading, and
/// captures waiting for their helpers (both 0 when no capture runs).
int ZRRemoteLoggerCrashReadersRunning();
int ZRRemoteLoggerCrashCapturesWaiting();

}  // namespace trelwick::internal
