#pragma once
// VeskLogInterface: how host code reaches the log manager without knowing its
// class: upload requests, and the automatic-tracker observer and AB-test
// provider that the manager keeps weakly.
//
//   trelwick::VeskLogInterfaceGet().triggerUploadForBizType("autotrack");

#include <memory>
#include <string>

#include "host/ABTestInfoProvider.h"
#include "host/AutoTrackerObserver.h"

namespace trelwick {

class VeskLogInterface {
 public:
  virtual ~VeskLogInterface() = default;

  // Upload requests. An empty event or URL stands for "none".

  /// `triggerUploadForBizType:` — event "default", no URL.
  virtual void triggerUploadForBizType(const std::string& bizType) = 0;
  /// `triggerUploadForBizType:url:` — event "default".
  virtual void triggerUploadForBizType(const std::string& bizType, const std::string& url) = 0;
  /// `triggerUploadForBizType:event:url:` — uploads the pending records of one business type.
  virtual void triggerUploadForBizType(const std::string& bizType, const std::string& event,
                                       const std::string& url) = 0;
  /// `triggerUploadAllForEvent:url:` — uploads every pending list.
  virtual void triggerUploadAllForEvent(const std::string& event, const std::string& url) = 0;

  /// `setAutoTrackerObserver:` / `getAutoTrackerObserver`: kept weakly. Any thread.
  virtual void setAutoTrackerObserver(const std::shared_ptr<host::AutoTrackerObserver>& observer) = 0;
  virtual std::shared_ptr<host::AutoTrackerObserver> getAutoTrackerObserver() = 0;

  /// `setABTestInfoProvider:` / `getABTestInfoProvider`: kept weakly. Any thread.
  virtual void setABTestInfoProvider(const std::shared_ptr<host::ABTestInfoProvider>& provider) = 0;
  virtual std::shared_ptr<host::ABTestInfoProvider> getABTestInfoProvider() = 0;
};

/// `VeskLogInterfaceGet`: the log manager singleton, as its VeskLogInterface.
VeskLogInterface& VeskLogInterfaceGet();

}  // namespace trelwick
