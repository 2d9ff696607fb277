/*
 * Forwards the download classes' questions about settings, digests and console output to the
 * library. The settings are asked anew on each call, so a change reaches downloads already
 * running.
 */
#include "ZRDownloadSupport.h"

#include "nembril/Base/KMNetworkConsole.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMRpcUtils.h"

namespace nembril::internal {

bool downloadUsesSPDYProxy() { return KMRpcInterface::sharedInstance()->shouldUseSPDYProxy(); }
bool downloadUsesASIProxy() { return KMRpcInterface::sharedInstance()->shouldUseASIProxy(); }
bool downloadResourceLogPrint() { return KMRpcInterface::sharedInstance()->isResourceLogPrint(); }

std::optional<std::string> downloadDigest(std::string_view text) { return KMRpcUtils::MD5String(text); }

void downloadConsole(std::string_view line) { KMConsoleWrite(line); }

std::string displayURL(const platform::URL& url) {
  std::string text = url.absoluteString();
  // The query goes first, so a slash or an @ inside it cannot mislead the search below.
  text = text.substr(0, text.find_first_of("?#"));
  // Nor the user and password of the authority.
  const auto authority = text.find("://");
  if (authority != std::string::npos) {
    const auto end = text.find('/', authority + 3);
    const auto at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at > authority) text.erase(authority + 3, at - authority - 2);
  }
  return text;
}

}  // namespace nembril::internal
