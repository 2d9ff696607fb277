/*
 * Sends diagnostic lines to the host's logger and builds the shortened texts for them. The header
 * and parameter formatters keep the field names but reduce each value to its size, and a Cookie
 * header also shows its number of pairs, so the contents stay out of the text. No state is kept
 * between calls.
 */
#include "nembril/Base/internal/KMTrace.h"

#include "host/ZRLogOCWrapper.h"

namespace nembril::internal {

void KMDiagnosticLog(std::string_view line) noexcept {
  try {
    if (auto log = host::getZRLogOCWrapper()) log->ZRLogInfo(kKMTraceTag, "%@", std::string(line));
  } catch (...) {
  }
}

std::string KMTraceLength(std::string_view value) { return "<" + std::to_string(value.size()) + " bytes>"; }

std::string KMTraceLength(const platform::Bytes& value) { return "<" + std::to_string(value.size()) + " bytes>"; }

std::string KMTraceCookie(std::string_view cookieText) {
  std::size_t pairs = 0;
  std::size_t start = 0;
  while (start <= cookieText.size()) {
    std::size_t end = cookieText.find_first_of(";,", start);
    // Clamping to the size makes the next start size + 1, which ends the loop; npos + 1 would wrap
    // to 0 and scan forever. For "a=1; b=2" the pieces are "a=1" and " b=2", giving "<2 pairs, 8
    // bytes>".
    if (end == std::string_view::npos) end = cookieText.size();
    if (cookieText.substr(start, end - start).find('=') != std::string_view::npos) ++pairs;
    start = end + 1;
  }
  return "<" + std::to_string(pairs) + (pairs == 1 ? " pair, " : " pairs, ") + std::to_string(cookieText.size()) +
         " bytes>";
}

namespace {
bool isCookieField(std::string_view name) {
  // The length check keeps kCookie[i] in range and also rules out "Set-Cookie", which is traced by
  // length alone.
  if (name.size() != 6) return false;
  static constexpr std::string_view kCookie = "cookie";
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kCookie[i]) return false;
  }
  return true;
}
}  // namespace

std::string KMTraceHeaders(const platform::HTTPHeaderFields& fields) {
  std::string out = "{";
  for (const auto& [name, value] : fields.entries()) {
    if (out.size() > 1) out += ", ";
    out += name + "=" + (isCookieField(name) ? KMTraceCookie(value) : KMTraceLength(value));
  }
  return out + "}";
}

std::string KMTraceParameters(const platform::Dictionary& parameters) {
  std::string out = "{";
  for (const auto& [name, value] : parameters) {
    if (out.size() > 1) out += ", ";
    out += name + "=" + KMTraceLength(value.stringValue());
  }
  return out + "}";
}

}  // namespace nembril::internal
