#pragma once
// ZRLogToFile: the logging library's entry point into the host diagnostic log.
//
//   host::ZRLogToFile("LogMonitor", 20000, "upload failed, code=%ld", code);
//
// The format is the platform's format language (%@ %d %lu %ld ... byte for
// byte, see platform/Format.h); the formatted line goes to the sink in force
// (DiagnosticSink.h) with the tag and level as given. Callable from any
// thread; never fails and never throws.

#include <string>
#include <string_view>

#include "host/DiagnosticSink.h"
#include "platform/Format.h"

namespace host {

template <class... Args>
void ZRLogToFile(std::string_view tag, int level, std::string_view format, const Args&... args) noexcept {
  try {
    const std::string line = platform::stringWithFormat(format, args...);
    writeDiagnosticLine(tag, level, line);
  } catch (...) {
    // Formatting ran out of memory: the line is lost, the caller goes on.
  }
}

}  // namespace host
