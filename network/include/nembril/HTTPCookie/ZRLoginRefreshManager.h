#pragma once
// Login-refresh sequencing: every call is numbered when it is sent, so that a response sent
// before the newest login response can be told apart (and dropped by the response step).
//
// Thread-safe: the counters are read and changed under the manager's lock.

#include <cstdint>

#include "nembril/RPC/KMRpcMethod.h"
#include "platform/Locks.h"

namespace nembril {

class ZRLoginRefreshManager {
 public:
  static ZRLoginRefreshManager& shareInstance();

  /// `recordRpc:`: the call's sequence number (rpcSeq + 1, wrapping like an unsigned 32-bit integer).
  std::uint32_t recordRpc(const KMRpcMethod& method);
  /// `checkInRPC:method:`: true when the response of the call numbered `seq` was sent before the
  /// newest login response arrived and is to be dropped. A login call's response is never dropped:
  /// it takes a new number and becomes the newest login response. Number 0 (a call that was not
  /// numbered) is never dropped.
  bool checkInRPC(std::uint32_t seq, const KMRpcMethod& method);

  std::uint32_t rpcSeq() const;
  std::uint32_t rpcRspSeq() const;

  ZRLoginRefreshManager() = default;
  ZRLoginRefreshManager(const ZRLoginRefreshManager&) = delete;
  ZRLoginRefreshManager& operator=(const ZRLoginRefreshManager&) = delete;

 private:
  mutable platform::Mutex mutex_;
  std::uint32_t rpcSeq_ GUARDED_BY(mutex_) = 0;
  std::uint32_t rpcRspSeq_ GUARDED_BY(mutex_) = 0;
};

}  // namespace nembril
