#pragma once
// The gateway's web view: a page on a port of its own that shows what the
// gateway received (uploads and their records decoded by kind, profile
// fetches, RPC calls, file requests), live, and the JSON routes it reads.
// The routes are listed in tools/gateway/README.md.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GatewayImpl.h"
#include "platform/Result.h"
#include "platform/Value.h"

namespace gateway {

class WebView {
 public:
  explicit WebView(Gateway::Impl& gateway);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  /// Binds `host`:`port` (0: an ephemeral port) and serves; answers the bound port.
  platform::Result<int> start(const std::string& host, int port);
  /// Stops serving and waits for the listening thread. Idempotent.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The RPC calls the web view lists, oldest first, each a JSON object as the
/// control API writes it. The one place that knows how RPC calls are stored.
std::vector<platform::Value> rpcCallRows(Store& store);

/// A request body decoded for people: {"kind":"json"|"form"|"text"|"hex"|"empty",
/// "text": pretty JSON, the text or a hex dump; "params": [[name, value], …]
/// for a form; "inflated": the body was gzip and is shown inflated}.
platform::Value bodyView(const HeaderList& headers, std::string_view body);

/// The page and its script and style sheet, shipped inside the program.
std::string_view webPageHtml();
std::string_view webPageScript();
std::string_view webPageStyle();

}  // namespace gateway
