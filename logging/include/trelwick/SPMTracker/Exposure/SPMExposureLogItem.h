#pragma once
// SPMExposureLogItem: one exposure waiting to be merged.

#include <memory>
#include <string>

#include "host/UIObject.h"
#include "platform/Value.h"

namespace trelwick {

struct SPMExposureLogItem {
  /// The position id.
  std::string spmID;
  /// "" when the caller passed none.
  std::string rid;
  /// The view the exposure was reported for (weakly).
  std::weak_ptr<host::UIObject> vc;
  /// The caller's extension parameters plus "pos".
  platform::Dictionary params;
  /// The page id of the view's page object when the exposure was reported.
  std::string exposureKey;
};

}  // namespace trelwick
