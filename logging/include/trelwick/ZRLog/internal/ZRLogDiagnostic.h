#pragma once
// Internal to the library: the tag and level of the library's lines in the
// host diagnostic log, in one place, and the call that writes one.

#include <string_view>

#include "host/DiagnosticSink.h"
#include "host/ZRLogToFile.h"

namespace trelwick::internal {

/// The tag of the library's diagnostic lines.
inline constexpr std::string_view kZRLogDiagnosticTag = "LogMonitor";
/// The level of the library's diagnostic lines (20000).
inline constexpr int kZRLogDiagnosticLevel = host::kDiagnosticLevelInfo;

/// One diagnostic line with the library's tag and level (host::ZRLogToFile's
/// format language). Never throws.
template <class... Args>
void ZRLogDiagnosticLine(std::string_view format, const Args&... args) noexcept {
  host::ZRLogToFile(kZRLogDiagnosticTag, kZRLogDiagnosticLevel, format, args...);
}

}  // namespace trelwick::internal
