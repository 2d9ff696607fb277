#pragma once
// The network library's traces: console lines (KMConsoleWrite) and lines of the host diagnostic
// log (tag "Nembril", through the host's logger object).
//
// Secrets never go into a trace in the clear. Header values, cookies, sign texts, signatures,
// security tokens and request data are printed as names and lengths with the helpers below:
//   KMTraceLength("abc")                 "<3 bytes>"
//   KMTraceCookie("a=1;b=2;")            "<2 pairs, 8 bytes>"
//   KMTraceHeaders(fields)               "{Content-Type=<47 bytes>, Cookie=<2 pairs, 8 bytes>}"

#include <string>
#include <string_view>

#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace nembril::internal {

inline constexpr std::string_view kKMTraceTag = "Nembril";

/// One line of the host diagnostic log (tag "Nembril").
void KMDiagnosticLog(std::string_view line) noexcept;

/// "<N bytes>"
std::string KMTraceLength(std::string_view value);
std::string KMTraceLength(const platform::Bytes& value);
/// "<P pairs, N bytes>" for a cookie text ("name=value" pieces separated by ";" or ",").
std::string KMTraceCookie(std::string_view cookieText);
/// "{Name=<N bytes>, ...}": every field by name and length, "Cookie" by pairs and length.
std::string KMTraceHeaders(const platform::HTTPHeaderFields& fields);
/// "{name=<N bytes>, ...}" for a dictionary of texts (body parameters).
std::string KMTraceParameters(const platform::Dictionary& parameters);

}  // namespace nembril::internal
