#pragma once
// VeskSpmLogger: position-id clicks, slides, exposures and pages of one
// business type, from VeskSpmInfo records. The records are behavior records
// (ZRRemoteLogger::writeLogWithActionId) whose seed is the info's position id
// as it is, with the info's extension values, and the hints "index" (the
// page id of the info's page, when its page started) and "lastViewID" (the
// entity id, when given). Any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Object.h"
#include "platform/Value.h"
#include "trelwick/Interface/VeskSpmInfo.h"

namespace trelwick {

class VeskSpmLogger {
 public:
  /// `init` — business type "behavior".
  VeskSpmLogger() : VeskSpmLogger(std::string_view()) {}
  /// `initWithBizType:` — the business type, "behavior" for "".
  explicit VeskSpmLogger(std::string_view bizType);
  /// `loggerForBizType:`
  static std::shared_ptr<VeskSpmLogger> loggerForBizType(std::string_view bizType);

  const std::string& bizType() const { return bizType_; }

  /// `click:` — action id "clicked".
  void click(const VeskSpmInfo& info) const noexcept;
  /// `slide:` — action id "slided".
  void slide(const VeskSpmInfo& info) const noexcept;
  /// `exposure:` — action id "exposure".
  void exposure(const VeskSpmInfo& info) const noexcept;
  /// `extInfoForSpmInfo:` — the hints of the info's record.
  platform::Dictionary extInfoForSpmInfo(const VeskSpmInfo& info) const;
  /// `pageIdForPage:` — ZRRemoteLogger::pageIdForIndex.
  std::optional<std::string> pageIdForPage(const std::shared_ptr<platform::Object>& page) const;
  /// `onPageStart:` — ZRRemoteLogger::logPageStartWithSpmId of the info's position id and page.
  void onPageStart(const VeskSpmInfo& info) const noexcept;
  /// `onPageEnd:` — ZRRemoteLogger::logPageEndWithSpmId with the logger's
  /// business type; the parameters are the info's fourth extension value
  /// when it is a dictionary, else none.
  void onPageEnd(const VeskSpmInfo& info) const noexcept;

 private:
  void write(std::string_view actionId, const VeskSpmInfo& info) const noexcept;

  std::string bizType_;
};

}  // namespace trelwick
