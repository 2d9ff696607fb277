#pragma once
// The exception class of the network library: a name, a reason and user information, as the
// platform's exceptions carry them. KMRpcException derives from it.

#include <exception>
#include <string>

#include "platform/Value.h"

namespace nembril {

class KMNetworkException : public std::exception {
 public:
  KMNetworkException(std::string name, std::string reason, platform::Dictionary userInfo = {})
      : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)) {}

  const std::string& name() const noexcept { return name_; }
  const std::string& reason() const noexcept { return reason_; }
  const platform::Dictionary& userInfo() const noexcept { return userInfo_; }

  /// The reason.
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
  platform::Dictionary userInfo_;
};

}  // namespace nembril
