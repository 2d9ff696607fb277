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

std::uint32_t ZRLoginRefreshManager::rpcSeq() const {
  platform::MutexLock lock(mutex_);
  return rpcSeq_;
}

std::uint32_t ZRLoginRefreshManager::rpcRspSeq() const {
  platform::MutexLock lock(mutex_);
  return rpcRspSeq_;
}

}  // namespace nembril
