#pragma once
// SPMExposureLogProtocel: what the exposure merge manager writes through (the
// SPMTrackerLog singleton).

#include <memory>
#include <optional>
#include <string_view>

#include "host/UIObject.h"
#include "platform/Value.h"

namespace trelwick {

class SPMExposureLogProtocel {
 public:
  virtual ~SPMExposureLogProtocel() = default;

  /// `uploadMergerExposureLogWithSpmId:entityId:bizCode:extParams:view:logLevel:`
  /// — one exposure record of the position id with the extension dictionary.
  /// `pageId` is the page id merged exposures were collected under (their
  /// record's "index" then, whatever page the view shows by now); nothing
  /// for an exposure written singly, whose page id is that of its view.
  virtual void uploadMergerExposureLogWithSpmId(std::string_view spmId, std::string_view entityId,
                                                std::string_view bizCode, const platform::Dictionary& extParams,
                                                const std::shared_ptr<host::UIObject>& view, std::string_view logLevel,
                                                std::optional<std::string_view> pageId) = 0;
};

}  // namespace trelwick
