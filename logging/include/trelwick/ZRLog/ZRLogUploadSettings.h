#pragma once
// The built-in log gateway addresses of the upload engine and the marker of
// the test environment.
//
// The upload engine asks the host first: ZRLogGetLogServerURL()
// (ZRLogSetting.h) reads the host's settings service. Only when that gives no
// address does it fall back to these settings:
//
//   default gateway        http://127.0.0.1:8770/   (the reference gateway's
//                                                   usual local address)
//   default secure gateway https://127.0.0.1:8770/  (used instead when the
//                                                   manager's useSafeURL is on)
//   test gateway           http://localhost:8770/   (product "IPHONE_1ND_DEV")
//   test-environment host marker  "localhost"      (an address holding it is
//                                                   never replaced by the
//                                                   secure one)
//
// Each gateway setting is a base address; the engine appends
// "loggw/logUpload.do" (uploads with a business type) or "loggw/log.do"
// (without), see ZRLogGatewayAddressWithPath. A host or a test replaces a
// setting with its setter; nothing (or "") puts the built-in value back.
// The addresses the engine derives from them are computed once per process
// (ZRLogGetNewLogServerURL / ZRLogGetOldLogServerURL), so set them before the
// first upload.
//
// All functions may be called from any thread and never throw.

#include <optional>
#include <string>
#include <string_view>

namespace trelwick {

inline constexpr std::string_view kZRLogUploadPath = "loggw/logUpload.do";
inline constexpr std::string_view kZRLogLegacyUploadPath = "loggw/log.do";

/// The default log gateway (http).
std::string ZRLogDefaultLogGatewayURL();
void ZRLogSetDefaultLogGatewayURL(std::optional<std::string> url);

/// The default secure log gateway (https).
std::string ZRLogDefaultSecureLogGatewayURL();
void ZRLogSetDefaultSecureLogGatewayURL(std::optional<std::string> url);

/// The test log gateway.
std::string ZRLogTestLogGatewayURL();
void ZRLogSetTestLogGatewayURL(std::optional<std::string> url);

/// The host fragment that names the test environment's gateways.
std::string ZRLogTestEnvironmentHostMarker();
void ZRLogSetTestEnvironmentHostMarker(std::optional<std::string> marker);

/// `base` joined to `path` with exactly one "/" between them.
std::string ZRLogGatewayAddressWithPath(std::string_view base, std::string_view path);

}  // namespace trelwick
