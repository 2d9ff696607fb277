#pragma once
// The host's settings service: gateway addresses and product ids.
//
// Each operation answers text or nothing; the callers complete gateway
// addresses with their paths and fall back to built-in defaults and bundle
// entries when the service is absent. Ask through host::ask (Answer.h).

#include <memory>
#include <optional>
#include <string>

namespace host {

class ZRTVLiteSettingService {
 public:
  virtual ~ZRTVLiteSettingService() = default;
  /// Address of the log gateway.
  virtual std::optional<std::string> getRemoteLogGateway() = 0;
  /// Product id for logs.
  virtual std::optional<std::string> getRemoteLogProductId() = 0;
  /// Address of the RPC gateway.
  virtual std::optional<std::string> getRPCGateway() = 0;
  /// Product id for RPCs.
  virtual std::optional<std::string> getRPCProductId() = 0;
};

/// The settings service in force, or empty (the default). Looked up afresh on each call.
std::shared_ptr<ZRTVLiteSettingService> getTVLiteSettingService();

}  // namespace host
