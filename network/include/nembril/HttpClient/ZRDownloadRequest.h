#pragma once
// A download request: the URL to fetch and the callbacks to tell, handed to
// ZRDownloadManager::downloadFileWithReq. A plain record: fill it on one
// thread, then hand it over.
//
//   auto request = std::make_shared<nembril::ZRDownloadRequest>("myKey", platform::URL::parse(url),
//       [](const std::optional<std::string>& path, const std::optional<platform::Error>& error) { ... });
//   request->progressBlock = [](std::uint64_t read, std::uint64_t total, float progress) { ... };
//   nembril::ZRDownloadManager::sharedDownloadMgr()->downloadFileWithReq(request);
//
// Both callbacks run on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/URL.h"
#include "platform/URLRequest.h"

namespace nembril {

/// (final path, nothing) on success; (nothing, error) on failure. Called once.
using ZRDownloadCompletionBlock =
    std::function<void(const std::optional<std::string>& path, const std::optional<platform::Error>& error)>;
/// (bytes of the file held so far, expected total or 0 while unknown, their ratio or 0 while unknown).
using ZRDownloadProgressBlock = std::function<void(std::uint64_t bytesRead, std::uint64_t totalBytes, float progress)>;

/// The request time-out of a download unless one is given, in seconds.
inline constexpr double kZRDownloadDefaultTimeout = 60;

struct ZRDownloadRequest {
  /// `initWithAppKey:atURL:completionCallback:` — time-out 60 seconds.
  ZRDownloadRequest(std::string key, std::optional<platform::URL> url, ZRDownloadCompletionBlock completion);

  /// The caller's key (kept, not used by the download).
  std::string appKey;
  std::optional<platform::URL> downloadURL;
  ZRDownloadCompletionBlock completionBlock;
  ZRDownloadProgressBlock progressBlock;
  /// Seconds without any byte moving before the transfer fails.
  double timeoutInterval = kZRDownloadDefaultTimeout;
};

// The marks a download request carries for the host's resource proxies, in the header "d_h_k".
inline constexpr std::string_view kZRDownloadProxyHeader = "d_h_k";

/// `setShouldStartResourcesSPDYProxy:` — "d_h_k" = "d_s_v" (YES) or "d_s_v_n" (NO).
void setShouldStartResourcesSPDYProxy(platform::URLRequest& request, bool start);
/// `setShouldStartResourcesASIProxy:` — "d_h_k" = "d_a_v" (YES) or "d_s_v_n" (NO).
void setShouldStartResourcesASIProxy(platform::URLRequest& request, bool start);

}  // namespace nembril
