/*
 * Decides whether a response belongs to a request sent before the latest login response, and so
 * should be abandoned. Requests take rising numbers from recordRpc, and checkInRPC compares them
 * with the number reserved by the last login response. Both counters change under mutex_, which is
 * also held while logging, so log lines follow the order of the numbers.
 */
#include "nembril/HTTPCookie/ZRLoginRefreshManager.h"

#include "host/ZRLogOCWrapper.h"
#include "nembril/Base/KMNetworkConsole.h"
#include "platform/NoDestructor.h"

namespace nembril {

ZRLoginRefreshManager& ZRLoginRefreshManager::shareInstance() {
  static platform::NoDestructor<ZRLoginRefreshManager> manager;
  return *manager;
}

std::uint32_t ZRLoginRefreshManager::recordRpc(const KMRpcMethod& method) {
  platform::MutexLock lock(mutex_);
  const std::uint32_t seq = ++rpcSeq_;
  const char* login = method.isLoginRPC ? "yes" : "no";
  const std::string type = method.operationType.value_or("(null)");
  KMConsolePrint("nembril ZRLoginRefreshManager record loginRPC:%@,seq:%u,op:%@", login, seq, type);
  if (auto log = host::getZRLogOCWrapper())
    log->ZRLogInfo("nembril", "ZRLoginRefreshManager record loginRPC:%@,seq:%u,op:%@", login, seq, type);
  return seq;
}

bool ZRLoginRefreshManager::checkInRPC(std::uint32_t seq, const KMRpcMethod& method) {
  platform::MutexLock lock(mutex_);
  const std::string type = method.operationType.value_or("(null)");
  std::string text =
      platform::stringWithFormat("ZRLoginRefreshManager checkin loginRPC:%@,", method.isLoginRPC ? "yes" : "no");
  bool abandon = false;
  if (method.isLoginRPC) {
    // The login response takes a fresh number, above all those handed out so far. If a request has
    // 5 and the login 6, the response sets the mark to 7: request 5 is then abandoned, and the
    // next request, 8, is kept.
    rpcRspSeq_ = ++rpcSeq_;
    text += platform::stringWithFormat("seq:%u,rspSeq:%u,op:%@", rpcSeq_, rpcRspSeq_, type);
  } else if (rpcRspSeq_ != 0) {
    // Sequence 0 is exempt and is never abandoned.
    abandon = seq != 0 && seq < rpcRspSeq_;
    text += platform::stringWithFormat("seq:%u,rspseq:%u,abandon:%d,op:%@", seq, rpcRspSeq_, abandon ? 1 : 0, type);
  } else {
    text += platform::stringWithFormat("seq:%u,rspseq:%d,abandon:%d,op:%@", seq, 0, 0, type);
  }
  KMConsolePrint("%@", text);
  if (auto log = host::getZRLogOCWrapper()) log->ZRLogInfo("nembril", "%@", text);
  return abandon;
}

std::uint32_t ZRLoginRefreshManager::rpcSeq() const {
  platform::MutexLock lock(mutex_);
  return rpcSeq_;
}

std::uint32_t ZRLoginRefreshManager::rpcRspSeq() const {
  platform::MutexLock lock(mutex_);
  return rpcRspSeq_;
}

}  // namespace nembril
