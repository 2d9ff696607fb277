#pragma once
// The host's identifier service: device and installation identifiers.
//
//   getZRMobileIdentifier()  -> the service, or empty when the host offers none
//   service->shareIdentifier() -> the identifier object, or empty
//   identifier->WQDID() ...  -> text, or nothing
//
// Callers go through host::ask (Answer.h) so that an absent service and an
// answer of nothing stay apart and neither crashes. Answers may be called for
// from any thread. The formats of the values are the host's.

#include <memory>
#include <optional>
#include <string>

namespace host {

class ZRMobileIdentifier {
 public:
  virtual ~ZRMobileIdentifier() = default;
  /// The installation UUID.
  virtual std::optional<std::string> JXID() = 0;
  /// The device identifier of log headers and of the RPC device-id header.
  virtual std::optional<std::string> WQDID() = 0;
  /// The client id of the installation.
  virtual std::optional<std::string> clientId() = 0;
  /// The device model text.
  virtual std::optional<std::string> deviceModel() = 0;
  /// The device fingerprint (the "zrdid" security field).
  virtual std::optional<std::string> deviceFingerprint() = 0;
  /// The terminal id (the "tid" security field).
  virtual std::optional<std::string> TID() = 0;
  /// The subscriber id (the "imsi" security field).
  virtual std::optional<std::string> IMSI() = 0;
  /// The equipment id (the "imei" security field).
  virtual std::optional<std::string> IMEI() = 0;
};

class ZRMobileIdentifierService {
 public:
  virtual ~ZRMobileIdentifierService() = default;
  /// `shareIdentifier`: the shared identifier object, or empty.
  virtual std::shared_ptr<ZRMobileIdentifier> shareIdentifier() = 0;
};

/// The identifier service in force, or empty (the default). Looked up afresh on each call.
std::shared_ptr<ZRMobileIdentifierService> getZRMobileIdentifier();

}  // namespace host
