#pragma once
// ZRLogTrackManager: turns the automatic-tracking hooks' events (reported
// through ZRLogTrackAgent) into records: one "auto_openPage" record per page
// appearance, written when the page goes away, with its stay time (time spent
// in the background on that page left out), its referring page and the time
// from the tap that opened it; one "auto_click" record per tap. Records are
// log type 18, business type "autotrack", formatted with the automatic
// context's formatter; after each one the automatic-tracker observer
// registered on the log manager is told (a failure it raises is reported to
// the diagnostic log and goes no further).
//
// Page objects are keyed by their page key, the decimal text of their hash.
// A page ends only its own record: a record stored under its key for another
// page object is left alone. Values kept per page object (pending updates,
// click times) follow its identity number instead, so no page object ever
// takes over another one's. The entry points are for the main thread; none
// throws.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/UIObject.h"
#include "trelwick/Auto/ZRLogAutoPageInfo.h"
#include "trelwick/Auto/ZRLogTrackContext.h"
#include "trelwick/Auto/ZRLogTrackPageInfo.h"

namespace trelwick {

/// The view id of every web-container page.
inline constexpr std::string_view kZRLogWebViewId = "H5WebViewController";

class ZRLogTrackManager {
 public:
  ZRLogTrackManager() = delete;

  /// The page key of a page object: "%zd" of its hash.
  static std::string pageKeyOf(const host::UIObject& index);
  /// The view id of a page object: its class name, or kZRLogWebViewId for
  /// the web-container classes "H5SPMToken" and "NBLogSPMIndex".
  static std::string viewIdOf(const host::UIObject& index);

  /// `logPageStartWithIndex:context:` — makes the page record; writes nothing.
  static void logPageStartWithIndex(const std::shared_ptr<host::UIObject>& index, ZRLogTrackContext& context) noexcept;
  /// `logPageUpdateWithIndex:context:updateType:` — 1 merges, 0 replaces, others do nothing.
  static void logPageUpdateWithIndex(const std::shared_ptr<host::UIObject>& index, ZRLogTrackContext& context,
                                     std::int32_t updateType) noexcept;
  /// `logPageUpdateWithIndex:context:` — the replace update of a started page.
  static void logPageUpdateWithIndex(const std::shared_ptr<host::UIObject>& index, ZRLogTrackContext& context) noexcept;
  /// `logPageEndWithIndex:` — ends the page's own record once; anything else
  /// is reported to the diagnostic log and writes nothing.
  static void logPageEndWithIndex(const std::shared_ptr<host::UIObject>& index) noexcept;
  /// `logPageEndWithViewId:pageInfo:key:index:` — builds and writes the page record.
  static void logPageEndWithViewId(std::string_view viewId, const std::shared_ptr<ZRLogAutoPageInfo>& pageInfo,
                                   std::string_view key, const std::shared_ptr<host::UIObject>& index) noexcept;
  /// `logAutoClickWithContext:` — builds and writes the click record.
  static void logAutoClickWithContext(const std::shared_ptr<ZRLogTrackContext>& context) noexcept;

  /// `pageInfoWithIndex:` — a snapshot of the page's record, or nothing.
  static std::shared_ptr<ZRLogTrackPageInfo> pageInfoWithIndex(const std::shared_ptr<host::UIObject>& index) noexcept;

  /// `stringWithDate:` — "yyyy-MM-dd HH:mm:ss:SSS" in the device's time
  /// zone; "" for no date.
  static std::string stringWithDate(std::optional<double> secondsSince1970);
};

}  // namespace trelwick
