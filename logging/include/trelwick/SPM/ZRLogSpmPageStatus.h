#pragma once
// ZRLogSpmPageStatus: the status of the page-id page API and of position-id
// pages (owned by ZRLogSpmContext). Every property is read and replaced as a
// whole under the status's own lock, from any thread; a new status has every
// text nothing, t1 0 and writeingPageEnd false.
//
// The library uses four of them: currentPageId and oldPageId (the page-id
// page start keeps them), appId (the sub-application id of the current page,
// read by the automatic and manual page starts) and spmStatus ("1" or "0",
// whether oldPageId is in the page list, kept by the position-id page start).

#include <optional>
#include <string>

#include "platform/Locks.h"

namespace trelwick {

class ZRLogSpmPageStatus {
 public:
  using Text = std::optional<std::string>;

  Text pageId() const { return get(pageId_); }
  void setPageId(Text value) { set(pageId_, std::move(value)); }
  Text lastPageId() const { return get(lastPageId_); }
  void setLastPageId(Text value) { set(lastPageId_, std::move(value)); }
  Text pageSpmId() const { return get(pageSpmId_); }
  void setPageSpmId(Text value) { set(pageSpmId_, std::move(value)); }
  Text lastPageSpmId() const { return get(lastPageSpmId_); }
  void setLastPageSpmId(Text value) { set(lastPageSpmId_, std::move(value)); }
  Text startTime() const { return get(startTime_); }
  void setStartTime(Text value) { set(startTime_, std::move(value)); }
  Text hashCode() const { return get(hashCode_); }
  void setHashCode(Text value) { set(hashCode_, std::move(value)); }
  Text currentPageId() const { return get(currentPageId_); }
  void setCurrentPageId(Text value) { set(currentPageId_, std::move(value)); }
  Text oldPageId() const { return get(oldPageId_); }
  void setOldPageId(Text value) { set(oldPageId_, std::move(value)); }
  Text spmStatus() const { return get(spmStatus_); }
  void setSpmStatus(Text value) { set(spmStatus_, std::move(value)); }
  Text appId() const { return get(appId_); }
  void setAppId(Text value) { set(appId_, std::move(value)); }
  double t1() const;
  void setT1(double value);
  bool writeingPageEnd() const;
  void setWriteingPageEnd(bool value);

  /// The page-id page start's step in one go: oldPageId = currentPageId,
  /// then currentPageId = `pageId` and appId = `appId`. Answers the new oldPageId.
  Text moveToPage(Text pageId, Text appId);

  /// `reset` — writeingPageEnd false; pageId, lastPageId, pageSpmId,
  /// lastPageSpmId and hashCode nothing. The four used properties stay.
  void reset();

 private:
  Text get(const Text& field) const {
    platform::MutexLock lock(mutex_);
    return field;
  }
  void set(Text& field, Text value) {
    platform::MutexLock lock(mutex_);
    field.swap(value);
  }

  mutable platform::Mutex mutex_;
  Text pageId_, lastPageId_, pageSpmId_, lastPageSpmId_, startTime_, hashCode_;
  Text currentPageId_, oldPageId_, spmStatus_, appId_;
  double t1_ = 0.0;
  bool writeingPageEnd_ = false;
};

}  // namespace trelwick
