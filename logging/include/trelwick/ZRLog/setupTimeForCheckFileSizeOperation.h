#pragma once
// setupTimeForCheckFileSizeOperation: an operation for host schedulers that
// schedules the log directory's size housekeeping
// (ZRLogManager::setupTimeForCheckFileSize). Each run adds another,
// independent timer beside the one the manager starts itself.

#include "platform/Operation.h"

namespace trelwick {

class setupTimeForCheckFileSizeOperation : public platform::Operation {
 public:
  void main() override;
};

}  // namespace trelwick
