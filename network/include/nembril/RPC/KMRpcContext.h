#pragma once
// Per-thread context for the next call on that thread, kept in the thread's own dictionary:
// extra request headers ("rpc-header") and the foreground flag ("is_foreground_rpc"). Plus the
// process-wide `shouldShowFlow`, kept for the host (the library never reads it).

#include "platform/Value.h"

namespace nembril {

class KMRpcContext {
 public:
  /// `setRpcHeader:`: a dictionary is stored for the next call; anything else is ignored.
  static void setRpcHeader(const platform::Value& headers);
  /// The stored headers, or nothing.
  static platform::Value getRpcHeader();
  static void removeRpcHeader();

  /// `setForegroundRPC:`.
  static void setForegroundRPC(bool foreground);
  /// Takes the flag: its value when one was set, true otherwise; the entry is removed.
  static bool isForegroundRPC();

  static void setShouldShowFlow(bool show);
  static bool shouldShowFlow();
};

}  // namespace nembril
