#pragma once
// The layer between the URL request operation and the RPC operation: the transport flags of a
// call and the response fields its response step fills.
//
// Thread-safe: every member takes the operation's lock.

#include <optional>
#include <string>

#include "nembril/HttpClient/KMURLRequestOperation.h"
#include "platform/Value.h"

namespace nembril {

class KMRpcBaseOperation : public KMURLRequestOperation {
 public:
  using KMURLRequestOperation::KMURLRequestOperation;

  bool isHXRPC() const;
  void setIsHXRPC(bool value);
  bool isProtocolBuffers() const;
  void setIsProtocolBuffers(bool value);
  bool isNSData() const;
  void setIsNSData(bool value);
  bool isCDN() const;
  void setIsCDN(bool value);
  /// The parsed envelope (form shape) or the header dictionary with the body under "result".
  /// Setting it clears resultJSON.
  platform::Value responseJSON() const;
  void setResponseJSON(platform::Value value);
  platform::Value resultJSON() const;
  void setResultJSON(platform::Value value);
  /// The caller's header fields.
  std::optional<platform::Dictionary> addHeaders() const;
  void setAddHeaders(std::optional<platform::Dictionary> headers);
  std::optional<std::string> alertErr() const;
  void setAlertErr(std::optional<std::string> value);

 protected:
  bool isHXRPC_ GUARDED_BY(lock_) = false;
  bool isProtocolBuffers_ GUARDED_BY(lock_) = false;
  bool isNSData_ GUARDED_BY(lock_) = false;
  bool isCDN_ GUARDED_BY(lock_) = false;

 private:
  platform::Value responseJSON_ GUARDED_BY(lock_);
  platform::Value resultJSON_ GUARDED_BY(lock_);
  std::optional<platform::Dictionary> addHeaders_ GUARDED_BY(lock_);
  std::optional<std::string> alertErr_ GUARDED_BY(lock_);
};

}  // namespace nembril
