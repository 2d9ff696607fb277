#pragma once
// ZRCheckLogsOperation: an operation for host schedulers that runs the log
// manager's start-up checks (ZRLogManager::checkLogs, at most once per
// process) on the operation queue's thread.

#include "platform/Operation.h"

namespace trelwick {

class ZRCheckLogsOperation : public platform::Operation {
 public:
  void main() override;
};

}  // namespace trelwick
