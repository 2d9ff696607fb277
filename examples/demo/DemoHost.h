#pragma once
// The demo application's host side: the services a host application installs
// beside the logging library (diagnostic log, identifiers, settings with the
// log gateway address) and its bundle information.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/HostServices.h"

namespace demo {

/// The application's developer log. Counts the lines per tag; with `echo`
/// also writes them to standard error. Any thread.
class DemoDiagnosticLog final : public host::DiagnosticSink {
 public:
  explicit DemoDiagnosticLog(bool echo) : echo_(echo) {}
  void write(std::string_view tag, int level, std::string_view line) override;

  std::size_t lineCount() const { return lines_.load(); }
  std::map<std::string, std::size_t> countsByTag() const;
  /// The last failed upload's diagnostic line ("LogUpload,failed,..."): its
  /// answer codes and transport error; "" when none failed.
  std::string lastUploadFailure() const;

 private:
  const bool echo_;
  std::atomic<std::size_t> lines_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> byTag_;  // under mutex_
  std::string lastUploadFailure_;             // under mutex_
};

/// The application's settings: the log gateway address and the product id.
/// It has no RPC gateway (the demo makes no remote calls).
class DemoSettings final : public host::ZRTVLiteSettingService {
 public:
  explicit DemoSettings(std::string logGateway) : logGateway_(std::move(logGateway)) {}
  std::optional<std::string> getRemoteLogGateway() override { return logGateway_; }
  std::optional<std::string> getRemoteLogProductId() override { return std::string(kProductId); }
  std::optional<std::string> getRPCGateway() override { return std::nullopt; }
  std::optional<std::string> getRPCProductId() override { return std::string(kProductId); }

  static constexpr std::string_view kProductId = "ORSALO_DEMO_LINUX";

 private:
  const std::string logGateway_;
};

/// Identifiers of this installation, made once per home directory: the demo
/// keeps them in its preferences so a run with the same --home is the same
/// device.
class DemoIdentifiers final : public host::ZRMobileIdentifier {
 public:
  DemoIdentifiers();
  std::optional<std::string> JXID() override { return installation_; }
  std::optional<std::string> WQDID() override { return device_; }
  std::optional<std::string> clientId() override { return client_; }
  std::optional<std::string> deviceModel() override { return std::string("OrsaloDemo1,1"); }
  std::optional<std::string> deviceFingerprint() override { return std::nullopt; }
  std::optional<std::string> TID() override { return std::nullopt; }
  std::optional<std::string> IMSI() override { return std::nullopt; }
  std::optional<std::string> IMEI() override { return std::nullopt; }

 private:
  std::string installation_;
  std::string device_;
  std::string client_;
};

class DemoIdentifierService final : public host::ZRMobileIdentifierService {
 public:
  DemoIdentifierService() : identifier_(std::make_shared<DemoIdentifiers>()) {}
  std::shared_ptr<host::ZRMobileIdentifier> shareIdentifier() override { return identifier_; }

 private:
  std::shared_ptr<DemoIdentifiers> identifier_;
};

/// Sets the main bundle's information dictionary (product id and versions).
void installBundleInformation();

/// Installs the demo's services: its diagnostic log, settings that name
/// `logGateway`, its identifiers, and the logging facade for the network
/// library. Call after the home directory is set.
void installDemoHostServices(const std::shared_ptr<DemoDiagnosticLog>& log, const std::string& logGateway);

}  // namespace demo
