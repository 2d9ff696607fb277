#include "nembril/HTTPCookie/ZRLoginRefreshManager.h"

#include <string>

#include "host/ZRLogOCWrapper.h"
#include "nembril/Base/KMNetworkConsole.h"
#include "platform/Format.h"
#include "platform/NoDestructor.h"

namespace nembril {

namespace {

constexpr std::string_view kTraceTag = "nembril";

const char* yesNo(bool value) { return value ? "yes" : "no"; }
const char* operationTypeOf(const KMRpcMethod& method) {
  return method.operationType ? method.operationType->c_str() : nullptr;
}

// `seq` was handed out before `mark`: within the 2^31 numbers before it, counting round the wrap.
bool isBefore(std::uint32_t seq, std::uint32_t mark) { return static_cast<std::int32_t>(seq - mark) < 0; }

void writeTrace(const std::string& line) {
  if (const auto log = host::getZRLogOCWrapper()) log->ZRLogInfo(kTraceTag, "%@", line);
}

}  // namespace

ZRLoginRefreshManager& ZRLoginRefreshManager::shareInstance() {
  static platform::NoDestructor<ZRLoginRefreshManager> manager;
  return *manager;
}

std::uint32_t ZRLoginRefreshManager::nextSeqLocked() {
  ++rpcSeq_;
  if (rpcSeq_ == 0) ++rpcSeq_;  // 0 stands for "not recorded"
  return rpcSeq_;
}

std::uint32_t ZRLoginRefreshManager::recordRpc(const KMRpcMethod& method) {
  std::uint32_t seq = 0;
  std::string trace;
  {
    platform::MutexLock lock(mutex_);
    seq = nextSeqLocked();
    trace = platform::stringWithFormat("ZRLoginRefreshManager record loginRPC:%@,seq:%u,op:%@",
                                       yesNo(method.isLoginRPC), seq, operationTypeOf(method));
  }
  KMConsolePrint("nembril %@", trace);
  writeTrace(trace);
  return seq;
}

bool ZRLoginRefreshManager::checkInRPC(std::uint32_t seq, const KMRpcMethod& method) {
  bool abandon = false;
  std::string trace;
  {
    platform::MutexLock lock(mutex_);
    trace = platform::stringWithFormat("ZRLoginRefreshManager checkin loginRPC:%@,", yesNo(method.isLoginRPC));
    if (method.isLoginRPC) {
      rpcRspSeq_ = nextSeqLocked();
      trace += platform::stringWithFormat("seq:%u,rspSeq:%u,op:%@", rpcSeq_, rpcRspSeq_, operationTypeOf(method));
    } else if (rpcRspSeq_ != 0) {
      abandon = seq != 0 && isBefore(seq, rpcRspSeq_);
      trace += platform::stringWithFormat("seq:%u,rspseq:%u,abandon:%d,op:%@", seq, rpcRspSeq_, abandon ? 1 : 0,
                                          operationTypeOf(method));
    } else {
      trace += platform::stringWithFormat("seq:%u,rspseq:%d,abandon:%d,op:%@", seq, 0, 0, operationTypeOf(method));
    }
  }
  KMConsolePrint("%@", trace);
  writeTrace(trace);
  return abandon;
}

std::uint32_t ZRLoginRefreshManager::rpcSeq() const {
  platform::MutexLock lock(mutex_);
  return rpcSeq_;
}

void ZRLoginRefreshManager::setRpcSeq(std::uint32_t value) {
  platform::MutexLock lock(mutex_);
  rpcSeq_ = value;
}

std::uint32_t ZRLoginRefreshManager::rpcRspSeq() const {
  platform::MutexLock lock(mutex_);
  return rpcRspSeq_;
}

void ZRLoginRefreshManager::setRpcRspSeq(std::uint32_t value) {
  platform::MutexLock lock(mutex_);
  rpcRspSeq_ = value;
}

}  // namespace nembril
