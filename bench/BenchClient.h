#pragma once
// A log client as a host sets it up, for the benchmarks that drive the
// logging library: a diagnostic sink that drops everything, and (for the
// benchmarks whose lines should look real) identifier and settings services,
// bundle information, a network and a user.

#include <memory>
#include <string_view>

#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "platform/Bundle.h"
#include "platform/Reachability.h"
#include "trelwick/ZRLog/ZRLogAdditions.h"

namespace bench {

/// Drops every diagnostic line, so writing them costs the benchmarks nothing.
class SilentSink final : public host::DiagnosticSink {
 public:
  void write(std::string_view, int, std::string_view) override {}
};

/// Installs the host services of a typical client (with a silent sink) and
/// its bundle, network and user.
inline void installClient() {
  auto identifier = std::make_shared<host::testing::FakeMobileIdentifierService>();
  identifier->identifier->jxid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  identifier->identifier->wqdid = "WQD8c4f1e2b7d9a03f6";
  identifier->identifier->clientIdValue = "358742059216731|460001234567890";
  identifier->identifier->deviceModelValue = "iPhone14,2";
  auto settings = std::make_shared<host::testing::FakeSettingService>();
  settings->remoteLogProductId = "PRODUCT_IOS";
  host::HostServices services;
  services.sink = std::make_shared<SilentSink>();
  services.mobileIdentifier = identifier;
  services.settings = settings;
  host::installHostServices(services);
  platform::Bundle::main().setInfoDictionary({{"Product Version", "10.5.2"}});
  platform::setReachabilityFlagsForTesting(platform::ReachabilityFlags::Reachable);
  trelwick::ZRLogAdditions::sharedInstance().setUserID("2088102012345678");
}

}  // namespace bench
