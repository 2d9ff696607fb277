/*
 * Runs request operations over real HTTP against a local gateway, with the services around them
 * replaced by objects the test controls. SetUp() starts the gateway, builds the fakes and installs
 * them for the whole process; TearDown() takes them out again. A test queues an operation with
 * run(), which blocks until it has finished, and then reads what arrived through lastCall() and
 * the header helpers. The fixture keeps shared pointers to the installed objects, so a test can
 * change an answer between runs without installing anything again.
 */
#pragma once
// What the request tests share: the reference gateway on 127.0.0.1 with the signing secrets, the
// reference signer, a device identifier, a recording diagnostic sink, an RPC interface whose
// answers a test sets, and helpers to run an operation and read back what the gateway stored.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/Codec.h"
#include "gateway/Gateway.h"
#include "host/HostServices.h"
#include "host/OpenWardexManager.h"
#include "host/testing/FakeServices.h"
#include "host/testing/RecordingSink.h"
#include "nembril/HTTPCookie/ZRHTTPCookieStorage.h"
#include "nembril/HttpClient/KMURLRequestOperation.h"
#include "nembril/Interface/KMNetworkServices.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMRpcUtils.h"
#include "platform/HTTPCookie.h"
#include "platform/Preferences.h"
#include "platform/URL.h"

namespace nembril::testing {

// Given to both the signer and the gateway, so that the gateway can recompute a signature. APP_A
// is the default sign key; APP_C serves tests that set another app key.
inline const std::map<std::string, std::string> kTestSecrets = {{"APP_A", "secret-a"}, {"APP_C", "secret-c"}};

class TestRpcInterface final : public KMRpcInterface {
 public:
  // Atomic, so a test may switch them while an operation on another thread asks for them.
  std::atomic<bool> atlas{false};
  std::atomic<bool> loginRefresh{false};
  std::atomic<bool> specialChannelOpen{false};
  std::atomic<bool> addWua{false};
  std::string signKey = "APP_A";
  std::string product = "prod-1";

  std::string productId() override { return product; }
  bool useAtlasSignMethod() override { return atlas; }
  std::optional<std::string> signKeyForRequest(const platform::URLRequest&) override { return signKey; }
  bool isLoginRefresh() override { return loginRefresh; }
  bool isSpecialChannelOpen() override { return specialChannelOpen; }
  bool isAddWua() override { return addWua; }
  /// What the size control answers for responses (requests always pass).
  std::optional<platform::Error> responseSizeError;
  // No value means the size is accepted, which is also the default for responses. Neither the
  // method nor the size is looked at.
  std::optional<platform::Error> rpcSizeControl(const KMRpcMethod&, std::uint64_t, bool isReq) override {
    return isReq ? std::nullopt : responseSizeError;
  }
};

class RpcGatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway::GatewayOptions options;
    options.signSecrets = kTestSecrets;
    gateway_ = std::make_unique<gateway::Gateway>(options);
    auto port = gateway_->start();
    ASSERT_TRUE(port) << port.error();

    sink_ = std::make_shared<host::testing::RecordingSink>();
    signer_ = std::make_shared<host::ReferenceSignatureComp>(kTestSecrets);
    identifiers_ = std::make_shared<host::testing::FakeMobileIdentifierService>();
    identifiers_->identifier->wqdid = "did-1";
    // Comes after the sink, the signer and the identifiers, because installHost() copies these
    // pointers into the services.
    installHost(true);

    rpcInterface_ = std::make_shared<TestRpcInterface>();
    NetworkServices services;
    services.rpcInterface = rpcInterface_;
    installNetworkServices(services);
    setCookieSwitch(false);
  }

  void TearDown() override {
    // Cookies, the compressor hook and the installed services belong to the process, not to the
    // fixture, so what stays behind would reach the next test.
    ZRHTTPCookieStorage::sharedHTTPCookieStorage().deleteAllCookies();
    platform::HTTPCookieStorage::shared().deleteAllCookies();
    KMURLRequestOperation::setBodyCompressorForTesting(nullptr);
    if (gateway_) gateway_->stop();
    resetNetworkServicesForTesting();
    host::resetHostServicesForTesting();
  }

  // Can be called again in the middle of a test. Without the signer the signature component stays
  // unset, which is how a host that cannot sign is played.
  void installHost(bool withSigner) {
    host::HostServices services;
    services.sink = sink_;
    services.mobileIdentifier = identifiers_;
    if (withSigner) services.signatureComp = signer_;
    host::installHostServices(services);
  }

  static void setCookieSwitch(bool on) {
    platform::Dictionary config;
    config.set(std::string(kKMCookieSwitchRateKey), platform::Value(on ? 10001 : 0));
    platform::Preferences::standard().set(std::string(kKMCookieSwitchPreferenceKey), platform::Value(config));
    // Comes after the preference is written, so that the switch is worked out from the new value
    // and not from an earlier one.
    KMRpcUtils::resetCookieSwitchForTesting();
  }

  std::optional<platform::URL> gatewayURL() const { return platform::URL::parse(gateway_->url("/mgw.htm")); }

  /// Adds the operation to the default queue and waits until it has finished.
  static void run(const std::shared_ptr<KMURLRequestOperation>& operation) {
    KMURLRequestOperation::defaultOperationQueue()->addOperation(operation);
    operation->waitUntilFinished();
  }

  gateway::RpcCall lastCall() const {
    const auto calls = gateway_->rpcCalls();
    // Records a failure and returns a default call, since back() on an empty vector is undefined.
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? gateway::RpcCall() : calls.back();
  }

  // The result points into call.checks, so it is valid as long as the call lives and unchanged;
  // null means no check has that name.
  static const gateway::RpcCheck* check(const gateway::RpcCall& call, std::string_view name) {
    for (const auto& item : call.checks)
      if (item.name == name) return &item;
    return nullptr;
  }

  /// The headers a call was sent with, without those the transport adds itself.
  static std::map<std::string, std::string> sentHeaders(const gateway::RpcCall& call) {
    static const std::vector<std::string> kTransport = {"host",       "accept", "content-length", "accept-encoding",
                                                        "user-agent", "expect"};
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : call.headers) {
      // Names are compared in lower case but kept in the result as they were sent.
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (std::find(kTransport.begin(), kTransport.end(), lower) != kTransport.end()) continue;
      out[name] = value;
    }
    return out;
  }

  static std::optional<std::string> header(const gateway::RpcCall& call, std::string_view name) {
    return gateway::findHeader(call.headers, name);
  }

  std::unique_ptr<gateway::Gateway> gateway_;
  std::shared_ptr<host::testing::RecordingSink> sink_;
  std::shared_ptr<host::ReferenceSignatureComp> signer_;
  std::shared_ptr<host::testing::FakeMobileIdentifierService> identifiers_;
  std::shared_ptr<TestRpcInterface> rpcInterface_;
};

}  // namespace nembril::testing
