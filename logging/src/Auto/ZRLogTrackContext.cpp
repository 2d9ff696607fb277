#include "trelwick/Auto/ZRLogTrackContext.h"

namespace trelwick {

void ZRLogTrackContext::filterContext(ZRLogTrackContext& context) {
  // The strings are "" when missing already; only the two with defaults change.
  if (context.level.empty()) context.level = "loggerLevelMedium";
  if (context.bizType.empty()) context.bizType = "autotrack";
}

}  // namespace trelwick
