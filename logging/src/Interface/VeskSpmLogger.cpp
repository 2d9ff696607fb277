// Position-id records of one business type.

#include "trelwick/Interface/VeskSpmLogger.h"

#include "trelwick/ZRLog/ZRLogTypes.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {

// An empty business type is replaced here by kBizTypeBehavior, so write and onPageEnd can pass
// bizType_ on without testing it again.
VeskSpmLogger::VeskSpmLogger(std::string_view bizType)
    : bizType_(bizType.empty() ? std::string(kBizTypeBehavior) : std::string(bizType)) {}

std::shared_ptr<VeskSpmLogger> VeskSpmLogger::loggerForBizType(std::string_view bizType) {
  return std::make_shared<VeskSpmLogger>(bizType);
}

// Shared path of click, slide and exposure, which differ only in the action id. The method is
// noexcept, so an exception from building the Values or from the writer has to end in the handler;
// if it got out, the process would terminate.
void VeskSpmLogger::write(std::string_view actionId, const VeskSpmInfo& info) const noexcept {
  try {
    ZRRemoteLogger::writeLogWithActionId(actionId, platform::Value(info.params), "", info.spm, "", bizType_,
                                         platform::Value(extInfoForSpmInfo(info)));
  } catch (...) {
    internal::reportFailure("VeskSpmLogger");
  }
}

void VeskSpmLogger::click(const VeskSpmInfo& info) const noexcept { write("clicked", info); }
void VeskSpmLogger::slide(const VeskSpmInfo& info) const noexcept { write("slided", info); }
void VeskSpmLogger::exposure(const VeskSpmInfo& info) const noexcept { write("exposure", info); }

// Each hint is added only when there is something to say: with no page, an unknown or empty page
// id and an empty entity id, the result is an empty dictionary.
platform::Dictionary VeskSpmLogger::extInfoForSpmInfo(const VeskSpmInfo& info) const {
  platform::Dictionary hints;
  if (info.page) {
    if (std::optional<std::string> pageId = pageIdForPage(info.page); pageId && !pageId->empty()) {
      hints.set(std::string(kLogPageIdKey), platform::Value(std::move(*pageId)));
    }
  }
  if (!info.entityId.empty()) hints.set(std::string(kLogEntityIdKey), platform::Value(info.entityId));
  return hints;
}

std::optional<std::string> VeskSpmLogger::pageIdForPage(const std::shared_ptr<platform::Object>& page) const {
  return ZRRemoteLogger::pageIdForIndex(page);
}

void VeskSpmLogger::onPageStart(const VeskSpmInfo& info) const noexcept {
  ZRRemoteLogger::logPageStartWithSpmId(info.spm, info.page);
}

void VeskSpmLogger::onPageEnd(const VeskSpmInfo& info) const noexcept {
  try {
    platform::Value params;
    // Page end carries one dictionary, taken from the fourth entry (index 3) of info.params. The
    // size is tested first to keep the index in range; with three entries, or a fourth of another
    // kind, params stays a default Value.
    if (info.params.size() >= 4 && info.params[3].isDictionary()) params = info.params[3];
    ZRRemoteLogger::logPageEndWithSpmId(info.spm, info.page, bizType_, params);
  } catch (...) {
    internal::reportFailure("VeskSpmLogger onPageEnd");
  }
}

}  // namespace trelwick
