#pragma once
// The host's dynamic-release (patch) service:
//
//   getDynamicRelease()          -> the service, or empty (the default)
//   service->sharedInstance()    -> the patch manager, or empty
//   manager->getLocalBandages()  -> any value (the patch version field of log lines), or nothing
//   manager->getExecutedBandages() -> a list of the patches run in this process, or nothing
//
// Ask through host::ask (Answer.h); platform::Value's nothing counts as nothing.

#include <memory>

#include "platform/Value.h"

namespace host {

class ZRDynamicRelease {
 public:
  virtual ~ZRDynamicRelease() = default;
  virtual platform::Value getLocalBandages() = 0;
  virtual platform::Value getExecutedBandages() = 0;
};

class ZRDynamicReleaseService {
 public:
  virtual ~ZRDynamicReleaseService() = default;
  /// `sharedInstance`: the patch manager, or empty.
  virtual std::shared_ptr<ZRDynamicRelease> sharedInstance() = 0;
};

/// The dynamic-release service in force, or empty (the default). Looked up afresh on each call.
std::shared_ptr<ZRDynamicReleaseService> getDynamicRelease();

}  // namespace host
