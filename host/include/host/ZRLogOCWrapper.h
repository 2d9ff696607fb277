#pragma once
// The logger object through which the network library writes to the host
// diagnostic log:
//
//   if (auto log = host::getZRLogOCWrapper()) log->ZRLogInfo("Nembril", "code:%ld", code);
//
// ZRLogInfo (operational traces) and ZRLogDebug (full response traces) format
// their line with the platform formatter and hand it to writeInfo / writeDebug.
// The stand-in, in force unless the host says otherwise (HostServices::logWrapper),
// forwards both to the diagnostic sink: info at kDiagnosticLevelInfo (20000),
// debug at kDiagnosticLevelDebug (10000). When the lookup answers nothing the
// message is simply not delivered.

#include <memory>
#include <string>
#include <string_view>

#include "host/DiagnosticSink.h"
#include "platform/Format.h"

namespace host {

class ZRLogOCWrapper {
 public:
  virtual ~ZRLogOCWrapper() = default;

  /// `ZRLogInfo:format:` — an operational trace. Never throws.
  template <class... Args>
  void ZRLogInfo(std::string_view tag, std::string_view format, const Args&... args) noexcept {
    try {
      writeInfo(tag, platform::stringWithFormat(format, args...));
    } catch (...) {
    }
  }

  /// `ZRLogDebug:format:` — a detailed trace. Never throws.
  template <class... Args>
  void ZRLogDebug(std::string_view tag, std::string_view format, const Args&... args) noexcept {
    try {
      writeDebug(tag, platform::stringWithFormat(format, args...));
    } catch (...) {
    }
  }

  /// Receive the formatted lines; called from any thread, possibly concurrently.
  virtual void writeInfo(std::string_view tag, std::string_view line) = 0;
  virtual void writeDebug(std::string_view tag, std::string_view line) = 0;
};

/// The logger object in force: the host's, the stand-in, or empty when the host
/// has switched it off. Looked up afresh on each call.
std::shared_ptr<ZRLogOCWrapper> getZRLogOCWrapper();

/// A logger object that forwards to the diagnostic sink in force (the stand-in).
std::shared_ptr<ZRLogOCWrapper> sinkLogWrapper();

}  // namespace host
