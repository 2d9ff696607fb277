#pragma once
// The platform's diagnostic hook. Platform code reports what it cannot hand
// back to a caller (a task that threw, a dropped task) here. The host plugs
// its diagnostic sink in; by default lines go to standard error.

#include <exception>
#include <functional>
#include <string_view>

namespace platform {

using DiagnosticHook = std::function<void(std::string_view tag, std::string_view message)>;

/// Installs the hook (an empty function restores the default). Thread-safe.
void setDiagnosticHook(DiagnosticHook hook);

/// Sends one diagnostic line to the hook. Never throws.
void reportDiagnostic(std::string_view tag, std::string_view message) noexcept;

/// Reports an exception that escaped a task running on `where` (a queue label,
/// a thread name). Never throws.
void reportTaskException(std::string_view where, std::exception_ptr error) noexcept;

}  // namespace platform
