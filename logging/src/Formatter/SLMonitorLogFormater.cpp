/*
 * Supplies the automatic fields, header and column order of the monitor line. The fill step writes
 * into the caller's dictionary and returns that same object, and the key list determines which
 * fields are printed and where.
 */
#include "trelwick/Formatter/SLMonitorLogFormater.h"

#include <optional>
#include <string>

#include "ZRLogFormatterBundleEntry.h"
#include "platform/NoDestructor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"

namespace trelwick {

platform::Dictionary& SLMonitorLogFormater::fillAddtionField(platform::Dictionary& logDict) {
  using platform::Value;
  // Set without looking at the record, so a header it already carries is replaced. The arguments
  // are empty because the header here does not depend on the action.
  logDict.set("header", Value(logHeaderWithActionID({}, {})));
  logDict.set("timestamp", Value(timestampString()));
  // The flag adds the model version and client id but no "UUID", which this line has no column
  // for.
  fillClientIdentity(logDict, kClientIdentityModel);
  logDict.set("NetworkType", Value(ZRLogGetNetwork()));
  logDict.set("kDeviceModel", Value(ZRLogGetDeviceMode()));
  logDict.set("SystemVersion", Value(ZRLogGetSystemVersion()));
  // Empty values print as "-", so the column stays in place.
  logDict.set("InternalVersion", Value(""));
  logDict.set("ChannelID", internal::ZRLogBundleEntry("Channels"));
  logDict.set("AppPackageType", internal::ZRLogBundleEntry("PackageType"));
  logDict.set("wqdID", Value(ZRLogGetWQDID()));
  logDict.set("Language", Value(ZRLogGetLanguage()));
  // Nothing removes the field, so it prints "-".
  logDict.set(std::string(kZRLogPatchVersionKey), patchVersion());
  logDict.set("CPUCoreNum", Value(""));
  logDict.set("CPUMaxFreq", Value(""));
  logDict.set("TotalMem", Value(""));
  logDict.set("extendedArgument", Value(""));
  return logDict;
}

std::string SLMonitorLogFormater::logHeaderWithActionID(std::string_view, std::string_view) const { return "D-EM"; }

// No rules apply to these records, so no violation is reported.
std::vector<std::string> SLMonitorLogFormater::verifyLog(const platform::Dictionary&) const { return {}; }

// Position gives each value its meaning, so inserting or moving a key shifts the columns after it.
const std::vector<std::string>& SLMonitorLogFormater::keyPaths() {
  // Never destroyed: the executor may format while the process exits.
  static const platform::NoDestructor<std::vector<std::string>> keys(std::vector<std::string>{
      "header",
      "timestamp",
      "platformID",
      "clientVersion",
      "logModelVersion",
      "clientId",
      "userID",
      "NetworkType",
      "kDeviceModel",
      "SystemVersion",
      "InternalVersion",
      "ChannelID",
      "AppPackageType",
      "bizID",
      "MonitorType",
      "MonitorSubType",
      "Attachment",
      "Language",
      std::string(kZRLogPatchVersionKey),
      "CPUCoreNum",
      "CPUMaxFreq",
      "TotalMem",
      "extendedArgument",
  });
  return *keys;
}

}  // namespace trelwick
