/*
 * Stamps a diagnose record with its header, time, client identity, wqdID and language, writing
 * straight into the caller's dictionary. The header comes from logHeaderWithActionID, and keyPaths
 * supplies one shared, ordered key list.
 */
#include "trelwick/Formatter/ZRLogFormatterDiagnose.h"

#include <optional>
#include <string>

#include "platform/NoDestructor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"

namespace trelwick {

platform::Dictionary& ZRLogFormatterDiagnose::fillAddtionField(platform::Dictionary& logDict) {
  using platform::Value;
  logDict.set("header", Value(logHeaderWithActionID({}, {})));
  logDict.set("timestamp", Value(timestampString()));
  fillClientIdentity(logDict);
  logDict.set("wqdID", Value(ZRLogGetWQDID()));
  logDict.set("Language", Value(ZRLogGetLanguage()));
  return logDict;
}

// The result is "D-DM" whatever the arguments, which is why the caller above passes two empty
// views.
std::string ZRLogFormatterDiagnose::logHeaderWithActionID(std::string_view, std::string_view) const { return "D-DM"; }

// The dictionary is not inspected, so even an empty record yields an empty result.
std::vector<std::string> ZRLogFormatterDiagnose::verifyLog(const platform::Dictionary&) const { return {}; }

const std::vector<std::string>& ZRLogFormatterDiagnose::keyPaths() {
  // Never destroyed: the executor may format while the process exits.
  static const platform::NoDestructor<std::vector<std::string>> keys(std::vector<std::string>{
      "header",
      "timestamp",
      "platformID",
      "clientVersion",
      "logModelVersion",
      "clientId",
      "UUID",
      "ChannelID",
      "userID",
      "DiagnoseType",
      "DiagnoseMessage",
      "stayDuration",
      "arg2",
      "renderConsume",
      "arg4",
      "Language",
  });
  return *keys;
}

}  // namespace trelwick
