#include "trelwick/ZRLog/ZRLogAdditions.h"

#include "trelwick/ZRLog/ZRLogTypes.h"

namespace trelwick {

ZRLogAdditions& ZRLogAdditions::sharedInstance() {
  static ZRLogAdditions* instance = new ZRLogAdditions();
  return *instance;
}

const std::vector<std::int32_t>& ZRLogAdditions::defaultUploadLogTypes() const {
  static const std::vector<std::int32_t> types = {kZRLogTypeBehavior, kZRLogTypeCrash, kZRLogTypeAutomation,
                                                  kZRLogTypeMonitor, kZRLogTypeKeyBizTrace};
  return types;
}

}  // namespace trelwick
