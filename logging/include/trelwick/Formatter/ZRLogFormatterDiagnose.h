#pragma once
// ZRLogFormatterDiagnose: the line of sealed diagnose records (16 fields,
// header "D-DM"). "ChannelID" is the caller's (not filled automatically).
// "wqdID" is filled too, though the line does not carry it.

#include <string>
#include <string_view>
#include <vector>

#include "trelwick/Formatter/ZRLogFormatter.h"

namespace trelwick {

class ZRLogFormatterDiagnose : public ZRLogFormatter {
 public:
  platform::Dictionary& fillAddtionField(platform::Dictionary& logDict) override;
  /// Always "D-DM".
  std::string logHeaderWithActionID(std::string_view actionID, std::string_view actionStatus) const override;
  const std::vector<std::string>& classKeyPaths() const override { return keyPaths(); }
  /// Does nothing.
  std::vector<std::string> verifyLog(const platform::Dictionary& logDict) const override;

  /// `keyPaths` — the 16 fields of the diagnose line, in line order.
  static const std::vector<std::string>& keyPaths();
};

}  // namespace trelwick
