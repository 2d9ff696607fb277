#pragma once
// Login-refresh sequencing: every call is numbered when it is sent, and a response is dropped when
// it answers a call sent before the newest login response arrived (that call went out with the
// cookies the login has since replaced).
//
//   const std::uint32_t seq = nembril::ZRLoginRefreshManager::shareInstance().recordRpc(method);  // sending
//   if (nembril::ZRLoginRefreshManager::shareInstance().checkInRPC(seq, method)) { /* drop: code 24 */ }
//
// The rule: a login response is never dropped, and takes a new number as the mark; any other
// response is dropped exactly when its call's number is below the newest mark. Before the first
// login response nothing is dropped, and the number 0 (a call that was not recorded) never is.
// Numbers go round after 2^32: "below" is read on the circle (the 2^31 numbers before the mark),
// and 0 is never handed out, so the wrap drops nothing by itself.
//
// Thread-safe: both operations take the manager's lock for the counters and their trace text.

#include <cstdint>

#include "nembril/RPC/KMRpcMethod.h"
#include "platform/Locks.h"

namespace nembril {

class ZRLoginRefreshManager {
 public:
  /// The manager of the process, made on first use; lives for the process.
  static ZRLoginRefreshManager& shareInstance();

  ZRLoginRefreshManager() = default;
  ZRLoginRefreshManager(const ZRLoginRefreshManager&) = delete;
  ZRLoginRefreshManager& operator=(const ZRLoginRefreshManager&) = delete;

  /// `recordRpc:`: the sequence number of a call being sent.
  std::uint32_t recordRpc(const KMRpcMethod& method);
  /// `checkInRPC:method:`: true when the response of the call numbered `seq` is to be dropped.
  bool checkInRPC(std::uint32_t seq, const KMRpcMethod& method);

  /// The last number handed out.
  std::uint32_t rpcSeq() const;
  void setRpcSeq(std::uint32_t value);
  /// The number taken when the newest login response arrived; 0 until then.
  std::uint32_t rpcRspSeq() const;
  void setRpcRspSeq(std::uint32_t value);

 private:
  std::uint32_t nextSeqLocked() REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  std::uint32_t rpcSeq_ GUARDED_BY(mutex_) = 0;
  std::uint32_t rpcRspSeq_ GUARDED_BY(mutex_) = 0;
};

}  // namespace nembril
