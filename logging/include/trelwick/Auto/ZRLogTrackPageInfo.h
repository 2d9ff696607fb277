#pragma once
// ZRLogTrackPageInfo: a read-only snapshot of one automatically tracked page,
// for the application (ZRLogTrackManager::pageInfoWithIndex).

#include <string>

namespace trelwick {

class ZRLogTrackPageInfo {
 public:
  /// The page id.
  const std::string& pageId() const { return pageId_; }
  /// The encoded start time of the page id (its third part).
  const std::string& timestamp() const { return timestamp_; }
  /// The page's position id.
  const std::string& spmId() const { return spmId_; }
  /// The page id's last two parts joined by "__" (position id and encoded start time).
  const std::string& information() const { return information_; }
  /// Whether the page needs a remote call.
  bool needRpc() const { return needRpc_; }

  /// `updatePageId:timestamp:spmId:information:needRpc:` — all values in one step.
  void updatePageId(std::string pageId, std::string timestamp, std::string spmId, std::string information,
                    bool needRpc) {
    pageId_ = std::move(pageId);
    timestamp_ = std::move(timestamp);
    spmId_ = std::move(spmId);
    information_ = std::move(information);
    needRpc_ = needRpc;
  }

 private:
  std::string pageId_;
  std::string timestamp_;
  std::string spmId_;
  std::string information_;
  bool needRpc_ = false;
};

}  // namespace trelwick
