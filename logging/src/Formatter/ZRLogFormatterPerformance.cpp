/*
 * Completes a performance record in place with client identity, system, network and screen
 * details, and supplies its ordered key list. Unlike the other formatters here, it lets the record
 * choose its own header and falls back to a fixed one. The order of the steps matters near the
 * end, where one field is computed from the dictionary as filled so far.
 */
#include "trelwick/Formatter/ZRLogFormatterPerformance.h"

#include <optional>
#include <string>

#include "platform/NoDestructor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"

namespace trelwick {

platform::Dictionary& ZRLogFormatterPerformance::fillAddtionField(platform::Dictionary& logDict) {
  using platform::Value;
  // A header the record brings, even an empty one, stays.
  const platform::Value* header = logDict.find("header");
  // With no header, or a nothing value, the record gets "D-MM"; a record that arrives with "X"
  // keeps "X". The pointer from find is not used after this line, so later inserts cannot leave it
  // dangling in use.
  if (!header || header->isNothing()) logDict.set("header", Value(logHeaderWithActionID({}, {})));
  logDict.set("timestamp", Value(timestampString()));
  fillClientIdentity(logDict);
  logDict.set("SystemType", Value(ZRLogGetSystemType()));
  logDict.set("SystemVersion", Value(ZRLogGetSystemVersion()));
  logDict.set("NetworkType", Value(networkAndCarrier()));
  logDict.set("kDeviceModel", Value(ZRLogGetDeviceMode()));
  logDict.set("wqdID", Value(ZRLogGetWQDID()));
  logDict.set("Language", Value(ZRLogGetLanguage()));
  // These fields are set to empty strings, so the keys are present with a string value rather than
  // missing.
  logDict.set("CPUCoreNum", Value(""));
  logDict.set("CPUMaxFreq", Value(""));
  logDict.set("TotalMem", Value(""));
  // Nothing removes the field, so it prints "-".
  logDict.set(std::string(kZRLogPatchVersionKey), patchVersion());
  logDict.set("apk", Value(""));
  // extensionField receives the dictionary with all the fields above already set, but before
  // resolution is added. Moving this line changes what it can read.
  logDict.set("FoundationExtended", Value(extensionField(logDict)));
  logDict.set("resolution", Value(resolutionString()));
  return logDict;
}

std::string ZRLogFormatterPerformance::logHeaderWithActionID(std::string_view, std::string_view) const {
  return "D-MM";
}

std::vector<std::string> ZRLogFormatterPerformance::verifyLog(const platform::Dictionary&) const { return {}; }

const std::vector<std::string>& ZRLogFormatterPerformance::keyPaths() {
  // Never destroyed: the executor may format while the process exits.
  static const platform::NoDestructor<std::vector<std::string>> keys(std::vector<std::string>{
      "header",
      "timestamp",
      "platformID",
      "clientVersion",
      "logModelVersion",
      "clientId",
      "UUID",
      "userID",
      "ActionControlID",
      "ActionToken",
      "ActionDescription",
      "MonitorType",
      "MonitorSubType",
      "stayDuration",
      "arg2",
      "renderConsume",
      "arg4",
      "SystemType",
      "SystemVersion",
      "NetworkType",
      "kDeviceModel",
      "InnerVersion",
      "DistributionChannel",
      "wqdID",
      "Language",
      "CPUCoreNum",
      "CPUMaxFreq",
      "TotalMem",
      std::string(kZRLogPatchVersionKey),
      "apk",
      "FoundationExtended",
      "session_id",
      "resolution",
      "bizID",
  });
  return *keys;
}

}  // namespace trelwick
