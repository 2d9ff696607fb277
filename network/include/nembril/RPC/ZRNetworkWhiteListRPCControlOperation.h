#pragma once
// The send gate: a one-shot operation the host runs at start-up to announce, 3 s later on the
// main thread, that remote calls may now be sent.
//
//   queue->addOperation(std::make_shared<nembril::ZRNetworkWhiteListRPCControlOperation>());
//   auto token = center.addObserver(std::string(nembril::ZRRPCCanSendNotification), ...);
//
// main() returns at once; the announcement goes through ExMainACall_Nembril (the host's main-thread
// function when it registered one), so the delay follows the platform clock. Who runs the
// operation and who listens is the host's affair: the library does neither.

#include "nembril/RPC/KMRpcError.h"  // ZRRPCCanSendNotification, posted without a sender
#include "platform/Operation.h"

namespace nembril {

/// Seconds from main() to the announcement.
inline constexpr double kZRRPCCanSendDelay = 3.0;

class ZRNetworkWhiteListRPCControlOperation : public platform::Operation {
 public:
  void main() override;
};

}  // namespace nembril
