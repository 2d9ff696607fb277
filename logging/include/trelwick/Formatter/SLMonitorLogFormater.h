#pragma once
// SLMonitorLogFormater: the line of monitor records (23 fields, header
// "D-EM"). "NetworkType" is the network name alone; "InternalVersion", the
// three hardware fields and "extendedArgument" are always empty ("-").
// "wqdID" is filled too, though the line does not carry it.

#include <string>
#include <string_view>
#include <vector>

#include "trelwick/Formatter/ZRLogFormatter.h"

namespace trelwick {

class SLMonitorLogFormater : public ZRLogFormatter {
 public:
  platform::Dictionary& fillAddtionField(platform::Dictionary& logDict) override;
  /// Always "D-EM".
  std::string logHeaderWithActionID(std::string_view actionID, std::string_view actionStatus) const override;
  const std::vector<std::string>& classKeyPaths() const override { return keyPaths(); }
  /// Does nothing.
  std::vector<std::string> verifyLog(const platform::Dictionary& logDict) const override;

  /// `keyPaths` — the 23 fields of the monitor line, in line order.
  static const std::vector<std::string>& keyPaths();
};

}  // namespace trelwick
