#pragma once
// ZRLogFormatterCrash: the line of crash and exception records (37 fields,
// header "e" whatever the record holds). The caller's values are printed as
// given, "FoundationExtended" included (no screen-reader or time-zone pairs
// are added); the automatic identity, device and network values replace
// whatever the record held under their keys. "NetworkType" is the network
// name alone.

#include <string>
#include <string_view>
#include <vector>

#include "trelwick/Formatter/ZRLogFormatter.h"

namespace trelwick {

/// The dictionary key of the crash record's reserved context field (32nd;
/// always "" in this system: ZRCrashLogParamHelper::ebcContextInfo).
inline constexpr std::string_view kZRLogCrashContextKey = "ebcContext";

class ZRLogFormatterCrash : public ZRLogFormatter {
 public:
  platform::Dictionary& fillAddtionField(platform::Dictionary& logDict) override;
  /// Always "e".
  std::string logHeaderWithActionID(std::string_view actionID, std::string_view actionStatus) const override;
  const std::vector<std::string>& classKeyPaths() const override { return keyPaths(); }
  /// Does nothing.
  std::vector<std::string> verifyLog(const platform::Dictionary& logDict) const override;

  /// `keyPaths` — the 37 fields of the crash line, in line order.
  static const std::vector<std::string>& keyPaths();
};

}  // namespace trelwick
