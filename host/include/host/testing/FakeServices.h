/*
 * These classes answer each host lookup from memory, so a test decides what the code under test
 * sees. The identifier, language and patch services work in two steps: the service hands out a
 * shared inner object, and that object answers from its own fields; the settings service answers
 * directly. Absence can therefore be staged at separate levels: no service installed, a service
 * whose inner pointer is null, or an inner object whose value is unset. The remote logger works
 * the other way round, collecting calls under a lock for the test to read back.
 */
#pragma once
// Plain fakes of the host services for tests of every layer. Fill the public
// fields before installing; the fakes only read them afterwards (the remote
// logger also records what it is asked to write).
//
//   auto settings = std::make_shared<host::testing::FakeSettingService>();
//   settings->rpcGateway = "http://127.0.0.1:8080/";
//   host::HostServices services;
//   services.settings = settings;
//   host::installHostServices(services);

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/ZRDynamicRelease.h"
#include "host/ZRLanguageSetting.h"
#include "host/ZRMobileIdentifier.h"
#include "host/ZRRemoteLoggerInterface.h"
#include "host/ZRTVLiteSettingService.h"
#include "platform/Value.h"

namespace host::testing {

class FakeMobileIdentifier final : public ZRMobileIdentifier {
 public:
  // Each starts as nothing, which differs from an empty string. Access is unsynchronised, so
  // changing a field while another thread asks for it is a data race.
  std::optional<std::string> jxid, wqdid, clientIdValue, deviceModelValue, deviceFingerprintValue, tid, imsi, imei;

  std::optional<std::string> JXID() override { return jxid; }
  std::optional<std::string> WQDID() override { return wqdid; }
  std::optional<std::string> clientId() override { return clientIdValue; }
  std::optional<std::string> deviceModel() override { return deviceModelValue; }
  std::optional<std::string> deviceFingerprint() override { return deviceFingerprintValue; }
  std::optional<std::string> TID() override { return tid; }
  std::optional<std::string> IMSI() override { return imsi; }
  std::optional<std::string> IMEI() override { return imei; }
};

class FakeMobileIdentifierService final : public ZRMobileIdentifierService {
 public:
  /// What shareIdentifier answers; reset it to answer nothing.
  std::shared_ptr<FakeMobileIdentifier> identifier = std::make_shared<FakeMobileIdentifier>();

  std::shared_ptr<ZRMobileIdentifier> shareIdentifier() override { return identifier; }
};

class FakeSettingService final : public ZRTVLiteSettingService {
 public:
  // Answered exactly as set: no path is added to a gateway address here.
  std::optional<std::string> remoteLogGateway, remoteLogProductId, rpcGateway, rpcProductId;

  std::optional<std::string> getRemoteLogGateway() override { return remoteLogGateway; }
  std::optional<std::string> getRemoteLogProductId() override { return remoteLogProductId; }
  std::optional<std::string> getRPCGateway() override { return rpcGateway; }
  std::optional<std::string> getRPCProductId() override { return rpcProductId; }
};

class FakeLanguage final : public ZRLanguage {
 public:
  // Left unset, the lookup gets as far as name() and finds nothing there; with a null language in
  // FakeLanguageSetting it already ends at currentLanguage().
  std::optional<std::string> nameValue;
  std::optional<std::string> name() override { return nameValue; }
};

class FakeLanguageSetting final : public ZRLanguageSetting {
 public:
  /// What currentLanguage answers; reset it to answer nothing.
  std::shared_ptr<FakeLanguage> language = std::make_shared<FakeLanguage>();

  std::shared_ptr<ZRLanguage> currentLanguage() override { return language; }
};

class FakeRemoteLogger final : public ZRRemoteLoggerInterface {
 public:
  // Owns its text, because the string_view passed to writeWithType need not outlive the call.
  struct Write {
    std::int32_t type = 0;
    std::string subType;
    platform::Value paramArray;
    std::uint64_t perUploadNum = 0;
  };

  // Atomic, so a test may move the time stamp while other threads read it.
  std::atomic<std::uint64_t> timestamp{0};

  std::uint64_t tokenTimestamp() override { return timestamp.load(); }
  void writeWithType(std::int32_t type, std::string_view subType, const platform::Value& paramArray,
                     std::uint64_t perUploadNum) override {
    std::lock_guard lock(mutex_);
    // Arguments are kept as passed: a paramArray that is not an array and a perUploadNum of 0 are
    // recorded unchanged.
    writes_.push_back(Write{type, std::string(subType), paramArray, perUploadNum});
  }

  /// Every write so far, in order.
  std::vector<Write> writes() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while further writes arrive;
    // later writes do not appear in it.
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Write> writes_;
};

class FakeDynamicRelease final : public ZRDynamicRelease {
 public:
  // Nothing checks that executedBandages holds a list, so a test can also offer another kind of
  // value.
  platform::Value localBandages, executedBandages;
  platform::Value getLocalBandages() override { return localBandages; }
  platform::Value getExecutedBandages() override { return executedBandages; }
};

class FakeDynamicReleaseService final : public ZRDynamicReleaseService {
 public:
  /// What sharedInstance answers; reset it to answer nothing.
  std::shared_ptr<FakeDynamicRelease> manager = std::make_shared<FakeDynamicRelease>();
  std::shared_ptr<ZRDynamicRelease> sharedInstance() override { return manager; }
};

}  // namespace host::testing
