#pragma once
// SPMExposureLogManage: merges the exposures of a page. Exact repeats (same
// page, position id, rid and parameters) are dropped; the others of one
// position id and rid are merged into one text, "rid|<rid>:" followed by
// their parameter texts joined by "&"; a position id's texts (one per rid,
// joined by "__") are written as one exposure record when the page ends or
// when the text passes the size or count threshold.
//
// The external switch "CONFIG_MERGE_TRACKER" (JSON text of an object whose
// "switch", "size" and "count" are texts of integers) decides: "switch" 0
// (also when absent) writes every exposure at once, 2 drops them, any other
// value merges. It is read when the first manager is made and again on every
// "kExternalSwitchValueChange"; the values are process-wide.
//
// Merging and commits run on the serial queue "spmExposureLogQueue", in the
// order they were asked for, so a page-end commit sees every exposure queued
// before it. A merged exposure needs a page id (that of the page object on
// the view's responder chain); one without is written at once instead.
// Any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/UIObject.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"
#include "trelwick/SPMTracker/Exposure/SPMExposureLogProtocel.h"

namespace trelwick {

/// The external switch of the merge.
inline constexpr std::string_view kSPMMergeTrackerSwitchKey = "CONFIG_MERGE_TRACKER";
/// The merge mode that writes each exposure at once.
inline constexpr std::int64_t kSPMExposureModeSingle = 0;
/// The merge mode that drops exposures.
inline constexpr std::int64_t kSPMExposureModeDrop = 2;

class SPMExposureLogManage {
 public:
  /// `init` — empty stores, writing through `logProtocol` (nothing: the
  /// manager writes nothing); reads the switch and observes its changes.
  explicit SPMExposureLogManage(std::shared_ptr<SPMExposureLogProtocel> logProtocol);
  /// `dealloc` — stops observing; what is still queued runs and writes.
  ~SPMExposureLogManage();
  SPMExposureLogManage(const SPMExposureLogManage&) = delete;
  SPMExposureLogManage& operator=(const SPMExposureLogManage&) = delete;

  /// `logQueue` — the serial queue "spmExposureLogQueue", made once.
  static const std::shared_ptr<platform::DispatchQueue>& logQueue();

  /// The process-wide merge switch.
  struct Switch {
    std::int64_t mode = 0;
    std::int64_t size = 0;
    std::int64_t count = 0;
  };
  static Switch currentSwitch();
  /// `handleExternalSwitchChangeNotification:` — re-reads the switch. A
  /// value that is not JSON of a non-empty object changes nothing; an entry
  /// that is absent or not a non-empty text keeps its value; a text counts
  /// as its leading integer.
  static void handleExternalSwitchChangeNotification();

  /// `writeMergerExposureLogWithSpmId:entityId:rid:position:bizCode:extParams:view:logLevel:`
  /// — one exposure. `extParams` is a dictionary (anything else counts as
  /// an empty one); "pos" = `position` joins it (when non-empty), and in
  /// single mode "rid" too. An empty level is "loggerLevelMedium".
  void writeMergerExposureLogWithSpmId(std::string_view spmId, std::string_view entityId, std::string_view rid,
                                       std::string_view position, std::string_view bizCode,
                                       const platform::Value& extParams, const std::shared_ptr<host::UIObject>& view,
                                       std::string_view logLevel);
  /// `commiteMergerExposureLogWithSpmId:view:` — writes the merged
  /// exposures of the view's page whose position id contains `spmId`
  /// (after everything queued before) and forgets them and their items.
  void commiteMergerExposureLogWithSpmId(std::string_view spmId, const std::shared_ptr<host::UIObject>& view);

  /// `getExposureKey:` — the page id of the page object on the view's
  /// responder chain; nothing without one.
  static std::optional<std::string> getExposureKey(const std::shared_ptr<host::UIObject>& view);

  /// For tests, after what is queued has run: the joined text of a page id
  /// and position id (nothing when none), and how many page ids the value
  /// and item stores hold.
  std::optional<std::string> joinedTextForTesting(std::string_view pageId, std::string_view spmId) const;
  std::size_t valuePageCountForTesting() const;
  std::size_t itemPageCountForTesting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  platform::ObserverToken observer_;
};

}  // namespace trelwick
