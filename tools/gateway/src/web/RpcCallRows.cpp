// The rows of the web view's RPC tab.

#include "gateway/Json.h"
#include "web/WebView.h"

namespace gateway {

std::vector<platform::Value> rpcCallRows(Store& store) {
  std::vector<platform::Value> rows;
  for (const RpcCall& call : store.rpcCalls()) rows.push_back(toValue(call));
  return rows;
}

}  // namespace gateway
