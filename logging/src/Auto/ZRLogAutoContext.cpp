#include "trelwick/Auto/ZRLogAutoContext.h"

#include "platform/NoDestructor.h"
#include "trelwick/Formatter/ZRLogFormatter.h"

namespace trelwick {

ZRLogAutoContext& ZRLogAutoContext::sharedInstance() {
  // Never destroyed: records may be written while the process exits.
  static platform::NoDestructor<ZRLogAutoContext> context;
  return *context;
}

ZRLogAutoContext::ZRLogAutoContext() : formatter_(std::make_shared<ZRLogFormatter>()) {}

void ZRLogAutoContext::applicationEnterBackground() {}

void ZRLogAutoContext::applicationEnterForeground() {}

}  // namespace trelwick
