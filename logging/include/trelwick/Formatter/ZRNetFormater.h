#pragma once
// ZRNetFormater: the line of network-flow records (14 fields, header
// "DF"). "NetworkType" is the network name alone.

#include <string>
#include <string_view>
#include <vector>

#include "trelwick/Formatter/ZRLogFormatter.h"

namespace trelwick {

class ZRNetFormater : public ZRLogFormatter {
 public:
  platform::Dictionary& fillAddtionField(platform::Dictionary& logDict) override;
  /// Always "DF".
  std::string logHeaderWithActionID(std::string_view actionID, std::string_view actionStatus) const override;
  const std::vector<std::string>& classKeyPaths() const override { return keyPaths(); }
  /// Does nothing.
  std::vector<std::string> verifyLog(const platform::Dictionary& logDict) const override;

  /// `keyPaths` — the 14 fields of the net-flow line, in line order.
  static const std::vector<std::string>& keyPaths();
};

}  // namespace trelwick
