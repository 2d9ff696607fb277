#pragma once
// The library's console lines (the system console: standard error), formatted with the platform
// formatter. Never throws. Secrets never go here in the clear.

#include <string_view>

#include "platform/Format.h"

namespace nembril {

/// Writes one line to the console.
void KMConsoleWrite(std::string_view line) noexcept;

template <class... Args>
void KMConsolePrint(std::string_view format, const Args&... args) noexcept {
  try {
    KMConsoleWrite(platform::stringWithFormat(format, args...));
  } catch (...) {
  }
}

}  // namespace nembril
