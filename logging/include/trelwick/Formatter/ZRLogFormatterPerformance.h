#pragma once
// ZRLogFormatterPerformance: the line of performance records (34 fields,
// header "D-MM" unless the record brings a "header" entry of its own, even an
// empty one).

#include <string>
#include <string_view>
#include <vector>

#include "trelwick/Formatter/ZRLogFormatter.h"

namespace trelwick {

class ZRLogFormatterPerformance : public ZRLogFormatter {
 public:
  platform::Dictionary& fillAddtionField(platform::Dictionary& logDict) override;
  /// Always "D-MM".
  std::string logHeaderWithActionID(std::string_view actionID, std::string_view actionStatus) const override;
  const std::vector<std::string>& classKeyPaths() const override { return keyPaths(); }
  /// Does nothing.
  std::vector<std::string> verifyLog(const platform::Dictionary& logDict) const override;

  /// `keyPaths` — the 34 fields of the performance line, in line order.
  static const std::vector<std::string>& keyPaths();
};

}  // namespace trelwick
