#include "nembril/RPC/KMRpcBaseOperation.h"

namespace nembril {

#define KM_BASE_PROPERTY(type, getter, setter, member) \
  type KMRpcBaseOperation::getter() const {            \
    platform::RecursiveLockGuard guard(lock_);         \
    return member;                                     \
  }                                                    \
  void KMRpcBaseOperation::setter(type value) {        \
    platform::RecursiveLockGuard guard(lock_);         \
    member = std::move(value);                         \
  }

KM_BASE_PROPERTY(bool, isHXRPC, setIsHXRPC, isHXRPC_)
KM_BASE_PROPERTY(bool, isProtocolBuffers, setIsProtocolBuffers, isProtocolBuffers_)
KM_BASE_PROPERTY(bool, isNSData, setIsNSData, isNSData_)
KM_BASE_PROPERTY(bool, isCDN, setIsCDN, isCDN_)
KM_BASE_PROPERTY(platform::Value, resultJSON, setResultJSON, resultJSON_)
KM_BASE_PROPERTY(std::optional<platform::Dictionary>, addHeaders, setAddHeaders, addHeaders_)
KM_BASE_PROPERTY(std::optional<std::string>, alertErr, setAlertErr, alertErr_)

#undef KM_BASE_PROPERTY

platform::Value KMRpcBaseOperation::responseJSON() const {
  platform::RecursiveLockGuard guard(lock_);
  return responseJSON_;
}

void KMRpcBaseOperation::setResponseJSON(platform::Value value) {
  platform::RecursiveLockGuard guard(lock_);
  responseJSON_ = std::move(value);
  resultJSON_ = platform::Value();
}

}  // namespace nembril
