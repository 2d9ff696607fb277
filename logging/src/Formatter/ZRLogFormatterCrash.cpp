/*
 * Completes a crash record in place and names the keys that go with it. fillAddtionField writes
 * the header, time, client identity, bundle entries and device details into the caller's
 * dictionary, then returns that same dictionary. Keys such as AppStack and ExceptionType appear in
 * the keyPaths list, but no line here sets them.
 */
#include "trelwick/Formatter/ZRLogFormatterCrash.h"

#include <optional>
#include <string>

#include "ZRLogFormatterBundleEntry.h"
#include "platform/NoDestructor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"

namespace trelwick {

platform::Dictionary& ZRLogFormatterCrash::fillAddtionField(platform::Dictionary& logDict) {
  using platform::Value;
  logDict.set("header", Value(logHeaderWithActionID({}, {})));
  logDict.set("timestamp", Value(timestampString()));
  fillClientIdentity(logDict);
  // A bundle without this entry still gives the record a ChannelID, namely an empty string,
  // because the helper turns a nothing value into one.
  logDict.set("ChannelID", internal::ZRLogBundleEntry("Channels"));
  logDict.set("AppPackageType", internal::ZRLogBundleEntry("PackageType"));
  logDict.set("kDeviceModel", Value(ZRLogGetDeviceMode()));
  logDict.set("SystemVersion", Value(ZRLogGetSystemVersion()));
  logDict.set("NetworkType", Value(ZRLogGetNetwork()));
  logDict.set("wqdID", Value(ZRLogGetWQDID()));
  logDict.set("Language", Value(ZRLogGetLanguage()));
  // Nothing removes the field, so it prints "-".
  logDict.set(std::string(kZRLogPatchVersionKey), patchVersion());
  return logDict;
}

// Both arguments are ignored, so fillAddtionField can pass empty views and still get "e".
std::string ZRLogFormatterCrash::logHeaderWithActionID(std::string_view, std::string_view) const { return "e"; }

std::vector<std::string> ZRLogFormatterCrash::verifyLog(const platform::Dictionary&) const { return {}; }

// The list is built once, on the first call, and concurrent first callers wait for it. Later calls
// return a reference to the same vector.
const std::vector<std::string>& ZRLogFormatterCrash::keyPaths() {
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
      "actionID",
      "actionStatus",
      "statusMsg",
      "bizID",
      "bizVersion",
      "ExceptionType",
      "AppStack",
      "VcStack",
      "ChannelID",
      "AppPackageType",
      "logLastViewID",
      "logCurrentViewID",
      "unitID",
      "ActionControlID",
      "ActionToken",
      "kDeviceModel",
      "SystemVersion",
      "NetworkType",
      "extension",
      "InnerVersion",
      "wqdID",
      "Language",
      std::string(kZRLogPatchVersionKey),
      std::string(kZRLogCrashContextKey),
      "ThreadName",
      "JavaOrNative",
      "apk",
      "bootReason",
      "FoundationExtended",
  });
  return *keys;
}

}  // namespace trelwick
