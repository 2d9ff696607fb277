/*
 * Hands the main thread a delayed callback that logs, if the host has a logger, and then posts
 * ZRRPCCanSendNotification; main() returns without waiting for it.
 */
#include "nembril/RPC/ZRNetworkWhiteListRPCControlOperation.h"

#include <string>

#include "host/ZRLogOCWrapper.h"
#include "nembril/Utils/ExMainCall.h"
#include "platform/NotificationCenter.h"

namespace nembril {

void ZRNetworkWhiteListRPCControlOperation::main() {
  ExMainACall_Nembril(
      __func__, 0,
      [] {
        if (const auto log = host::getZRLogOCWrapper()) log->ZRLogInfo("Nembril", "framework inited rpc can send");
        platform::NotificationCenter::defaultCenter().post(std::string(ZRRPCCanSendNotification));
      },
      kZRRPCCanSendDelay);
}

}  // namespace nembril
