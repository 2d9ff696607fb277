#pragma once
// ZRLogTrackContext: what an automatic-tracking hook hands in with each event
// (a page appearing or changing, a control or cell acted on). The hook makes
// a new one for every event and hands it over; the tracker may change it
// (filterContext), so one is never shared between events or threads.

#include <string>

#include "platform/Value.h"

namespace trelwick {

struct ZRLogTrackContext {
  /// AB-test information of the page or control.
  std::string abTestInfo;
  /// The business entity the page or control shows.
  std::string entityId;
  /// Position id of the control, or of the page.
  std::string spmId;
  /// Log level name ("loggerLevelHigh", "loggerLevelMedium", "loggerLevelLow").
  std::string level;
  /// Business type of the record.
  std::string bizType;
  /// View path of the control or page.
  std::string xPath;
  /// Free parameters (a dictionary, or nothing); "header", "url" and
  /// "referSpm" have a meaning of their own.
  platform::Value param;
  /// Whether the page needs a remote call (carried into its page record only).
  bool needRpc = false;
  /// Up to four positional extension values of a click (an array, or nothing).
  platform::Value params;

  /// `filterContext:` — in place: an empty abTestInfo, entityId, spmId and
  /// xPath stay "", an empty level becomes "loggerLevelMedium", an empty
  /// bizType "autotrack". param, params and needRpc are left alone.
  static void filterContext(ZRLogTrackContext& context);
};

}  // namespace trelwick
