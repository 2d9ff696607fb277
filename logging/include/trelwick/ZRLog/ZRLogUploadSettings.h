#pragma once
// The built-in server addresses of the log pipeline. Each is a setting: the
// host may replace it (setting nothing or "" goes back to the built-in
// value). They are consulted only after the host's settings service
// (ZRLogGetLogServerURL / ZRLogGetConfigServerURL of ZRLogSetting.h) gave no
// address.
//
// Built-in values point at the reference gateway run on this machine with
// `gateway serve --port 8770`:
//   log gateway          http://127.0.0.1:8770/
//   secure log gateway   https://127.0.0.1:8770/
//   test log gateway     http://localhost:8770/
//   test host marker     "localhost"  (an address holding it is never
//                                      switched to the secure one)
// The log gateway settings are base addresses: the upload appends
// "loggw/logUpload.do" (with business type) or "loggw/log.do". The
// configuration addresses are whole: http and https, ".../loggw/logConfig.do".
//
// All functions may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace trelwick {

inline constexpr int kZRLogReferenceGatewayPort = 8770;

/// The upload paths below a log gateway: with and without business type.
inline constexpr std::string_view kZRLogUploadPath = "loggw/logUpload.do";
inline constexpr std::string_view kZRLogLegacyUploadPath = "loggw/log.do";

std::string ZRLogDefaultLogGateway();
void ZRLogSetDefaultLogGateway(std::optional<std::string> address);

std::string ZRLogSecureLogGateway();
void ZRLogSetSecureLogGateway(std::optional<std::string> address);

std::string ZRLogTestLogGateway();
void ZRLogSetTestLogGateway(std::optional<std::string> address);

/// The test-environment host marker.
std::string ZRLogTestEnvironmentHostMarker();
void ZRLogSetTestEnvironmentHostMarker(std::optional<std::string> marker);

/// The default configuration address (http, "loggw/logConfig.do").
std::string ZRLogDefaultConfigServerURL();
void ZRLogSetDefaultConfigServerURL(std::optional<std::string> url);

/// The default secure configuration address (https, "loggw/logConfig.do").
std::string ZRLogDefaultSecureConfigServerURL();
void ZRLogSetDefaultSecureConfigServerURL(std::optional<std::string> url);

/// A gateway base address joined to `path` with exactly one "/" between them.
std::string ZRLogGatewayAddressWithPath(std::string_view base, std::string_view path);

}  // namespace trelwick
