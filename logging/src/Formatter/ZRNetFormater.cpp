/*
 * Stamps a network traffic record in place with its header, time, a chosen set of client identity
 * fields and device details, and supplies the matching key list. Keys such as DataFlowType and
 * DataSize are listed, but no line here sets them.
 */
#include "trelwick/Formatter/ZRNetFormater.h"

#include <optional>
#include <string>

#include "platform/NoDestructor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"

namespace trelwick {

platform::Dictionary& ZRNetFormater::fillAddtionField(platform::Dictionary& logDict) {
  using platform::Value;
  logDict.set("header", Value(logHeaderWithActionID({}, {})));
  logDict.set("timestamp", Value(timestampString()));
  // This is the one formatter here that passes an explicit identity selection. Its key list
  // likewise has platformID, clientVersion and userID, but not the logModelVersion, clientId and
  // UUID found in the other three.
  fillClientIdentity(logDict, kClientIdentityBase);
  logDict.set("wqdID", Value(ZRLogGetWQDID()));
  logDict.set("NetworkType", Value(ZRLogGetNetwork()));
  logDict.set("SystemVersion", Value(ZRLogGetSystemVersion()));
  logDict.set("kDeviceModel", Value(ZRLogGetDeviceMode()));
  return logDict;
}

std::string ZRNetFormater::logHeaderWithActionID(std::string_view, std::string_view) const { return "DF"; }

std::vector<std::string> ZRNetFormater::verifyLog(const platform::Dictionary&) const { return {}; }

const std::vector<std::string>& ZRNetFormater::keyPaths() {
  // Never destroyed: the executor may format while the process exits.
  static const platform::NoDestructor<std::vector<std::string>> keys(std::vector<std::string>{
      "header",
      "timestamp",
      "platformID",
      "clientVersion",
      "userID",
      "wqdID",
      "NetworkType",
      "DataFlowType",
      "DataFlowIdentifier",
      "DataSize",
      "DataOwner",
      "Extern",
      "SystemVersion",
      "kDeviceModel",
  });
  return *keys;
}

}  // namespace trelwick
