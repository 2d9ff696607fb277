#pragma once
// SPMSrcManager: per page object (by page key, the "%zd" text of its hash),
// the position id clicked last and the one clicked first, so that a page end
// can tell where the user came from. The class operations serialise on one
// class-wide lock. Any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/Object.h"

namespace trelwick {

class SPMSrcManager {
 public:
  /// `shareInstance` — created once on first use; lives for the process.
  static SPMSrcManager& shareInstance();

  /// `hasdCodeKey:` — the "%zd" text of the object's hash; nothing for nothing.
  static std::optional<std::string> hasdCodeKey(const std::shared_ptr<platform::Object>& object);
  /// `updateClickedSpm:vc:` — with a non-empty position id and a page key:
  /// the page's last clicked id becomes `spmId`; its first clicked id only
  /// when it has none yet.
  static void updateClickedSpm(std::string_view spmId, const std::shared_ptr<platform::Object>& vc);
  /// `getClickedSpmInfoWithVC:` — the last clicked id of the page, "" when none.
  static std::string getClickedSpmInfoWithVC(const std::shared_ptr<platform::Object>& vc);
  /// `getFirstClickedSpmInfoWithVC:` — the first clicked id of the page, "" when none.
  static std::string getFirstClickedSpmInfoWithVC(const std::shared_ptr<platform::Object>& vc);
  /// `removeRecordWithVC:` — forgets both ids of the page.
  static void removeRecordWithVC(const std::shared_ptr<platform::Object>& vc);
  /// `lastClickedSpmId` — ZRRemoteLogger::lastClickSpm, "" when nothing.
  static std::string lastClickedSpmId();

  SPMSrcManager(const SPMSrcManager&) = delete;
  SPMSrcManager& operator=(const SPMSrcManager&) = delete;

 private:
  friend class platform::NoDestructor<SPMSrcManager>;
  SPMSrcManager() = default;

  static platform::Mutex& classLock();

  std::unordered_map<std::string, std::string> srcSpmDict_;
  std::unordered_map<std::string, std::string> srcFirstSpmDict_;
};

}  // namespace trelwick
