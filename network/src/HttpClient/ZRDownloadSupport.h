#pragma once
// What the download classes take from the rest of the library and the
// process: the gateway settings they read, the digest of a URL, the console,
// and the shared download thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Thread.h"
#include "platform/URL.h"

namespace nembril::internal {

/// The settings' answers to shouldUseSPDYProxy, shouldUseASIProxy and isResourceLogPrint.
bool downloadUsesSPDYProxy();
bool downloadUsesASIProxy();
bool downloadResourceLogPrint();

/// The 32 lower-case hexadecimal digits of the MD5 digest of `text`; nothing for empty text.
std::optional<std::string> downloadDigest(std::string_view text);

/// One line to the system console (standard error).
void downloadConsole(std::string_view line);

/// The URL as console and diagnostic lines show it: without its query and fragment.
std::string displayURL(const platform::URL& url);

/// The manager's download thread (created on first use).
std::shared_ptr<platform::Thread> downloadThread();

}  // namespace nembril::internal
