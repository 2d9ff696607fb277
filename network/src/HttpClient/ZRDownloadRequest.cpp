/*
 * Fills a download request from its parts and writes the proxy choice for a URL request as a value
 * of kZRDownloadProxyHeader. Both proxy functions set that one header, so the later call decides.
 */
#include "nembril/HttpClient/ZRDownloadRequest.h"

#include <utility>

namespace nembril {

ZRDownloadRequest::ZRDownloadRequest(std::string key, std::optional<platform::URL> url,
                                     ZRDownloadCompletionBlock completion)
    : appKey(std::move(key)), downloadURL(std::move(url)), completionBlock(std::move(completion)) {}

void setShouldStartResourcesSPDYProxy(platform::URLRequest& request, bool start) {
  request.setValue(start ? "d_s_v" : "d_s_v_n", kZRDownloadProxyHeader);
}

void setShouldStartResourcesASIProxy(platform::URLRequest& request, bool start) {
  request.setValue(start ? "d_a_v" : "d_s_v_n", kZRDownloadProxyHeader);
}

}  // namespace nembril
