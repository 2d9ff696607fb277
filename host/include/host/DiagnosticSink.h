#pragma once
// The host's diagnostic log: where both libraries write their own operational
// diagnostics (upload results, executor set-up, cookie and login traces). This
// is the host's developer log, not the analytics log that Trelwick uploads.
//
// A host installs its own sink through HostServices (HostServices.h). Without
// one, lines go to standard error as "[tag] (level) line". Sinks are called
// from any thread (the logging executor, the main thread, the RPC thread,
// network callbacks) and must be safe for concurrent calls; no lock of this
// layer is held while a sink runs, so a sink may itself write diagnostics.
//
// Secrets (cookies, tokens, signatures, request bodies, keys) never reach a
// sink in the clear: callers print names and lengths instead. The sink does
// not filter.

#include <memory>
#include <string_view>

namespace host {

/// Levels of diagnostic lines. The logging library passes kDiagnosticLevelInfo
/// (20000) on every ZRLogToFile call; ZRLogInfo of the logger object uses it
/// too and ZRLogDebug uses kDiagnosticLevelDebug. Platform reports (a task that
/// threw, a dropped task) and tasks that threw on the serial queue stand-in
/// arrive at kDiagnosticLevelWarning.
inline constexpr int kDiagnosticLevelDebug = 10000;
inline constexpr int kDiagnosticLevelInfo = 20000;
inline constexpr int kDiagnosticLevelWarning = 30000;
inline constexpr int kDiagnosticLevelError = 40000;

class DiagnosticSink {
 public:
  virtual ~DiagnosticSink() = default;
  /// One formatted line. Called from any thread, possibly concurrently. Must not throw
  /// (an exception is swallowed and the line is lost).
  virtual void write(std::string_view tag, int level, std::string_view line) = 0;
};

/// The stand-in: writes "[tag] (level) line\n" to standard error, one line per call.
std::shared_ptr<DiagnosticSink> standardErrorSink();

/// The sink in force: the host's, or the stand-in.
std::shared_ptr<DiagnosticSink> currentDiagnosticSink();

/// Hands an already formatted line to the sink in force. Never throws.
void writeDiagnosticLine(std::string_view tag, int level, std::string_view line) noexcept;

}  // namespace host
