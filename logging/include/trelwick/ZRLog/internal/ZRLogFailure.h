#pragma once
// Internal to the library: the report of a failure that a public entry point
// swallows (the library never throws into its caller). Called from a catch
// block, it writes one line to the host's diagnostic log,
//
//   [LogMonitor] (20000) <where> failed: <what>
//
// and returns; the catch block then does what the entry point does on failure
// (return nothing, keep what it had, drop the record). Catch blocks that
// already write their own line do not call it, so a failure is reported once.

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "host/DiagnosticSink.h"
#include "platform/Format.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"

namespace trelwick::internal {

/// Reports the exception being handled; `where` names the operation. Never throws.
inline void reportFailure(std::string_view where) noexcept {
  constexpr std::string_view kTag = kZRLogDiagnosticTag;
  constexpr int kLevel = kZRLogDiagnosticLevel;
  const char* what = "an exception not derived from std::exception";
  if (const std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      what = "out of memory";
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {  // the default text above stays
    }
  }
  try {
    const std::string line = platform::stringWithFormat("%@ failed: %s", where, what);
    host::writeDiagnosticLine(kTag, kLevel, line);
  } catch (...) {
    host::writeDiagnosticLine(kTag, kLevel, where);  // no memory to format: the operation's name alone
  }
}

}  // namespace trelwick::internal
