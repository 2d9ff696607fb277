#pragma once
// Sealed diagnose messages: free developer text that only the log server can
// read. ZRRemoteLogger::writeDiagnoseLog seals a message and writes it as one
// diagnose record (log type 9 "applog", header "D-DM", "DiagnoseType"
// "DevelopLog"); ZRLogPrintf formats one first.
//
// Sealing: on the first diagnose write of a process a message key of 16
// letters (A-Z, a-z) is drawn from the secure random source and sealed once
// with ZRLogRSAEncrypt under the sealing certificate (ZRLogEncoding.h); every
// record's "DiagnoseMessage" is
//
//   Base64(AES-128-CBC(message, key, zero IV, PKCS#7)) "@" Base64(RSA(key))
//
// so the records of one process carry the same sealed key after the "@", and
// each process run a new one. The key itself is never stored. When sealing
// the key fails (no usable certificate), no diagnose record is written in
// that process.

#include <string_view>

#include "platform/Format.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace trelwick {

/// `ZRLogPrintf` — formats `format` with `args` as stringWithFormat does
/// (%@, %d, %s, ...) and writes the text with writeDiagnoseLog. Never throws.
template <class... Args>
void ZRLogPrintf(std::string_view format, const Args&... args) noexcept {
  try {
    ZRRemoteLogger::writeDiagnoseLog(platform::stringWithFormat(format, args...));
  } catch (...) {
    // Out of memory while formatting: nothing is written.
  }
}

}  // namespace trelwick
