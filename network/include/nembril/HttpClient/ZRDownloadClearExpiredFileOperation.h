#pragma once
// The operation through which the host allows and runs the download
// manager's expiry clean-up, when clean-up suits it:
//
//   queue->addOperation(std::make_shared<nembril::ZRDownloadClearExpiredFileOperation>());

#include "platform/Operation.h"

namespace nembril {

class ZRDownloadClearExpiredFileOperation final : public platform::Operation {
 public:
  /// Sets the manager's fileClearSwitch and calls clearExpiredFile.
  void main() override;
};

}  // namespace nembril
