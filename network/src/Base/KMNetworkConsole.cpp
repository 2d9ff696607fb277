/*
 * Writes a line and its newline to stderr in one call, swallowing any exception.
 */
#include "nembril/Base/KMNetworkConsole.h"

#include <cstdio>
#include <string>

namespace nembril {

void KMConsoleWrite(std::string_view line) noexcept {
  try {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  } catch (...) {
  }
}

}  // namespace nembril
