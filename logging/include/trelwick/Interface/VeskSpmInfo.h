#pragma once
// VeskSpmInfo: one position-id event for VeskSpmLogger.

#include <memory>
#include <string>
#include <string_view>

#include "platform/Object.h"
#include "platform/Value.h"

namespace trelwick {

class VeskSpmInfo {
 public:
  /// `initWithSpm:entityId:page:params:`
  VeskSpmInfo(std::string_view spm, std::string_view entityId, std::shared_ptr<platform::Object> page,
              platform::Array params)
      : spm(spm), entityId(entityId), page(std::move(page)), params(std::move(params)) {}

  /// The position id (written as it is).
  std::string spm;
  /// The business entity; "" for none.
  std::string entityId;
  /// The page object (held strongly), or nothing.
  std::shared_ptr<platform::Object> page;
  /// The extension values.
  platform::Array params;
};

}  // namespace trelwick
