#pragma once
// Log types, their file names, and the exported event and business-type
// constants.
//
// A log type is a number from 1 to 22; typeStrings gives the name of the file
// its records go to (index 0, the empty string, stands for no type). Types 10
// and 11 share "romesync". Anything outside 1 to 22 is never written.

#include <array>
#include <cstdint>
#include <string_view>

namespace trelwick {

/// `typeStrings`: the file name of each log type number.
inline constexpr std::array<std::string_view, 23> typeStrings = {
    "",             //
    "network",      // 1
    "mobsdk",       // 2
    "webapp",       // 3
    "package",      // 4
    "page",         // 5
    "interface",    // 6
    "memory",       // 7
    "sdkmonitor",   // 8
    "applog",       // 9
    "romesync",     // 10
    "romesync",     // 11
    "performance",  // 12
    "homePage",     // 13
    "H5Diagnose",   // 14
    "H5Exception",  // 15
    "behavior",     // 16
    "crash",        // 17
    "automation",   // 18
    "footprint",    // 19
    "monitor",      // 20
    "keybiztrace",  // 21
    "NetMonitor",   // 22
};

inline constexpr std::int32_t kZRLogTypeFirst = 1;
inline constexpr std::int32_t kZRLogTypeLast = 22;

// The types the writers of this library use.
inline constexpr std::int32_t kZRLogTypeApplog = 9;
inline constexpr std::int32_t kZRLogTypePerformance = 12;
inline constexpr std::int32_t kZRLogTypeBehavior = 16;
inline constexpr std::int32_t kZRLogTypeCrash = 17;
inline constexpr std::int32_t kZRLogTypeAutomation = 18;
inline constexpr std::int32_t kZRLogTypeMonitor = 20;
inline constexpr std::int32_t kZRLogTypeKeyBizTrace = 21;
inline constexpr std::int32_t kZRLogTypeNetMonitor = 22;

// Upload events: the "event" header of an upload.
inline constexpr std::string_view kLogUploadEventDefault = "default";
inline constexpr std::string_view kLogUploadEventEnterBg = "gotoBackground";
inline constexpr std::string_view kLogUploadEventBgLaunch = "bgLaunch";
inline constexpr std::string_view kLogUploadEventCrash = "crash";
inline constexpr std::string_view kLogUploadEventMaxLogCount = "maxLogCount";
inline constexpr std::string_view kLogUploadEventHistoryCheck = "historyCheck";
inline constexpr std::string_view kLogUploadEventBoot = "boot";

// Business types.
inline constexpr std::string_view kBizTypePerformance = "performance";
inline constexpr std::string_view kBizTypeBehavior = "behavior";

}  // namespace trelwick
